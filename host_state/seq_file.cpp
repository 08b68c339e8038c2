// The sequence number file "@/../var/data/seq_temp.log" and the numbering it guards. Every store replaces
// the file atomically and is serialised; the start-up load falls back to 1 and removes a file it cannot
// read. The file always holds a mark at or above the next number a restart may hand out: before a number
// at or past the mark goes out, a mark a block further on is stored, so a process killed at any moment
// restarts above every number it handed out.
//
// Numbers run 1, 2, ... 2^64-2, then 1 again: 0 and the all-ones value are never handed out, never stored.
// Comparisons are made in that circle (a comes before b when b - a, as a signed 64-bit value, is
// positive), which holds while the live numbers lie within 2^63 of each other: they move by one per
// snapshot, so they always do.

#include "seq_file.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "host_state.h"
#include "os.h"
#include "test_hooks.h"

static_assert(sizeof(unsigned long long) == sizeof(uint64_t), "strtoull converts all 64 bits");

// ---- module state -----------------------------------------------------------------------------------------
// seq_mark: every number handed out comes before it, and the file holds it (it is published only after
// the store that put it there completed). Every snapshot reads it once; only a holder of seq_save_mutex
// writes it. Its accesses are sequentially consistent so that a snapshot's fetch-and-add of seq_id and its
// read of the mark pair with the stop's lowering of the mark and its read of seq_id (see
// backup_seq_at_stop). On a cache line of its own, away from seq_id, which every snapshot writes. Outside
// this unit only take_seq_id (seq_file.h) reads it.
alignas(64) std::atomic<uint64_t> seq_mark{0};

namespace {

// Guarded by seq_save_mutex, which every store holds from its first check to its last write, so that
// stores from the worker, IPC threads and snapshots never interleave, and which makes the file and
// seq_mark change together. seq_loaded: set once the start-up load has run; saves and numbers before it
// are held back, since the number in memory is not the stored one yet. seq_block: how far ahead the next
// mark goes. seq_mark_exact: the mark is the exact next number (after the load or the stop's save), so a
// number reaching it says nothing about the rate. seq_at_last_save: the number the previous minute's
// save was given, to tell a quiet minute.
alignas(64) std::mutex seq_save_mutex;
bool seq_loaded = false;
uint64_t seq_block = kSeqBlockMin;
bool seq_mark_exact = true;
uint64_t seq_at_last_save = 0;

const char kSeqPath[] = "@/../var/data/seq_temp.log";
constexpr size_t kPathSize = 260;
constexpr size_t kSeqTextSize = 32;

// A mark as the file can hold it: past 2^64-2 the next number is 1.
inline uint64_t as_mark(uint64_t m) {
    return seq_is_number(m) ? m : 1;
}

void expand_path(char (&path)[kPathSize]) {
    memset(path, 0, sizeof path);
    dirutils_path_transform(kSeqPath, path, sizeof path);
}

// Writes value into the file in one atomic replace; the failed step is logged. The caller holds
// seq_save_mutex. 0 stored; -1 not, the file as it was.
int store_locked(uint64_t value) {
    char path[kPathSize];
    expand_path(path);
    char text[kSeqTextSize];
    memset(text, 0, sizeof text);
    str_snprintf(text, sizeof text, "%I64u", value);
    // The new content goes beside the file and replaces it in one step, so a crash or a failed write
    // leaves the old number, never a damaged or empty file.
    const int r = os_file_replace(path, text, strlen(text));
    if (r == -1) {
        WYR_LOG(LOG_ERR, "open file[%s] failed.\n", path);
        return -1;
    }
    if (r != 0) {
        WYR_LOG(LOG_ERR, "fwrite file[%s] failed.\n", path);
        return -1;
    }
    return 0;
}

// Stores mark and publishes it. The caller holds seq_save_mutex.
int publish_locked(uint64_t mark) {
    if (store_locked(mark) != 0) return -1;
    seq_mark.store(mark, std::memory_order_seq_cst);
    seq_mark_exact = false;
    WYR_LOG(LOG_DEBUG, "seq_id reserved up to %I64u\n", mark);
    return 0;
}

}  // namespace

// A number that met the mark: another thread may have moved it on meanwhile; otherwise a mark a block
// past every number taken so far is stored before the number goes out.
int take_seq_id_slow(host_state_ctx *ctx, uint64_t n) {
    std::lock_guard<std::mutex> lock(seq_save_mutex);
    if (!seq_loaded) {
        WYR_LOG(LOG_ERR, "seq_id %I64u not handed out: the stored sequence number is not loaded yet\n", n);
        return -1;
    }
    if (seq_before(n, seq_mark.load(std::memory_order_relaxed))) return 0;
    // A block ran out before the minute's save topped it up: numbers go faster than a block a minute.
    if (!seq_mark_exact && seq_block < kSeqBlockMax) seq_block *= 2;
    // Past every number taken so far, including those of threads now waiting here.
    const uint64_t taken = seq_id_load(ctx);
    if (publish_locked(as_mark(taken + seq_block)) != 0) {
        WYR_LOG(LOG_ERR, "seq_id %I64u not handed out: no mark above it could be stored\n", n);
        return -1;
    }
    return 0;
}

int backup_seq_into_file(uint64_t seq) {
    WYR_LOG(LOG_DEBUG, "=backup_seq_into_file\n");
    WYR_LOG(LOG_DEBUG, "seq %I64u\n", seq);
    std::lock_guard<std::mutex> lock(seq_save_mutex);
    if (!seq_loaded) {
        WYR_LOG(LOG_INFO, "backup_seq_into_file held back: the stored sequence number is not loaded yet\n");
        return -1;
    }
    // A quiet minute (under a quarter of the block used) brings the block back down.
    const uint64_t used = seq_before(seq_at_last_save, seq) ? seq - seq_at_last_save : 0;
    if (used < seq_block / 4 && seq_block > kSeqBlockMin) seq_block /= 2;
    seq_at_last_save = seq;
    // A stale seq (read before numbers went out or a later save stored more) never lowers the mark: the
    // file must stay above what went out.
    const uint64_t mark = seq_mark.load(std::memory_order_relaxed);
    uint64_t ahead = as_mark(seq + seq_block);
    if (seq_before(ahead, mark)) ahead = mark;
    return publish_locked(ahead);
}

// Lowering the mark to the exact next number must not let a number at or past it go out uncovered. The
// mark is first lowered in memory to the next number (or kept, if lower), then the next number is read:
// in the single order of these sequentially consistent operations, a snapshot whose fetch-and-add comes
// before that read has a number below it, and one whose fetch-and-add comes after reads the lowered
// mark, finds its number at or past it, and waits at the lock for this save to finish.
int backup_seq_at_stop(host_state_ctx *ctx) {
    const uint64_t seen = seq_id_load(ctx);
    WYR_LOG(LOG_DEBUG, "=backup_seq_into_file\n");
    WYR_LOG(LOG_DEBUG, "seq %I64u\n", seen);
    std::lock_guard<std::mutex> lock(seq_save_mutex);
    if (!seq_loaded) {
        WYR_LOG(LOG_INFO, "backup_seq_into_file held back: the stored sequence number is not loaded yet\n");
        return -1;
    }
    const uint64_t mark = seq_mark.load(std::memory_order_relaxed);
    const uint64_t first = seq_id_load(ctx);
    seq_mark.store(seq_before(first, mark) ? first : mark, std::memory_order_seq_cst);
    const uint64_t next = as_mark(seq_id_load(ctx));
    if (store_locked(next) != 0) {
        // The file still holds the old mark, which covers everything that went out.
        seq_mark.store(mark, std::memory_order_seq_cst);
        return -1;
    }
    seq_mark.store(next, std::memory_order_seq_cst);
    seq_mark_exact = true;
    return 0;
}

int read_seq_from_file(uint64_t *seq_out) {
    if (seq_out == nullptr) return -1;
    char path[kPathSize];
    expand_path(path);
    WYR_LOG(LOG_DEBUG, "=read_seq_from_file\n");
    char text[kSeqTextSize];
    memset(text, 0, sizeof text);
    size_t got = 0;
    // At most 31 bytes, so the text read is always terminated.
    const int r = os_file_read(path, text, sizeof text - 1, &got);
    if (r == -1) {
        WYR_LOG(LOG_DEBUG, "open file[%s] failed.\n", path);
        return -1;
    }
    if (r != 0 || got == 0) {
        WYR_LOG(LOG_ERR, "read file[%s] failed,ret[%d].\n", path, static_cast<int>(got));
        return -1;
    }
    text[sizeof text - 1] = '\0';
    // Base from the text (0x hexadecimal, leading 0 octal), a sign, trailing text ignored, too many digits
    // giving the all-ones value: whatever an earlier writer left is read as strtoull reads it.
    char *end = nullptr;
    const unsigned long long value = strtoull(text, &end, 0);
    if (value == 0 || value == ULLONG_MAX) {
        WYR_LOG(LOG_ERR, "read err[%s],strtoull failed\n", text);
        return -1;
    }
    *seq_out = static_cast<uint64_t>(value);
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
    seq_mark_exact = true;
    seq_block = kSeqBlockMin;
    seq_at_last_save = seq;
    seq_loaded = true;
    WYR_LOG(LOG_INFO, "read_seq_from_file suc [%I64u]\n", seq);
    // The first mark ahead, here rather than in the first snapshot. If it cannot be stored, the first
    // snapshot tries again.
    publish_locked(as_mark(seq + seq_block));
}

uint64_t seq_reserve_block() {
    std::lock_guard<std::mutex> lock(seq_save_mutex);
    return seq_block;
}

void seq_file_reset_for_tests() {
    std::lock_guard<std::mutex> lock(seq_save_mutex);
    seq_loaded = false;
    seq_mark.store(0);
    seq_block = kSeqBlockMin;
    seq_mark_exact = true;
    seq_at_last_save = 0;
}
