// The sequence number file "@/../var/data/seq_temp.log" and the numbering it guards. Every store replaces
// the file atomically and is serialised; the start-up load falls back to 1 and removes a file it cannot
// read. While stores work, the file always holds a mark at or above the next number a restart may hand
// out: before a number at or past the mark goes out, a mark a block further on is stored, so a process
// killed at any moment restarts above every number it handed out. The next mark is stored by a thread of
// its own (seq_store_thread.cpp) once half of the block is used, so snapshots rarely meet the mark; one
// that does waits for the store under way, or makes it.
//
// A store that fails never holds a number back: numbers go on in memory (the fetch-and-add never gives
// one twice within the run), and are covered again by the first store that works, which stores a mark
// above everything handed out meanwhile. Until then a crash may repeat them. A mark whose folder could not
// be synced after the replace may not survive a crash, so it counts as a failed store; only the stop's
// save, which stores the exact next number, counts it as stored. Failed stores are recorded, logged and
// shown in the status answer by seq_store_status.cpp, and retried at most once a second.
//
// Numbers run 1, 2, ... 2^64-2, then 1 again: 0 and the all-ones value are never handed out, never stored.
// Comparisons are made in that circle (a comes before b when b - a, as a signed 64-bit value, is
// positive), which holds while the live numbers lie within 2^63 of each other: they move by one per
// snapshot, so they always do.

#include "seq_file.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "os.h"
#include "seq_file_internal.h"
#include "test_hooks.h"

// ---- module state -----------------------------------------------------------------------------------------
// seq_refill_at: every number before it goes out at once; the only value a snapshot reads on its common
// path. seq_mark: every number handed out while stores work comes before it, and the file holds it (it is
// published only after the store that put it there completed). seq_refill_at lies half a block below the
// mark after a store ahead, at the mark when the mark is exact (after the load and the stop's save) or
// stores fail. So that a snapshot never sees the refill point above the mark, a raise stores the mark
// first, a lowering the refill point first. Only a holder of seq_save_mutex writes either. Their
// accesses are sequentially consistent so that a snapshot's fetch-and-add of seq_id and its reads pair
// with the stop's lowering and its read of seq_id (see backup_seq_at_stop). On cache lines of their own,
// away from seq_id, which every snapshot writes.
alignas(64) std::atomic<uint64_t> seq_refill_at{0};

namespace {

alignas(64) std::atomic<uint64_t> seq_mark{0};
// Set while the stop's save runs: a number past the mark then waits for it even while stores fail.
std::atomic<bool> seq_stop_saving{false};

// Guarded by seq_save_mutex, which every store holds from its first check to its last write, so that
// stores from the worker, IPC threads, snapshots and the store thread never interleave, and which makes
// the file and seq_mark change together.
struct save_state {
    bool loaded;            // the start-up load has run; saves and numbers before it are held back,
                            // since the number in memory is not the stored one yet
    uint64_t block;         // how far ahead the next mark goes
    bool mark_exact;        // the mark is the exact next number (after the load or the stop's save), so
                            // a number reaching it says nothing about the rate
    uint64_t at_last_save;  // the number the previous minute's save was given, to tell a quiet minute
};
constexpr save_state kSaveStateAtLoad = {false, kSeqBlockMin, true, 0};
alignas(64) std::mutex seq_save_mutex;
save_state saves = kSaveStateAtLoad;

const char kSeqPath[] = "@/../var/data/seq_temp.log";
constexpr size_t kPathSize = 260;
constexpr size_t kSeqTextSize = 32;
constexpr size_t kSeqMaxDigits = 20;

// Who asked for a store: the stop's save stores the exact next number, and counts a replace whose folder
// sync failed as stored (the file holds the number, and nothing better can be had of this folder); for a
// mark ahead, which numbers go out against, it is a failed store, made again until a sync works.
enum class store_kind { numbering, minute_save, stop_save };

// A mark as the file can hold it: past 2^64-2 the next number is 1.
inline uint64_t as_mark(uint64_t m) {
    return seq_is_number(m) ? m : 1;
}

void expand_path(char (&path)[kPathSize]) {
    memset(path, 0, sizeof path);
    dirutils_path_transform(kSeqPath, path, sizeof path);
}

// The line of the step of os_file_replace that failed.
const char *failed_step_line(int r) {
    switch (r) {
        case -1:
            return "open file[%s] failed.\n";
        case -3:
            return "fsync file[%s] failed.\n";
        case -4:
            return "rename file[%s] failed.\n";
        case -5:
            return "fsync folder of file[%s] failed.\n";
        default:
            return "fwrite file[%s] failed.\n";
    }
}

// Writes value into the file in one atomic replace; a failure is recorded by seq_note_store_failed. The
// caller holds seq_save_mutex. 0 stored; -1 not, the file as it was (or, after a failed folder sync, new
// but perhaps not lasting).
int store_locked(uint64_t value, store_kind kind) {
    char path[kPathSize];
    expand_path(path);
    char text[kSeqTextSize];
    memset(text, 0, sizeof text);
    str_snprintf(text, sizeof text, "%I64u", value);
    // The new content goes beside the file and replaces it in one step, so a crash or a failed write
    // leaves the old number, never a damaged or empty file.
    const int r = os_file_replace(path, text, strlen(text));
    if (r == -5 && kind == store_kind::stop_save) {
        // A crash may still bring back the old mark, which covers more than the exact number.
        WYR_LOG(LOG_ERR, "sync folder of file[%s] failed; %I64u is stored, but may not survive a crash\n",
                path, value);
    } else if (r != 0) {
        seq_note_store_failed(
            kind == store_kind::numbering ? seq_store_caller::numbering : seq_store_caller::save,
            failed_step_line(r), path);
        return -1;
    }
    seq_note_store_worked(value);
    return 0;
}

// Stores mark and publishes it with its refill point half a block below. The caller holds
// seq_save_mutex.
int publish_locked(uint64_t mark, store_kind kind) {
    if (store_locked(mark, kind) != 0) {
        // Numbers past the stored mark now go out without one: every snapshot past it takes the slow
        // path, which asks for a retry.
        seq_refill_at.store(seq_mark.load(std::memory_order_relaxed), std::memory_order_seq_cst);
        return -1;
    }
    seq_mark.store(mark, std::memory_order_seq_cst);
    seq_refill_at.store(mark - saves.block / 2, std::memory_order_seq_cst);
    saves.mark_exact = false;
    WYR_LOG(LOG_DEBUG, "seq_id reserved up to %I64u\n", mark);
    return 0;
}

// A mark a block past every number taken so far (those of threads waiting for this store included).
// grow: the block ran out faster than the minute's save tops it up. The caller holds seq_save_mutex.
int store_ahead_locked(host_state_ctx *ctx, bool grow) {
    if (grow && !saves.mark_exact && saves.block < kSeqBlockMax) saves.block *= 2;
    return publish_locked(as_mark(seq_id_load(ctx) + saves.block), store_kind::numbering);
}

// The stored text as a number: decimal digits only, at most 20 of them, with blanks and line ends around
// them allowed (an editor's line end); a sign, a base prefix, any other character, or a value beyond 64
// bits refuses it. The whole text counts, so "1e9" or "4.2" is refused rather than read as 1 or 4.
bool parse_seq_text(const char *text, size_t len, uint64_t *out) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    size_t i = 0;
    while (i < len && blank(text[i])) i++;
    const size_t first = i;
    uint64_t value = 0;
    for (; i < len && text[i] >= '0' && text[i] <= '9'; i++) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        if (i - first == kSeqMaxDigits || value > (~uint64_t{0} - digit) / 10) return false;
        value = value * 10 + digit;
    }
    if (i == first) return false;
    while (i < len && blank(text[i])) i++;
    if (i != len) return false;
    *out = value;
    return true;
}

}  // namespace

void seq_serve_store_request(host_state_ctx *ctx) {
    std::lock_guard<std::mutex> lock(seq_save_mutex);
    if (!saves.loaded) return;
    const uint64_t taken = seq_id_load(ctx);
    const bool failing = seq_stores_failing();
    if (!failing && seq_before(taken, seq_refill_at.load(std::memory_order_relaxed))) return;
    store_ahead_locked(ctx, !failing);
}

// A number at or past the refill point. Before the stored mark it goes out at once, and the store thread
// is asked for the next mark. At or past the mark it waits for the store under way (or makes one), unless
// stores fail: then it goes out uncovered and asks for a retry once a second, waiting only while the
// stop's save runs (see backup_seq_at_stop).
int take_seq_id_slow(host_state_ctx *ctx, uint64_t n) {
    if (seq_before(n, seq_mark.load(std::memory_order_seq_cst))) {
        seq_store_thread_ask();
        return 0;
    }
    if (seq_stores_failing() && !seq_stop_saving.load(std::memory_order_seq_cst)) {
        if (!seq_retry_due() || seq_store_thread_ask()) return 0;
    }
    std::lock_guard<std::mutex> lock(seq_save_mutex);
    if (!saves.loaded) {
        WYR_LOG(LOG_ERR, "seq_id %I64u not handed out: the stored sequence number is not loaded yet\n", n);
        return -1;
    }
    if (seq_before(n, seq_mark.load(std::memory_order_relaxed))) return 0;
    if (seq_stores_failing() && !seq_retry_due()) return 0;
    // A block ran out before the minute's save or the store thread topped it up.
    store_ahead_locked(ctx, true);
    // Stored or not, the number goes out: a failed store is recorded, and the next one covers it.
    return 0;
}

int backup_seq_into_file(uint64_t seq) {
    WYR_LOG(LOG_DEBUG, "=backup_seq_into_file\n");
    WYR_LOG(LOG_DEBUG, "seq %I64u\n", seq);
    std::lock_guard<std::mutex> lock(seq_save_mutex);
    if (!saves.loaded) {
        WYR_LOG(LOG_INFO, "backup_seq_into_file held back: the stored sequence number is not loaded yet\n");
        return -1;
    }
    // A quiet minute (under a quarter of the block used) brings the block back down.
    const uint64_t used = seq_before(saves.at_last_save, seq) ? seq - saves.at_last_save : 0;
    if (used < saves.block / 4 && saves.block > kSeqBlockMin) saves.block /= 2;
    saves.at_last_save = seq;
    // A stale seq (read before numbers went out or a later save stored more) never lowers the mark: the
    // file must stay above what went out.
    const uint64_t mark = seq_mark.load(std::memory_order_relaxed);
    // Past every number taken so far too: while stores failed, numbers went out past the stored mark.
    const uint64_t taken = seq_id_load(&g_host_state_ctx);
    uint64_t ahead = as_mark((seq_before(seq, taken) ? taken : seq) + saves.block);
    if (seq_before(ahead, mark)) ahead = mark;
    return publish_locked(ahead, store_kind::minute_save);
}

// Lowering the mark to the exact next number must not let a number at or past it go out uncovered. The
// stop is announced and the refill point and the mark are first lowered in memory to the next number (or
// kept, if lower), then the next number is read: in the single order of these sequentially consistent
// operations, a snapshot whose fetch-and-add comes before that read has a number below it, and one whose
// fetch-and-add comes after reads the lowered refill point and mark, finds its number at or past them,
// sees the stop announced (so it waits even while stores fail), and waits at the lock for this save to
// finish.
//
// Its "seq" line shows the number it stores, which is read under the lock.
int backup_seq_at_stop(host_state_ctx *ctx) {
    WYR_LOG(LOG_DEBUG, "=backup_seq_into_file\n");
    std::lock_guard<std::mutex> lock(seq_save_mutex);
    if (!saves.loaded) {
        WYR_LOG(LOG_DEBUG, "seq %I64u\n", seq_id_load(ctx));
        WYR_LOG(LOG_INFO, "backup_seq_into_file held back: the stored sequence number is not loaded yet\n");
        return -1;
    }
    seq_stop_saving.store(true, std::memory_order_seq_cst);
    const uint64_t mark = seq_mark.load(std::memory_order_relaxed);
    const uint64_t refill = seq_refill_at.load(std::memory_order_relaxed);
    const uint64_t first = seq_id_load(ctx);
    const uint64_t low = seq_before(first, mark) ? first : mark;
    seq_refill_at.store(seq_before(low, refill) ? low : refill, std::memory_order_seq_cst);
    seq_mark.store(low, std::memory_order_seq_cst);
    const uint64_t next = as_mark(seq_id_load(ctx));
    WYR_LOG(LOG_DEBUG, "seq %I64u\n", next);
    int r = 0;
    if (store_locked(next, store_kind::stop_save) != 0) {
        // The file still holds the old mark, which covers everything that went out.
        seq_mark.store(mark, std::memory_order_seq_cst);
        seq_refill_at.store(seq_stores_failing() ? mark : refill, std::memory_order_seq_cst);
        r = -1;
    } else {
        seq_refill_at.store(next, std::memory_order_seq_cst);
        seq_mark.store(next, std::memory_order_seq_cst);
        saves.mark_exact = true;
    }
    seq_stop_saving.store(false, std::memory_order_seq_cst);
    return r;
}

int read_seq_from_file(uint64_t *seq_out) {
    if (seq_out == nullptr) return -1;
    char path[kPathSize];
    expand_path(path);
    WYR_LOG(LOG_DEBUG, "=read_seq_from_file\n");
    char text[kSeqTextSize];
    memset(text, 0, sizeof text);
    size_t got = 0;
    // At most 31 bytes, so the text read is always terminated. A FIFO, a device or a folder in the file's
    // place is refused without blocking and without reading.
    const int r = os_file_read(path, text, sizeof text - 1, &got);
    if (r == -1) {
        WYR_LOG(LOG_DEBUG, "open file[%s] failed.\n", path);
        return -1;
    }
    if (r == -3) {
        WYR_LOG(LOG_ERR, "read file[%s] failed, not a regular file.\n", path);
        return -1;
    }
    if (r != 0 || got == 0) {
        WYR_LOG(LOG_ERR, "read file[%s] failed,ret[%d].\n", path, static_cast<int>(got));
        return -1;
    }
    text[sizeof text - 1] = '\0';
    uint64_t value = 0;
    if (!parse_seq_text(text, got, &value) || !seq_is_number(value)) {
        WYR_LOG(LOG_ERR, "read err[%s],strtoull failed\n", text);
        return -1;
    }
    *seq_out = value;
    return 0;
}

void load_seq_at_startup(host_state_ctx *ctx) {
    uint64_t seq = 0;
    if (read_seq_from_file(&seq) != 0) {
        char path[kPathSize];
        expand_path(path);
        if (os_file_exists(path) && os_file_remove(path) != 0) WYR_LOG(LOG_ERR, "remove seq file failed.\n");
        WYR_LOG(LOG_INFO, "read_seq_from_file failed, set seq_id = 1");
        seq = 1;
    }
    seq_id_store(ctx, seq);
    std::lock_guard<std::mutex> lock(seq_save_mutex);
    // Numbers before the loaded one were handed out by earlier runs; the file holds it (or, after the
    // fallback, nothing comes before 1).
    seq_mark.store(seq, std::memory_order_seq_cst);
    seq_refill_at.store(seq, std::memory_order_seq_cst);
    saves = kSaveStateAtLoad;
    saves.loaded = true;
    saves.at_last_save = seq;
    WYR_LOG(LOG_INFO, "read_seq_from_file suc [%I64u]\n", seq);
    // The first mark ahead, here rather than in the first snapshot. If it cannot be stored, the first
    // snapshot tries again.
    publish_locked(as_mark(seq + saves.block), store_kind::numbering);
}

uint64_t seq_reserve_block() {
    std::lock_guard<std::mutex> lock(seq_save_mutex);
    return saves.block;
}

void seq_file_reset_for_tests() {
    // A store thread of an earlier test ends first: it reads the state cleared below.
    seq_store_thread_reset_for_tests();
    std::lock_guard<std::mutex> lock(seq_save_mutex);
    saves = kSaveStateAtLoad;
    seq_mark.store(0);
    seq_refill_at.store(0);
    seq_stop_saving.store(false);
    seq_store_status_reset_for_tests();
}
