// The upload plug-in's outbox, ROOT/var/outbox: envelopes as lines in segment files whose names sort in
// writing order ("segment-<20 digits>.jsonl"; an "envelopes.jsonl" of an earlier version comes before
// them, and "replay-<20 digits>.jsonl" files that host-state-ctl put back from rejected/ before both), and
// the sender's position, kept in the file "position" as one record of fixed size (rewritten in place, so
// that storing it needs no free block) after the batches the server took. A segment is deleted only once
// the server took its last line; the spool never holds more than its cap. Envelopes that a full or
// read-only disk refuses are held in memory, up to a bound, and written in order once it takes writes.
#ifndef NOX_UPLOAD_OUTBOX_H
#define NOX_UPLOAD_OUTBOX_H

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent_layout.h"
#include "outbox_os.h"

namespace upload {

constexpr size_t kPositionRecordBytes = 128;

struct Limits {
    uint64_t segment_max_bytes = uint64_t{16} << 20;
    uint64_t spool_max_bytes = uint64_t{256} << 20;
    uint64_t memory_hold_max_bytes = uint64_t{16} << 20;  // envelopes held while the disk refuses them
};

// Whole lines read after the position, exactly as stored; or one stored line that is not a complete JSON
// object in valid UTF-8 (`bad`, by json_line.h), which is never sent.
struct Batch {
    uint64_t generation = 0;  // of the outbox it was read from (a new agent root starts a new one)
    std::string name;         // its segment's file name
    uint64_t offset = 0;      // where it starts in the segment
    uint64_t end = 0;         // where the next batch starts
    uint64_t lines = 0;       // line ends in it (0 for bytes a crash cut off)
    std::string data;
    bool bad = false;
    std::string bad_reason;  // what is wrong with it
};

struct Figures {
    uint64_t queued_envelopes = 0;
    uint64_t queued_bytes = 0;
    uint64_t segments = 0;
    uint64_t dropped_envelopes = 0;  // by the spool cap, since the plug-in was loaded
    uint64_t dropped_segments = 0;
    uint64_t refused_envelopes = 0;  // appends that failed (full disk, ...)
    std::string last_refusal;        // what the last failed append said
    int64_t last_refusal_ms = 0;     // UTC epoch ms
    uint64_t held_envelopes = 0;     // in memory now, refused by the disk, not yet written
    uint64_t held_bytes = 0;
    uint64_t hold_max_bytes = 0;          // the bound of those
    uint64_t hold_dropped_envelopes = 0;  // refused by the disk beyond the bound, since loaded
    std::string hold_cause;               // why the disk refuses them ("" while none is held)
    int64_t held_since_ms = 0;            // UTC epoch ms of the first one held now
    uint64_t accepted_envelopes = 0;      // appends taken (written or held), since the plug-in was loaded
    // The send_timestamp (UTC epoch ms) of the oldest envelope queued: 0 when none is queued or it carries
    // none.
    int64_t oldest_queued_ms = 0;
};

// How much of an envelope's start send_time_of reads: the host's header members come before "message".
constexpr size_t kEnvelopeHeadBytes = 4096;

// The "send_timestamp" member of an envelope's head, as a top-level member before "message" (epoch ms),
// or 0 when the head holds none. Reads no more than `len` bytes.
int64_t send_time_of(const char *head, size_t len);

// The position record: "<file name> <offset> <CRC-32 of those, 8 hex digits>", blanks up to
// kPositionRecordBytes with the '\n' last, so that each store writes the same bytes of the same file
// (a record of blanks: no position yet). false for a record that is torn or not one.
std::string position_record(const std::string &name, uint64_t offset);
bool parse_position_record(const std::string &text, std::string *name, std::string *offset_digits);

class Outbox {
  public:
    // `monotonic_ms` is the clock rescan measures a folder's quiet time with (the steady clock when empty).
    explicit Outbox(std::function<int64_t()> monotonic_ms = nullptr);
    ~Outbox();
    Outbox(const Outbox &) = delete;
    Outbox &operator=(const Outbox &) = delete;

    // Opens ROOT/var/outbox when it is not open yet or the agent root changed: 0, or NOX_UPLOAD_NO_OUTBOX
    // with *why saying what failed or was refused.
    int ensure_open(const std::string &root, std::string *why);
    // Looks at the folder again: opened anew when it was removed or replaced, and replay files put there
    // meanwhile go to the front of the queue; a folder whose stamp has not changed since it was last
    // listed is not listed again. 0, or NOX_UPLOAD_NO_OUTBOX with *why.
    int rescan(std::string *why);
    // Appends one line, durably: 0, or an NOX_UPLOAD_* status with *why (nothing of the line stays).
    // While the disk refuses writes (full or read-only) the line is held in memory instead, within
    // memory_hold_max_bytes, and 0 is answered; lines held go to disk, in order, before any newer one.
    int append(const std::string &root, const char *text, uint32_t len, int *os_error, std::string *why);
    // Writes the lines held in memory, in order, as far as the disk takes them: how many are left.
    uint64_t flush_held();
    // A write fault put in place of the disk's answer (tests on every OS): while it answers an OS error
    // other than 0, appends and position stores fail with that error.
    void set_write_fault(int (*fault)());
    // A failed call of the plug-in, counted for the status.
    void note_refusal(const std::string &what);

    void set_limits(const Limits &limits);
    // The next batch after the position: at most max_lines lines and max_bytes bytes, but at least one
    // line; it ends before a line that is not a complete JSON object, and such a line (or the bytes a crash
    // left at the end of a closed segment) comes alone as a `bad` batch. Reads no more than the batch and
    // one read chunk. 1 with *out, 0 when nothing is queued, -1 on a read failure (*why).
    int next_batch(uint64_t max_lines, uint64_t max_bytes, Batch *out, std::string *why);
    // True while `b` is still the batch right at the position (not dropped by the cap meanwhile).
    bool still_queued(const Batch &b);
    // The server has the batch: the position moves past it. It is stored now when `store_now` or when the
    // batch ends a closed segment (which is then deleted), else kept for store_position: a crash before
    // that sends the batch again, never loses it. 0, or -1 (*why) when storing failed: the position stays
    // pending (store_position tries again) and a segment is never deleted before the position past it is
    // on disk.
    int commit(const Batch &b, bool store_now, std::string *why);
    // Stores a position that commit kept back, and deletes a segment that it finished: 0 (also when there
    // was none), or -1 (*why).
    int store_position(std::string *why);
    // The batch is put aside for good: kept whole in rejected/ as "<UTC time>-<segment>-<offset>.jsonl"
    // (*where), then committed. 0; -1 when it could not be kept (nothing moved); -2 when kept but the
    // position was not stored (pending, as for commit).
    int reject(const Batch &b, int64_t wall_ms, std::string *where, std::string *why);
    // Files of rejected/ (names) go back in front of the queue as replay files, in the order given, and
    // leave rejected/: 0, or -1 (*why) with what was not moved left where it was.
    int put_back(const std::vector<std::string> &names, std::string *why);
    // Replaces a file of the outbox folder (not synced: for the status).
    bool store_file(const std::string &name, const std::string &data, std::string *why);

    Figures figures();
    std::string path();

  private:
    struct Segment {
        int cls;  // queue order first: 0 replay, 1 the earlier version's file, 2 segment
        uint64_t num;
        std::string name;
        uint64_t size;
        uint64_t lines;
        uint64_t start = 0;  // where its undelivered part begins
        uint64_t done_lines = 0;
    };

    int open_locked(const std::string &root, std::string *why, int *os_error = nullptr);
    int append_locked(const std::string &root, const char *text, uint32_t len, int *os_error,
                      std::string *why);
    int append_or_hold_locked(const std::string &root, const char *text, uint32_t len, int *os_error,
                              std::string *why);
    int hold_locked(const char *text, uint32_t len, int status, int os_error, std::string *why);
    void flush_held_locked(const std::string &root);
    bool free_delivered_locked();
    void reserve_position_locked(const Dir &dir);
    int open_segment_locked(const std::string &root, std::string *why, int *os_error);
    void load_position_locked(const Dir &dir);
    void note_foreign_locked(const Dir &dir, const std::vector<std::string> &foreign);
    void drop_front_locked();
    void retire_front_locked();
    bool front_is_current_locked() const;
    bool front_finished_locked() const;
    bool front_is_locked(const Batch &b) const;
    uint64_t stored_bytes_locked() const;

    std::mutex mu_;  // every member below; the sender's reads and stores run outside it on a copy of dir_
    std::string root_;
    uint64_t generation_ = 0;
    std::shared_ptr<Dir> dir_;
    AppendFile cur_;            // the segment being written: the last of segs_ when open
    std::deque<Segment> segs_;  // in queue order
    uint64_t next_num_ = 1;
    Limits limits_;
    Figures counts_;                // the counters; the queue figures are computed
    std::string pending_position_;  // moved past in memory, not stored yet
    std::deque<std::string> held_;  // lines the disk refused, oldest first
    uint64_t held_bytes_ = 0;       // with a '\n' each
    uint64_t held_written_ = 0;     // of those held since the disk last took every one
    int64_t held_since_ms_ = 0;
    std::string hold_cause_;
    int (*write_fault_)() = nullptr;
    // rescan: the folder's stamp at its last listing, when it was first seen (steady clock, ms), and
    // whether it is trusted to show every new name.
    std::function<int64_t()> monotonic_ms_;
    std::string listed_stamp_;
    std::set<std::string> foreign_said_;  // other users' files in the folder, said once each
    int64_t stamp_seen_ms_ = 0;
    bool stamp_settled_ = false;
    // figures: the send time of the line at the front of the queue, read again only when the front moves
    // ("<generation> <file> <offset>"; "" for an empty queue).
    std::string oldest_key_;
    int64_t oldest_ms_ = 0;
};

// The digits of the "seq_id" member of an envelope line, or "?".
std::string seq_id_of(const char *line, size_t len);

}  // namespace upload

#endif
