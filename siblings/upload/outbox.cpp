// The outbox: appends from any thread of the process (serialised by one mutex, each line durable before
// the call answers), batches for the sender read after the position (each line checked to be a complete
// JSON object first), the position stored after the batches, finished segments deleted, and the cap that
// drops the oldest whole segment.

#include "outbox.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "json_line.h"
#include "nox_siblings.h"
#include "utc_text.h"
#include "wyrbase.h"

namespace upload {
namespace {

constexpr size_t kReadChunk = size_t{1} << 20;
constexpr size_t kSeqProbe = 64 * 1024;  // "seq_id" sits in an envelope's first members
// Far above the time granularity of the file systems an outbox lives on, well below the sender's poll.
constexpr int64_t kStampSettleMs = 1000;
using agent_layout::kLegacyName;
using agent_layout::kOutboxRel;
using agent_layout::kPositionName;
using agent_layout::kQueueDigits;
using agent_layout::kQueueSuffix;
using agent_layout::kRejectedDir;
using agent_layout::kReplayPrefix;
using agent_layout::kSegmentPrefix;
using agent_layout::segment_name;

constexpr int kReplayClass = 0, kLegacyClass = 1, kSegmentClass = 2;

// The queue class and number of a file name of the queue (see outbox.h), or false for other files.
bool queue_name(const std::string &name, int *cls, uint64_t *num) {
    if (name == kLegacyName) {
        *cls = kLegacyClass;
        *num = 0;
        return true;
    }
    const bool replay = name.compare(0, strlen(kReplayPrefix), kReplayPrefix) == 0;
    const char *prefix = replay ? kReplayPrefix : kSegmentPrefix;
    *cls = replay ? kReplayClass : kSegmentClass;
    const size_t pre = strlen(prefix), suf = strlen(kQueueSuffix);
    if (name.size() != pre + kQueueDigits + suf || name.compare(0, pre, prefix) != 0 ||
        name.compare(pre + kQueueDigits, suf, kQueueSuffix) != 0)
        return false;
    uint64_t v = 0;
    for (size_t i = pre; i < pre + kQueueDigits; i++) {
        const char c = name[i];
        if (c < '0' || c > '9') return false;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    if (v == 0) return false;
    *num = v;
    return true;
}

// Line ends in [from, to) of a file.
uint64_t count_lines(const Dir &dir, const std::string &name, uint64_t from, uint64_t to) {
    uint64_t n = 0;
    std::string buf;
    int err = 0;
    while (from < to) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadChunk, to - from));
        if (dir.read_at(name, from, want, &buf, &err) != 1 || buf.empty()) break;
        n += static_cast<uint64_t>(std::count(buf.begin(), buf.end(), '\n'));
        from += buf.size();
    }
    return n;
}

bool key_less(int cls_a, uint64_t num_a, int cls_b, uint64_t num_b) {
    return cls_a != cls_b ? cls_a < cls_b : num_a < num_b;
}

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

uint32_t crc32_of(const std::string &s) {
    uint32_t c = 0xffffffffu;
    for (const unsigned char b : s) {
        c ^= b;
        for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// " (error N, what it means for the disk)": a full disk and a read-only one are said as such.
std::string error_text(int err) {
    switch (disk_refusal(err)) {
        case DiskRefusal::kFull:
            return " (error " + std::to_string(err) + ", no space left on the disk)";
        case DiskRefusal::kReadOnly:
            return " (error " + std::to_string(err) + ", the disk is read-only)";
        default:
            return " (error " + std::to_string(err) + ")";
    }
}

}  // namespace

std::string position_record(const std::string &name, uint64_t offset) {
    std::string rec = name + " " + std::to_string(offset);
    char crc[16];
    snprintf(crc, sizeof crc, " %08x", static_cast<unsigned>(crc32_of(rec)));
    rec += crc;
    if (rec.size() < kPositionRecordBytes - 1) rec.append(kPositionRecordBytes - 1 - rec.size(), ' ');
    rec += '\n';
    return rec;
}

bool parse_position_record(const std::string &text, std::string *name, std::string *offset_digits) {
    name->clear();
    offset_digits->clear();
    if (text.size() != kPositionRecordBytes || text.back() != '\n') return false;
    size_t end = text.size() - 1;
    while (end > 0 && text[end - 1] == ' ') end--;
    if (end == 0) return true;  // blanks: no position yet
    const size_t sp1 = text.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? sp1 : text.find(' ', sp1 + 1);
    if (sp2 == std::string::npos || sp2 >= end || end - sp2 - 1 != 8) return false;
    const std::string body = text.substr(0, sp2);
    char want[16];
    snprintf(want, sizeof want, "%08x", static_cast<unsigned>(crc32_of(body)));
    if (text.compare(sp2 + 1, 8, want) != 0) return false;
    *name = text.substr(0, sp1);
    *offset_digits = text.substr(sp1 + 1, sp2 - sp1 - 1);
    return !name->empty() && !offset_digits->empty();
}

std::string seq_id_of(const char *line, size_t len) {
    static const char kKey[] = "\"seq_id\":\"";
    const size_t klen = sizeof kKey - 1;
    for (size_t i = 0; i + klen <= len; i++) {
        if (memcmp(line + i, kKey, klen) != 0) continue;
        size_t j = i + klen;
        std::string digits;
        while (j < len && line[j] >= '0' && line[j] <= '9' && digits.size() < 20) digits += line[j++];
        if (!digits.empty() && j < len && line[j] == '"') return digits;
        return "?";
    }
    return "?";
}

int64_t send_time_of(const char *head, size_t len) {
    if (len > kEnvelopeHeadBytes) len = kEnvelopeHeadBytes;
    static const char kKey[] = "\"send_timestamp\"";
    static const char kMessage[] = "\"message\"";
    const size_t klen = sizeof kKey - 1, mlen = sizeof kMessage - 1;
    for (size_t i = 0; i + klen <= len; i++) {
        if (head[i] != '"') continue;
        // A member name: after the object's '{' or a ','; anything else is inside a value.
        size_t b = i;
        while (b > 0 && (head[b - 1] == ' ' || head[b - 1] == '\t')) b--;
        if (b == 0 || (head[b - 1] != '{' && head[b - 1] != ',')) continue;
        if (i + mlen <= len && memcmp(head + i, kMessage, mlen) == 0) return 0;  // the message: none before
        if (memcmp(head + i, kKey, klen) != 0) continue;
        size_t j = i + klen;
        while (j < len && (head[j] == ' ' || head[j] == '\t')) j++;
        if (j >= len || head[j] != ':') return 0;
        j++;
        while (j < len && (head[j] == ' ' || head[j] == '\t')) j++;
        int64_t v = 0;
        size_t digits = 0;
        while (j < len && head[j] >= '0' && head[j] <= '9' && digits < 16) {
            v = v * 10 + (head[j++] - '0');
            digits++;
        }
        if (digits == 0 || digits == 16 || j >= len) return 0;
        return head[j] == ',' || head[j] == '}' || head[j] == ' ' ? v : 0;
    }
    return 0;
}

Outbox::Outbox(std::function<int64_t()> monotonic_ms) : monotonic_ms_(std::move(monotonic_ms)) {}
Outbox::~Outbox() = default;

int Outbox::ensure_open(const std::string &root, std::string *why) {
    std::lock_guard<std::mutex> lock(mu_);
    if (dir_ && root == root_) return 0;
    return open_locked(root, why);
}

int Outbox::rescan(std::string *why) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!dir_) return open_locked(root_, why);
    if (dir_->gone()) {
        WYR_LOG(LOG_ERR, "upload: %s was removed or replaced; it is read again", dir_->path().c_str());
        return open_locked(root_, why);
    }
    // Replay files come in as new names, and every new name changes the folder's stamp (its modification
    // time): while the stamp stays what it was, the folder is not listed again. A stamp is trusted once a
    // listing made at least kStampSettleMs after it was first seen found it unchanged, so that a name added
    // within the file system's time granularity of the change before it is still seen.
    const std::string stamp = file_stamp(dir_->path());
    const int64_t now = monotonic_ms_ ? monotonic_ms_() : steady_ms();
    if (stamp.empty() || stamp != listed_stamp_) {
        listed_stamp_ = stamp;
        stamp_seen_ms_ = now;
        stamp_settled_ = false;
    } else if (stamp_settled_) {
        return 0;
    } else {
        stamp_settled_ = now - stamp_seen_ms_ >= kStampSettleMs;
    }
    std::vector<std::string> names, foreign;
    int err = 0;
    if (!dir_->list_files(&names, &err, &foreign)) {
        listed_stamp_.clear();
        return 0;  // read again at the next look
    }
    note_foreign_locked(*dir_, foreign);
    // The replays known already lead the queue; a replay's number names it, so they are looked up by
    // number: one look costs a search of the sorted numbers, not a walk of the whole queue.
    std::vector<uint64_t> known;
    for (size_t k = 0; k < segs_.size() && segs_[k].cls == kReplayClass; k++) known.push_back(segs_[k].num);
    if (!std::is_sorted(known.begin(), known.end())) std::sort(known.begin(), known.end());
    std::vector<Segment> added;
    for (const std::string &name : names) {
        int cls = 0;
        uint64_t num = 0, size = 0;
        if (!queue_name(name, &cls, &num) || cls != kReplayClass) continue;
        if (std::binary_search(known.begin(), known.end(), num)) continue;
        const int r = dir_->file_size(name, &size, &err);
        if (r < 0) listed_stamp_.clear();  // looked at again at the next look
        if (r != 1) continue;
        added.push_back(Segment{cls, num, name, size, count_lines(*dir_, name, 0, size)});
    }
    if (added.empty()) return 0;
    std::sort(added.begin(), added.end(), [](const Segment &a, const Segment &b) { return a.num < b.num; });
    // In front of the queue, after the replays already there; what was being delivered keeps its place.
    size_t at = 0;
    while (at < segs_.size() && segs_[at].cls == kReplayClass) at++;
    for (const Segment &q : added) {
        WYR_LOG(LOG_INFO, "upload: %s/%s (%I64u envelopes) put back from rejected/: it is delivered next",
                dir_->path().c_str(), q.name.c_str(), q.lines);
        segs_.insert(segs_.begin() + static_cast<std::ptrdiff_t>(at++), q);
    }
    return 0;
}

// Files of another user in the folder (left there while others could write it) are never delivered; each
// is said once.
void Outbox::note_foreign_locked(const Dir &dir, const std::vector<std::string> &foreign) {
    for (const std::string &name : foreign) {
        int cls = 0;
        uint64_t num = 0;
        if (!queue_name(name, &cls, &num) || !foreign_said_.insert(name).second) continue;
        WYR_LOG(LOG_ERR,
                "upload: %s/%s belongs to another user than root or the agent's: refused, never delivered",
                dir.path().c_str(), name.c_str());
    }
}

int Outbox::open_locked(const std::string &root, std::string *why, int *os_error) {
    cur_.close();
    segs_.clear();
    next_num_ = 1;
    dir_.reset();
    root_ = root;
    generation_++;
    pending_position_.clear();
    listed_stamp_.clear();

    auto dir = std::make_shared<Dir>();
    int err = 0;
    if (!dir->open(root, kOutboxRel, why, &err)) {
        *why += error_text(err);
        if (os_error != nullptr) *os_error = err;
        return NOX_UPLOAD_NO_OUTBOX;
    }
    std::vector<std::string> names, foreign;
    if (!dir->list_files(&names, &err, &foreign)) {
        *why = "cannot list " + dir->path() + " (error " + std::to_string(err) + ")";
        return NOX_UPLOAD_NO_OUTBOX;
    }
    foreign_said_.clear();
    note_foreign_locked(*dir, foreign);
    for (const std::string &name : names) {
        int cls = 0;
        uint64_t num = 0, size = 0;
        if (!queue_name(name, &cls, &num) || dir->file_size(name, &size, &err) != 1) continue;
        segs_.push_back(Segment{cls, num, name, size, count_lines(*dir, name, 0, size)});
    }
    std::sort(segs_.begin(), segs_.end(),
              [](const Segment &a, const Segment &b) { return key_less(a.cls, a.num, b.cls, b.num); });
    load_position_locked(*dir);
    reserve_position_locked(*dir);
    // Every run writes a segment of its own, so a line cut off by a crash never runs into a new one.
    for (const Segment &q : segs_) {
        if (q.cls == kSegmentClass) next_num_ = std::max(next_num_, q.num + 1);
    }
    dir_ = std::move(dir);
    return 0;
}

// The stored position: "<file name> <offset>\n". A position naming a file before every one left is the
// state after a delivered segment was deleted: delivery goes on from the oldest. One that names a file
// after the oldest (a restored backup, a copied root), a file that is not there, or that cannot be read is
// said with both names, and delivery starts from the oldest: lines may be sent again, none is lost.
void Outbox::load_position_locked(const Dir &dir) {
    std::string text;
    int err = 0;
    const int r = dir.read_at(kPositionName, 0, 4096, &text, &err);
    if (r == 0) return;
    const std::string oldest = segs_.empty() ? std::string("(none)") : segs_.front().name;
    uint64_t offset = 0, num = 0;
    int cls = 0;
    std::string name, digits;
    // The record of fixed size; else the "<file name> <offset>\n" that earlier versions replaced whole.
    const bool record = r == 1 && text.size() == kPositionRecordBytes && text.back() == '\n';
    bool well_formed = record && parse_position_record(text, &name, &digits);
    if (well_formed && name.empty()) return;  // reserved, nothing stored yet
    if (r == 1 && !record) {
        const size_t sp = text.find(' ');
        name = sp == std::string::npos ? std::string() : text.substr(0, sp);
        digits = sp == std::string::npos ? std::string() : text.substr(sp + 1);
        if (!digits.empty() && digits.back() == '\n') digits.pop_back();
        well_formed = true;
    }
    const bool parsed = well_formed && !digits.empty() && digits.size() <= 19 &&
                        digits.find_first_not_of("0123456789") == std::string::npos;
    if (parsed) offset = std::stoull(digits);
    if (!parsed || !queue_name(name, &cls, &num)) {
        std::string shown;
        for (char c : text.substr(0, 80)) shown += (c >= 0x20 && c < 0x7f) ? c : '?';
        WYR_LOG(LOG_ERR,
                "upload: %s/%s is unreadable ('%s'); delivery starts again from the oldest segment %s "
                "(envelopes may be sent twice)",
                dir.path().c_str(), kPositionName, shown.c_str(), oldest.c_str());
        return;
    }
    if (cls == kSegmentClass && num < UINT64_MAX / 2) next_num_ = std::max(next_num_, num + 1);
    if (!record) {
        // An earlier version's file: the same position as a record, while there is room for it.
        const std::string rec = position_record(name, offset);
        dir.replace_file(kPositionName, rec.data(), rec.size(), true, &err);
    }
    // The files before the position's: replays put back meanwhile are fine, anything else is not.
    size_t at = segs_.size();
    bool older_kept = false;
    for (size_t k = 0; k < segs_.size(); k++) {
        if (segs_[k].name == name) at = k;
        if (!key_less(segs_[k].cls, segs_[k].num, cls, num)) break;
        older_kept = older_kept || segs_[k].cls != kReplayClass;
    }
    if (older_kept) {
        WYR_LOG(
            LOG_ERR,
            "upload: %s/%s names %s at %I64u, %s, but the older %s is still there; delivery starts from %s "
            "(envelopes may be sent twice)",
            dir.path().c_str(), kPositionName, name.c_str(), offset,
            at < segs_.size() ? "a segment after the oldest" : "a file that is not there", oldest.c_str(),
            oldest.c_str());
        return;
    }
    if (at == segs_.size()) return;  // before every file left: delivered and deleted
    Segment &seg = segs_[at];
    bool ok = offset <= seg.size;
    if (ok && offset > 0) {
        std::string before;
        ok = dir.read_at(seg.name, offset - 1, 1, &before, &err) == 1 && before == "\n";
    }
    if (!ok) {
        WYR_LOG(LOG_ERR,
                "upload: position %s %I64u is not a line start; %s is delivered again from its start",
                seg.name.c_str(), offset, seg.name.c_str());
        return;
    }
    seg.start = offset;
    seg.done_lines = count_lines(dir, seg.name, 0, offset);
}

bool Outbox::front_is_current_locked() const {
    return cur_.is_open() && segs_.size() == 1;
}

bool Outbox::front_finished_locked() const {
    return !segs_.empty() && segs_.front().start >= segs_.front().size && !front_is_current_locked();
}

bool Outbox::front_is_locked(const Batch &b) const {
    return b.generation == generation_ && !segs_.empty() && segs_.front().name == b.name &&
           segs_.front().start == b.offset;
}

uint64_t Outbox::stored_bytes_locked() const {
    uint64_t n = 0;
    for (const Segment &q : segs_) n += q.size;
    return n;
}

// The front segment is delivered to its end: it goes.
void Outbox::retire_front_locked() {
    int err = 0;
    if (!dir_->remove_file(segs_.front().name, &err)) {
        WYR_LOG(LOG_ERR, "upload: cannot delete the delivered %s/%s (error %d)", dir_->path().c_str(),
                segs_.front().name.c_str(), err);
    }
    segs_.pop_front();
}

// The position file holds a record (of blanks while nothing is stored) from the start, so that every
// store rewrites it in place and needs no free block, also once the disk is full.
void Outbox::reserve_position_locked(const Dir &dir) {
    uint64_t size = 0;
    int err = 0;
    if (dir.file_size(kPositionName, &size, &err) != 0) return;
    const std::string blank = std::string(kPositionRecordBytes - 1, ' ') + "\n";
    dir.replace_file(kPositionName, blank.data(), blank.size(), true, &err);
}

// The disk refuses a line: segments delivered to their end go now, the one being written too (the next
// line starts a new one). Deleting them before the position past them is stored is safe: a stored
// position that names a file before every one left means delivery goes on from the oldest. True when
// something was freed.
bool Outbox::free_delivered_locked() {
    bool freed = false;
    while (!segs_.empty() && segs_.front().start >= segs_.front().size) {
        if (front_is_current_locked()) {
            if (segs_.front().size == 0) break;  // nothing to free
            cur_.close();
        }
        retire_front_locked();
        freed = true;
    }
    if (freed) pending_position_.clear();
    return freed;
}

// The cap: the oldest segment goes whole, with what it held.
void Outbox::drop_front_locked() {
    const Segment seg = segs_.front();
    const uint64_t lines = seg.lines - std::min(seg.lines, seg.done_lines);
    std::string first = "?", last = "?", buf;
    int err = 0;
    if (dir_->read_at(seg.name, seg.start, kSeqProbe, &buf, &err) == 1)
        first = seq_id_of(buf.data(), buf.size());
    // The last line: back from the end to the line end before it.
    uint64_t end = seg.size;
    if (end > 0) end--;  // the last line's own '\n'
    uint64_t from = end;
    while (from > seg.start) {
        const uint64_t start = from > kReadChunk ? from - kReadChunk : 0;
        const uint64_t lo = std::max(start, seg.start);
        if (dir_->read_at(seg.name, lo, static_cast<size_t>(from - lo), &buf, &err) != 1) break;
        const size_t nl = buf.rfind('\n');
        if (nl != std::string::npos) {
            from = lo + nl + 1;
            break;
        }
        from = lo;
    }
    if (dir_->read_at(seg.name, from, kSeqProbe, &buf, &err) == 1) last = seq_id_of(buf.data(), buf.size());
    if (!dir_->remove_file(seg.name, &err)) {
        WYR_LOG(LOG_ERR, "upload: cannot delete %s/%s (error %d)", dir_->path().c_str(), seg.name.c_str(),
                err);
    }
    segs_.pop_front();
    counts_.dropped_envelopes += lines;
    counts_.dropped_segments++;
    WYR_LOG(LOG_ERR,
            "upload: the outbox reached spool_max_bytes (%I64u bytes): dropped the oldest segment %s with "
            "%I64u undelivered envelopes, seq_id %s to %s (dropped so far: %I64u envelopes)",
            limits_.spool_max_bytes, seg.name.c_str(), lines, first.c_str(), last.c_str(),
            counts_.dropped_envelopes);
}

// A new segment to write; when the folder was removed under the agent, it is made again once.
int Outbox::open_segment_locked(const std::string &root, std::string *why, int *os_error) {
    constexpr int kMaxTakenNames = 16;
    for (int attempt = 0, taken = 0;; attempt++) {
        const std::string name = segment_name(next_num_);
        if (cur_.open(*dir_, name, why, os_error)) {
            segs_.push_back(Segment{kSegmentClass, next_num_, name, cur_.size(), 0});
            next_num_++;
            return 0;
        }
        // A name someone else took (a link, a FIFO, another user's file): passed over, never written to.
        if (cur_.name_taken() && taken < kMaxTakenNames) {
            WYR_LOG(LOG_ERR, "upload: %s; the next segment name is used", why->c_str());
            next_num_++;
            taken++;
            attempt--;
            continue;
        }
        if (attempt > 0 || !dir_->gone()) return NOX_UPLOAD_NO_OUTBOX;
        const int r = open_locked(root, why);
        if (r != 0) return r;
    }
}

int Outbox::append(const std::string &root, const char *text, uint32_t len, int *os_error, std::string *why) {
    std::lock_guard<std::mutex> lock(mu_);
    const int status = append_or_hold_locked(root, text, len, os_error, why);
    if (status == 0) counts_.accepted_envelopes++;
    return status;
}

int Outbox::append_or_hold_locked(const std::string &root, const char *text, uint32_t len, int *os_error,
                                  std::string *why) {
    *os_error = 0;
    if (!held_.empty()) flush_held_locked(root);
    if (!held_.empty()) return hold_locked(text, len, NOX_UPLOAD_WRITE_FAILED, 0, why);  // behind them
    int status = append_locked(root, text, len, os_error, why);
    if (status == 0 || status == NOX_UPLOAD_REFUSED || disk_refusal(*os_error) == DiskRefusal::kNone)
        return status;
    if (free_delivered_locked()) {
        *os_error = 0;
        status = append_locked(root, text, len, os_error, why);
        if (status == 0 || status == NOX_UPLOAD_REFUSED || disk_refusal(*os_error) == DiskRefusal::kNone)
            return status;
    }
    return hold_locked(text, len, status, *os_error, why);
}

// A line the disk refused (`status`, `os_error`): held in memory within the bound, and 0; beyond it the
// refusal stands and the line is counted as dropped.
int Outbox::hold_locked(const char *text, uint32_t len, int status, int os_error, std::string *why) {
    if (os_error != 0) hold_cause_ = *why + error_text(os_error);
    const uint64_t need = uint64_t{len} + 1;
    if (held_bytes_ + need > limits_.memory_hold_max_bytes) {
        counts_.hold_dropped_envelopes++;
        *why = hold_cause_ + "; the envelopes held in memory meanwhile reach memory_hold_max_bytes (" +
               std::to_string(limits_.memory_hold_max_bytes) +
               " bytes): this one is dropped (dropped so far: " +
               std::to_string(counts_.hold_dropped_envelopes) + ")";
        return status;
    }
    held_.emplace_back(text, len);
    if (held_bytes_ == 0) {
        held_since_ms_ = wall_ms();
        held_written_ = 0;
        WYR_LOG(
            LOG_ERR,
            "upload: %s: envelopes are held in memory (at most %I64u bytes) and written in order once the "
            "outbox takes writes again",
            hold_cause_.c_str(), limits_.memory_hold_max_bytes);
    }
    held_bytes_ += need;
    return 0;
}

void Outbox::flush_held_locked(const std::string &root) {
    while (!held_.empty()) {
        const std::string &line = held_.front();
        const uint32_t len = static_cast<uint32_t>(line.size());
        int err = 0;
        std::string why;
        int status = append_locked(root, line.data(), len, &err, &why);
        if (status != 0 && status != NOX_UPLOAD_REFUSED && disk_refusal(err) != DiskRefusal::kNone &&
            free_delivered_locked()) {
            err = 0;
            status = append_locked(root, line.data(), len, &err, &why);
        }
        if (status == NOX_UPLOAD_REFUSED) {
            // Larger than the spool may hold now (the settings changed meanwhile): it can never be stored.
            counts_.hold_dropped_envelopes++;
            WYR_LOG(LOG_ERR, "upload: an envelope held in memory is dropped: %s (dropped so far: %I64u)",
                    why.c_str(), counts_.hold_dropped_envelopes);
        } else if (status != 0) {
            if (err != 0) hold_cause_ = why + error_text(err);
            return;
        } else {
            held_written_++;
        }
        held_bytes_ -= uint64_t{len} + 1;
        held_.pop_front();
    }
    WYR_LOG(LOG_INFO,
            "upload: the outbox takes writes again: %I64u envelopes held in memory since %s are written",
            held_written_, nox::utc_millis_text(held_since_ms_).c_str());
    held_bytes_ = 0;
    hold_cause_.clear();
    held_since_ms_ = 0;
}

uint64_t Outbox::flush_held() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!held_.empty()) flush_held_locked(root_);
    return held_.size();
}

void Outbox::set_write_fault(int (*fault)()) {
    std::lock_guard<std::mutex> lock(mu_);
    write_fault_ = fault;
}

int Outbox::append_locked(const std::string &root, const char *text, uint32_t len, int *os_error,
                          std::string *why) {
    if (!dir_ || root != root_) {
        const int r = open_locked(root, why, os_error);
        if (r != 0) return r;
    }
    if (cur_.is_open() && cur_.gone()) {
        // The segment (or the whole folder) was removed under the agent: a line written there would be
        // answered 0 and lost. A new segment takes it.
        WYR_LOG(LOG_ERR, "upload: %s/%s was removed while it was written; a new segment follows",
                dir_->path().c_str(), segs_.back().name.c_str());
        cur_.close();
        if (dir_->gone()) {
            const int r = open_locked(root, why);
            if (r != 0) return r;
        } else {
            segs_.pop_back();
        }
    }
    const uint64_t need = uint64_t{len} + 1;
    if (need > limits_.spool_max_bytes) {
        *why = "an envelope of " + std::to_string(len) + " bytes is larger than spool_max_bytes";
        return NOX_UPLOAD_REFUSED;
    }
    if (cur_.is_open() && cur_.size() > 0 && cur_.size() + need > limits_.segment_max_bytes) cur_.close();
    while (stored_bytes_locked() + need > limits_.spool_max_bytes && !segs_.empty() &&
           !front_is_current_locked())
        drop_front_locked();
    if (!cur_.is_open() && dir_->gone()) {
        // Renamed away (or removed) and perhaps another folder in its place: lines go where the sender looks.
        const int r = open_locked(root, why);
        if (r != 0) return r;
    }
    if (!cur_.is_open()) {
        const int r = open_segment_locked(root, why, os_error);
        if (r != 0) {
            if (disk_refusal(*os_error) != DiskRefusal::kNone)
                *why = "cannot create a segment in " + dir_->path();
            return r;
        }
    }
    const int fault = write_fault_ != nullptr ? write_fault_() : 0;
    const int status = fault != 0 ? NOX_UPLOAD_WRITE_FAILED : cur_.append_line(text, len, os_error);
    if (fault != 0) *os_error = fault;
    if (status != 0) {
        *why = "cannot append to " + dir_->path() + "/" + segs_.back().name;
        return status;
    }
    segs_.back().size = cur_.size();
    segs_.back().lines++;
    return 0;
}

void Outbox::note_refusal(const std::string &what) {
    std::lock_guard<std::mutex> lock(mu_);
    counts_.refused_envelopes++;
    counts_.last_refusal = what;
    counts_.last_refusal_ms = wall_ms();
}

void Outbox::set_limits(const Limits &limits) {
    std::lock_guard<std::mutex> lock(mu_);
    limits_ = limits;
}

int Outbox::next_batch(uint64_t max_lines, uint64_t max_bytes, Batch *out, std::string *why) {
    if (max_lines == 0) max_lines = 1;
    if (max_bytes == 0) max_bytes = 1;
    for (;;) {
        std::shared_ptr<Dir> dir;
        Batch b;
        uint64_t size = 0;
        bool store_first = false;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!dir_) return 0;
            // A finished segment goes once the position past it is stored (see store_position).
            store_first = front_finished_locked() && !pending_position_.empty();
            while (!store_first && front_finished_locked()) retire_front_locked();
        }
        if (store_first) {
            if (store_position(why) != 0) return -1;
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!dir_) return 0;
            if (segs_.empty() || segs_.front().start >= segs_.front().size) return 0;
            dir = dir_;
            b.generation = generation_;
            b.name = segs_.front().name;
            b.offset = segs_.front().start;
            size = segs_.front().size;
        }
        // Read outside the lock: appends go on meanwhile; what is read lies below the size taken above.
        // `chunk` holds the bytes from `at` on that are read but not yet taken.
        std::string data, chunk;
        uint64_t at = b.offset;
        size_t used = 0;  // of chunk
        int err = 0;
        bool vanished = false, torn_tail = false;
        while (b.lines < max_lines) {
            const char *from = chunk.data() + used;
            const void *nl = memchr(from, '\n', chunk.size() - used);
            if (nl == nullptr) {
                const uint64_t read_to = at + chunk.size();
                if (read_to >= size) {
                    torn_tail = b.lines == 0 && chunk.size() > used;
                    break;
                }
                if (b.lines > 0 && data.size() + (chunk.size() - used) >= max_bytes) break;
                // More: the whole of a line longer than a batch, else no more than the batch still takes.
                uint64_t want = std::min<uint64_t>(kReadChunk, size - read_to);
                if (b.lines > 0)
                    want = std::min<uint64_t>(want, max_bytes - data.size() - (chunk.size() - used) + 1);
                chunk.erase(0, used);
                at += used;
                used = 0;
                std::string more;
                const int r = dir->read_at(b.name, read_to, static_cast<size_t>(want), &more, &err);
                if (r == 0) {
                    vanished = true;
                    break;
                }
                if (r < 0) {
                    *why =
                        "cannot read " + dir->path() + "/" + b.name + " (error " + std::to_string(err) + ")";
                    return -1;
                }
                if (more.empty()) {  // shorter than it was: taken as its end
                    size = read_to;
                    continue;
                }
                chunk += more;
                continue;
            }
            const size_t len = static_cast<size_t>(static_cast<const char *>(nl) - from);
            if (b.lines > 0 && data.size() + len + 1 > max_bytes) break;
            std::string bad;
            if (!nox::json_object_line(from, len, &bad)) {
                if (b.lines > 0) break;  // it comes alone, next
                b.bad = true;
                const size_t whole = nox::whole_object_after_torn_start(from, len);
                if (whole > 0) {
                    // The start of a line that a crash cut off, and a whole line written right after it.
                    b.bad_reason = "the first " + std::to_string(whole) +
                                   " bytes of a line are a line cut off by a crash; the rest is a whole line";
                    b.data.assign(from, whole);
                    b.end = at + used + whole;
                } else {
                    b.bad_reason = "is not a complete JSON object in valid UTF-8: it " + bad;
                    b.data.assign(from, len + 1);
                    b.end = at + used + len + 1;
                    b.lines = 1;
                }
                *out = std::move(b);
                return 1;
            }
            data.append(from, len + 1);
            used += len + 1;
            b.lines++;
            if (data.size() >= max_bytes) break;
        }
        if (vanished) {
            std::lock_guard<std::mutex> lock(mu_);
            if (front_is_locked(b)) {
                if (dir_->gone()) {
                    WYR_LOG(LOG_ERR, "upload: %s was removed or replaced; it is read again",
                            dir_->path().c_str());
                    std::string reopen_why;
                    if (open_locked(root_, &reopen_why) != 0) {
                        *why = reopen_why;
                        return -1;
                    }
                } else {
                    WYR_LOG(LOG_ERR,
                            "upload: %s/%s was removed by something else than the agent; %I64u envelopes in "
                            "it are lost",
                            dir_->path().c_str(), b.name.c_str(),
                            segs_.front().lines - std::min(segs_.front().lines, segs_.front().done_lines));
                    if (front_is_current_locked()) cur_.close();
                    segs_.pop_front();
                }
            }
            continue;
        }
        if (b.lines == 0) {
            if (!torn_tail) return 0;
            // Bytes without a line end at the end of a closed segment: a line that a crash cut off, never
            // answered as stored. Kept aside, not sent.
            std::lock_guard<std::mutex> lock(mu_);
            if (!front_is_locked(b) || front_is_current_locked()) return 0;
            b.bad = true;
            b.bad_reason = "ends in " + std::to_string(size - at - used) +
                           " bytes without a line end: the last line, cut off by a crash";
            b.data = chunk.substr(used);
            b.end = size;
            *out = std::move(b);
            return 1;
        }
        b.end = b.offset + data.size();
        data.shrink_to_fit();
        b.data = std::move(data);
        *out = std::move(b);
        return 1;
    }
}

bool Outbox::still_queued(const Batch &b) {
    std::lock_guard<std::mutex> lock(mu_);
    return front_is_locked(b);
}

int Outbox::commit(const Batch &b, bool store_now, std::string *why) {
    std::shared_ptr<Dir> dir;
    bool store = store_now;
    const std::string pos = position_record(b.name, b.end);
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!dir_ || !front_is_locked(b)) return 0;
        dir = dir_;
        Segment &front = segs_.front();
        front.start = b.end;
        front.done_lines += b.lines;
        pending_position_ = pos;
        // Moving past the end of a closed segment deletes it: the position reaches the disk first.
        store = store || front_finished_locked();
    }
    return store ? store_position(why) : 0;
}

int Outbox::store_position(std::string *why) {
    std::shared_ptr<Dir> dir;
    std::string pos;
    int (*fault)() = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (pending_position_.empty() || !dir_) return 0;
        dir = dir_;
        pos = pending_position_;
        fault = write_fault_;
    }
    // In place over the record of the same size (no new block: it works on a full disk); a file of an
    // earlier version, or none, is replaced whole once.
    int r = -1;
    int err = fault != nullptr ? fault() : 0;
    if (err == 0) r = dir->rewrite_in_place(kPositionName, pos.data(), pos.size(), &err);
    if (r == -2) {
        // Never written through: the name gets a file of the agent's own.
        WYR_LOG(LOG_ERR, "upload: %s/%s is a link or not a regular file: replaced by a position file",
                dir->path().c_str(), kPositionName);
        r = 0;
    }
    if (r == 0) r = dir->replace_file(kPositionName, pos.data(), pos.size(), true, &err) ? 1 : -1;
    std::lock_guard<std::mutex> lock(mu_);
    if (r != 1) {
        *why = "cannot store " + dir->path() + "/" + kPositionName + error_text(err);
        return -1;
    }
    if (pending_position_ == pos) pending_position_.clear();
    if (dir == dir_) {
        while (front_finished_locked() && pending_position_.empty()) retire_front_locked();
    }
    return 0;
}

int Outbox::reject(const Batch &b, int64_t wall, std::string *where, std::string *why) {
    std::shared_ptr<Dir> dir;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!dir_ || !front_is_locked(b)) return 0;
        dir = dir_;
    }
    Dir rejected;
    int err = 0;
    if (!rejected.open_child(*dir, kRejectedDir, why, &err)) {
        *why += " (error " + std::to_string(err) + ")";
        return -1;
    }
    // When, where from, and where in it: a name that no later rejection, renumbered segment or replay takes.
    const std::string stem = b.name.substr(0, b.name.rfind('.'));
    std::string offset = std::to_string(b.offset);
    offset.insert(0, offset.size() < 20 ? 20 - offset.size() : 0, '0');
    const std::string base = nox::utc_compact_text(wall) + "-" + stem + "-" + offset;
    std::string name = base + ".jsonl";
    uint64_t size = 0;
    for (int k = 1; rejected.file_size(name, &size, &err) != 0 && k < 1000; k++)
        name = base + "-" + std::to_string(k) + ".jsonl";  // the same moment, segment and offset: kept too
    *where = rejected.path() + "/" + name;
    if (!rejected.replace_file(name, b.data.data(), b.data.size(), true, &err)) {
        *why = "cannot write " + *where + " (error " + std::to_string(err) + ")";
        return -1;
    }
    return commit(b, true, why) == 0 ? 0 : -2;
}

int Outbox::put_back(const std::vector<std::string> &names, std::string *why) {
    std::shared_ptr<Dir> dir;
    uint64_t next = 1;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!dir_) return 0;
        dir = dir_;
        for (const Segment &q : segs_)
            if (q.cls == kReplayClass && q.num >= next) next = q.num + 1;
    }
    Dir rejected;
    int err = 0;
    if (!rejected.open_child(*dir, kRejectedDir, why, &err)) {
        *why += error_text(err);
        return -1;
    }
    std::vector<Segment> added;
    int result = 0;
    for (const std::string &name : names) {
        uint64_t size = 0;
        std::string data;
        if (rejected.file_size(name, &size, &err) != 1 || rejected.read_at(name, 0, size, &data, &err) != 1) {
            *why = "cannot read " + rejected.path() + "/" + name + error_text(err);
            return -1;
        }
        uint64_t at = 0;
        while (dir->file_size(agent_layout::replay_name(next), &at, &err) != 0) next++;  // a name nobody took
        const uint64_t num = next++;
        const std::string replay = agent_layout::replay_name(num);
        if (!dir->replace_file(replay, data.data(), data.size(), true, &err)) {
            *why = "cannot write " + dir->path() + "/" + replay + error_text(err);
            result = -1;
            break;
        }
        added.push_back(
            Segment{kReplayClass, num, replay, data.size(), count_lines(*dir, replay, 0, data.size())});
        if (!rejected.remove_file(name, &err)) {
            *why = "cannot remove " + rejected.path() + "/" + name + error_text(err);
            result = -1;
            break;
        }
    }
    // In front of the queue at once, after the replays already there, as the next look would put them.
    std::lock_guard<std::mutex> lock(mu_);
    if (dir == dir_) {
        size_t at = 0;
        while (at < segs_.size() && segs_[at].cls == kReplayClass) at++;
        for (const Segment &q : added) segs_.insert(segs_.begin() + static_cast<std::ptrdiff_t>(at++), q);
    }
    return result;
}

bool Outbox::store_file(const std::string &name, const std::string &data, std::string *why) {
    std::shared_ptr<Dir> dir;
    std::string settled;  // the folder's stamp before the write, when rescan trusts it
    int (*fault)() = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu_);
        dir = dir_;
        fault = write_fault_;
        if (dir && stamp_settled_ && file_stamp(dir->path()) == listed_stamp_) settled = listed_stamp_;
    }
    int err = fault != nullptr ? fault() : 0;
    if (err == 0 && dir && dir->replace_file(name, data.data(), data.size(), false, &err)) {
        // The status is replaced every few seconds, which moves the folder's stamp: a folder quiet but for
        // this write is listed once more (in case a name came in meanwhile), not twice.
        std::lock_guard<std::mutex> lock(mu_);
        if (!settled.empty() && dir == dir_ && stamp_settled_ && listed_stamp_ == settled) {
            listed_stamp_ = file_stamp(dir->path());
            stamp_seen_ms_ = monotonic_ms_ ? monotonic_ms_() : steady_ms();
            stamp_settled_ = false;
        }
        return true;
    }
    *why = "cannot write " + path() + "/" + name + error_text(err);
    return false;
}

Figures Outbox::figures() {
    std::unique_lock<std::mutex> lock(mu_);
    // The oldest queued line: the first not delivered of the queue's files, else the first held in memory.
    const Segment *front = nullptr;
    for (const Segment &q : segs_) {
        if (q.start < q.size) {
            front = &q;
            break;
        }
    }
    if (front != nullptr && dir_) {
        const std::string key =
            std::to_string(generation_) + " " + front->name + " " + std::to_string(front->start);
        if (key != oldest_key_) {
            // Read outside the lock, as the sender's reads are: appends go on meanwhile.
            const std::shared_ptr<Dir> dir = dir_;
            const std::string name = front->name;
            const uint64_t start = front->start;
            lock.unlock();
            std::string head;
            int err = 0;
            const bool read = dir->read_at(name, start, kEnvelopeHeadBytes, &head, &err) == 1;
            const size_t nl = head.find('\n');
            const int64_t ms =
                read ? send_time_of(head.data(), nl == std::string::npos ? head.size() : nl) : 0;
            lock.lock();
            oldest_key_ = read ? key : std::string();  // a failed read is tried again at the next look
            oldest_ms_ = ms;
        }
    } else if (front == nullptr) {
        oldest_key_.clear();
        oldest_ms_ = held_.empty() ? 0 : send_time_of(held_.front().data(), held_.front().size());
    }
    Figures f = counts_;
    f.oldest_queued_ms = oldest_ms_;
    for (const Segment &q : segs_) {
        f.queued_envelopes += q.lines - std::min(q.lines, q.done_lines);
        f.queued_bytes += q.size - std::min(q.size, q.start);
    }
    f.segments = segs_.size();
    f.held_envelopes = held_.size();
    f.held_bytes = held_bytes_;
    f.hold_max_bytes = limits_.memory_hold_max_bytes;
    f.hold_cause = held_.empty() ? std::string() : hold_cause_;
    f.held_since_ms = held_since_ms_;
    return f;
}

std::string Outbox::path() {
    std::lock_guard<std::mutex> lock(mu_);
    return dir_ ? dir_->path() : root_ + "/" + kOutboxRel;
}

}  // namespace upload
