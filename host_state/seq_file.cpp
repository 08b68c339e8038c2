// The sequence number file "@/../var/data/seq_temp.log" and the numbering it guards. Every store replaces
// the file atomically and is serialised; the start-up load falls back to 1 and removes a file it cannot
// read. While stores work, the file always holds a mark at or above the next number a restart may hand
// out: before a number at or past the mark goes out, a mark a block further on is stored, so a process
// killed at any moment restarts above every number it handed out. The next mark is stored by a thread of
// its own once half of the block is used, so snapshots rarely meet the mark; one that does waits for the
// store under way, or makes it.
//
// A store that fails never holds a number back: numbers go on in memory (the fetch-and-add never gives
// one twice within the run), and are covered again by the first store that works, which stores a mark
// above everything handed out meanwhile. Until then a crash may repeat them. Failed stores are logged on
// the first one and then at most once a minute with their count, retried at most once a second, and
// shown in the status answer (seq_store_failing).
//
// Numbers run 1, 2, ... 2^64-2, then 1 again: 0 and the all-ones value are never handed out, never stored.
// Comparisons are made in that circle (a comes before b when b - a, as a signed 64-bit value, is
// positive), which holds while the live numbers lie within 2^63 of each other: they move by one per
// snapshot, so they always do.

#include "seq_file.h"

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ky_ev.h"
#include "os.h"
#include "test_hooks.h"
#include "time_forms.h"

static_assert(sizeof(unsigned long long) == sizeof(uint64_t), "strtoull converts all 64 bits");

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
// Stores fail: numbers past the mark go out without one. Written under seq_save_mutex.
std::atomic<bool> seq_failing{false};
// Epoch seconds of the last failed store: a snapshot asks for a retry at most once a second.
std::atomic<int64_t> seq_failed_at{0};

// Guarded by seq_save_mutex, which every store holds from its first check to its last write, so that
// stores from the worker, IPC threads, snapshots and the store thread never interleave, and which makes
// the file and seq_mark change together. seq_loaded: set once the start-up load has run; saves and
// numbers before it are held back, since the number in memory is not the stored one yet. seq_block: how
// far ahead the next mark goes. seq_mark_exact: the mark is the exact next number (after the load or the
// stop's save), so a number reaching it says nothing about the rate. seq_at_last_save: the number the
// previous minute's save was given, to tell a quiet minute.
alignas(64) std::mutex seq_save_mutex;
bool seq_loaded = false;
uint64_t seq_block = kSeqBlockMin;
bool seq_mark_exact = true;
uint64_t seq_at_last_save = 0;

// The stretch of failed stores, for the log and the status answer. Guarded by seq_status_mutex (never
// held across a store, so a status request does not wait for the disk).
std::mutex seq_status_mutex;
char fail_since[TIME_TEXT_SIZE] = {0};  // empty while stores work
uint32_t fail_count = 0;                // failed stores in this stretch
uint32_t fail_unlogged = 0;             // of them, those since the last line
int64_t fail_logged_at = 0;             // epoch seconds of the last line
constexpr int64_t kFailLogPeriodSeconds = 60;

// The store thread. seq_store_wanted: a store ahead is asked for (set by snapshots, cleared by the
// thread before it stores). The rest is guarded by store_thread_mutex: store_thread_started (once per
// process; the thread never ends in the plug-in), store_thread_up (it waits for requests: snapshots ask it
// rather than storing), store_thread_busy (a request is being served), store_thread_stop (tests only).
// The lock and the two conditions are made once and never destroyed: the thread waits on them until the
// process ends, and destroying a condition that a thread waits on blocks the process's exit for ever.
std::atomic<bool> seq_store_wanted{false};
std::atomic<bool> store_thread_up{false};
std::mutex &store_thread_mutex = *new std::mutex;
std::condition_variable &store_thread_wake = *new std::condition_variable;
std::condition_variable &store_thread_idle = *new std::condition_variable;
bool store_thread_started = false;
bool store_thread_busy = false;
bool store_thread_stop = false;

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

// A store failed: the first of a stretch is logged at once, later ones at most once a minute, with their
// count. The caller holds seq_save_mutex.
void note_store_failed(const char *step_line, const char *path) {
    const int64_t now = os_time_seconds();
    seq_failed_at.store(now, std::memory_order_relaxed);
    seq_failing.store(true, std::memory_order_seq_cst);
    std::lock_guard<std::mutex> lock(seq_status_mutex);
    const bool first = fail_since[0] == '\0';
    if (first) {
        uint64_t ms = 0;
        if (get_cur_timestamp(fail_since, &ms) != 0 || fail_since[0] == '\0')
            str_snprintf(fail_since, sizeof fail_since, "%s", "?");
        fail_count = 0;
        fail_unlogged = 0;
    }
    fail_count++;
    fail_unlogged++;
    if (!first && now - fail_logged_at < kFailLogPeriodSeconds) return;
    WYR_LOG(LOG_ERR, step_line, path);
    WYR_LOG(LOG_ERR,
            "sequence store failing since %s: %I32u failed stores since the last line; numbers go on in "
            "memory, and a crash may repeat them until a store works\n",
            fail_since, fail_unlogged);
    fail_unlogged = 0;
    fail_logged_at = now;
}

// A store worked: ends a stretch of failures. The caller holds seq_save_mutex.
void note_store_worked(uint64_t value) {
    if (!seq_failing.load(std::memory_order_relaxed)) return;
    seq_failing.store(false, std::memory_order_seq_cst);
    std::lock_guard<std::mutex> lock(seq_status_mutex);
    WYR_LOG(LOG_INFO, "sequence store works again (failing since %s, %I32u failed stores); stored %I64u\n",
            fail_since, fail_count, value);
    fail_since[0] = '\0';
    fail_count = 0;
    fail_unlogged = 0;
}

// Writes value into the file in one atomic replace; a failure is reported as note_store_failed says.
// The caller holds seq_save_mutex. 0 stored; -1 not, the file as it was.
int store_locked(uint64_t value) {
    char path[kPathSize];
    expand_path(path);
    char text[kSeqTextSize];
    memset(text, 0, sizeof text);
    str_snprintf(text, sizeof text, "%I64u", value);
    // The new content goes beside the file and replaces it in one step, so a crash or a failed write
    // leaves the old number, never a damaged or empty file.
    const int r = os_file_replace(path, text, strlen(text));
    if (r == -5) {
        // Only the folder's sync after the replace failed: the file holds the new number (a crash may
        // still bring back the old one, which covers less; nothing better can be had of this folder).
        WYR_LOG(LOG_ERR, "sync folder of file[%s] failed; %I64u is stored, but may not survive a crash\n",
                path, value);
    } else if (r != 0) {
        note_store_failed(r == -1 ? "open file[%s] failed.\n" : "fwrite file[%s] failed.\n", path);
        return -1;
    }
    note_store_worked(value);
    return 0;
}

// Stores mark and publishes it with its refill point half a block below. The caller holds
// seq_save_mutex.
int publish_locked(uint64_t mark) {
    if (store_locked(mark) != 0) {
        // Numbers past the stored mark now go out without one: every snapshot past it takes the slow
        // path, which asks for a retry.
        seq_refill_at.store(seq_mark.load(std::memory_order_relaxed), std::memory_order_seq_cst);
        return -1;
    }
    seq_mark.store(mark, std::memory_order_seq_cst);
    seq_refill_at.store(mark - seq_block / 2, std::memory_order_seq_cst);
    seq_mark_exact = false;
    WYR_LOG(LOG_DEBUG, "seq_id reserved up to %I64u\n", mark);
    return 0;
}

// A mark a block past every number taken so far (those of threads waiting for this store included).
// grow: the block ran out faster than the minute's save tops it up. The caller holds seq_save_mutex.
int store_ahead_locked(host_state_ctx *ctx, bool grow) {
    if (grow && !seq_mark_exact && seq_block < kSeqBlockMax) seq_block *= 2;
    return publish_locked(as_mark(seq_id_load(ctx) + seq_block));
}

// A retry while stores fail is due once a second.
bool retry_due() {
    return os_time_seconds() != seq_failed_at.load(std::memory_order_relaxed);
}

// Asks the store thread for a store ahead; false when there is none to ask.
bool ask_store_thread() {
    if (!store_thread_up.load(std::memory_order_acquire)) return false;
    if (seq_store_wanted.load(std::memory_order_relaxed) || seq_store_wanted.exchange(true)) return true;
    // Under the thread's lock, so that the wake-up cannot fall between its test and its wait.
    { std::lock_guard<std::mutex> lock(store_thread_mutex); }
    store_thread_wake.notify_one();
    return true;
}

// One request of the store thread: a mark ahead unless another store has already moved the refill
// point past the numbers taken (a snapshot at the mark stored it, or the minute's save did).
void serve_store_request(host_state_ctx *ctx) {
    std::lock_guard<std::mutex> lock(seq_save_mutex);
    if (!seq_loaded) return;
    const uint64_t taken = seq_id_load(ctx);
    if (!seq_failing.load(std::memory_order_relaxed) &&
        seq_before(taken, seq_refill_at.load(std::memory_order_relaxed)))
        return;
    store_ahead_locked(ctx, !seq_failing.load(std::memory_order_relaxed));
}

unsigned seq_store_thread(void *arg) {
    auto *ctx = static_cast<host_state_ctx *>(arg);
    std::unique_lock<std::mutex> lock(store_thread_mutex);
    store_thread_up.store(true, std::memory_order_release);
    for (;;) {
        store_thread_wake.wait(
            lock, [] { return store_thread_stop || seq_store_wanted.load(std::memory_order_relaxed); });
        if (store_thread_stop) break;
        store_thread_busy = true;
        lock.unlock();
        // Cleared before the store, so that a request made during it brings one more round.
        seq_store_wanted.store(false);
        serve_store_request(ctx);
        lock.lock();
        store_thread_busy = false;
        store_thread_idle.notify_all();
    }
    store_thread_up.store(false, std::memory_order_release);
    store_thread_busy = false;
    store_thread_idle.notify_all();
    return 0;
}

}  // namespace

// A number at or past the refill point. Before the stored mark it goes out at once, and the store thread
// is asked for the next mark. At or past the mark it waits for the store under way (or makes one), unless
// stores fail: then it goes out uncovered and asks for a retry once a second, waiting only while the
// stop's save runs (see backup_seq_at_stop).
int take_seq_id_slow(host_state_ctx *ctx, uint64_t n) {
    if (seq_before(n, seq_mark.load(std::memory_order_seq_cst))) {
        ask_store_thread();
        return 0;
    }
    if (seq_failing.load(std::memory_order_seq_cst) && !seq_stop_saving.load(std::memory_order_seq_cst)) {
        if (!retry_due() || ask_store_thread()) return 0;
    }
    std::lock_guard<std::mutex> lock(seq_save_mutex);
    if (!seq_loaded) {
        WYR_LOG(LOG_ERR, "seq_id %I64u not handed out: the stored sequence number is not loaded yet\n", n);
        return -1;
    }
    if (seq_before(n, seq_mark.load(std::memory_order_relaxed))) return 0;
    if (seq_failing.load(std::memory_order_relaxed) && !retry_due()) return 0;
    // A block ran out before the minute's save or the store thread topped it up.
    store_ahead_locked(ctx, true);
    // Stored or not, the number goes out: a failed store is logged, and the next one covers it.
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
    // Past every number taken so far too: while stores failed, numbers went out past the stored mark.
    const uint64_t taken = seq_id_load(&g_host_state_ctx);
    uint64_t ahead = as_mark((seq_before(seq, taken) ? taken : seq) + seq_block);
    if (seq_before(ahead, mark)) ahead = mark;
    return publish_locked(ahead);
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
    if (!seq_loaded) {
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
    if (store_locked(next) != 0) {
        // The file still holds the old mark, which covers everything that went out.
        seq_mark.store(mark, std::memory_order_seq_cst);
        seq_refill_at.store(seq_failing.load() ? mark : refill, std::memory_order_seq_cst);
        r = -1;
    } else {
        seq_refill_at.store(next, std::memory_order_seq_cst);
        seq_mark.store(next, std::memory_order_seq_cst);
        seq_mark_exact = true;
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
    seq_refill_at.store(seq, std::memory_order_seq_cst);
    seq_mark_exact = true;
    seq_block = kSeqBlockMin;
    seq_at_last_save = seq;
    seq_loaded = true;
    WYR_LOG(LOG_INFO, "read_seq_from_file suc [%I64u]\n", seq);
    // The first mark ahead, here rather than in the first snapshot. If it cannot be stored, the first
    // snapshot tries again.
    publish_locked(as_mark(seq + seq_block));
}

int start_seq_store_thread() {
    {
        std::lock_guard<std::mutex> lock(store_thread_mutex);
        if (store_thread_started) return 0;
        store_thread_started = true;
    }
    void *handle = nullptr;
    uint32_t id = 0;
    const int r =
        ky_ev_create_isolated_thread(&handle, nullptr, 0, seq_store_thread, &g_host_state_ctx, 0, &id);
    if (handle != nullptr) os_thread_close(handle);
    if (r != 0) {
        WYR_LOG(LOG_ERR, "sequence store thread not started, ret: %d; snapshots store marks themselves\n", r);
        std::lock_guard<std::mutex> lock(store_thread_mutex);
        store_thread_started = false;
        return -1;
    }
    return 0;
}

bool seq_store_failing(char *since, size_t since_size, uint32_t *failures) {
    std::lock_guard<std::mutex> lock(seq_status_mutex);
    if (fail_since[0] == '\0') return false;
    if (since != nullptr && since_size > 0) str_snprintf(since, since_size, "%s", fail_since);
    if (failures != nullptr) *failures = fail_count;
    return true;
}

uint64_t seq_reserve_block() {
    std::lock_guard<std::mutex> lock(seq_save_mutex);
    return seq_block;
}

bool seq_store_thread_running() {
    return store_thread_up.load(std::memory_order_acquire);
}

void seq_store_thread_wait_idle() {
    std::unique_lock<std::mutex> lock(store_thread_mutex);
    store_thread_idle.wait(
        lock, [] { return !store_thread_up.load() || (!store_thread_busy && !seq_store_wanted.load()); });
}

void seq_file_reset_for_tests() {
    {
        // A store thread of an earlier test ends; the next start makes a new one.
        std::unique_lock<std::mutex> lock(store_thread_mutex);
        store_thread_stop = true;
        store_thread_wake.notify_all();
        store_thread_idle.wait(lock, [] { return !store_thread_up.load(); });
        store_thread_stop = false;
        store_thread_started = false;
        store_thread_busy = false;
        seq_store_wanted.store(false);
    }
    std::lock_guard<std::mutex> lock(seq_save_mutex);
    seq_loaded = false;
    seq_mark.store(0);
    seq_refill_at.store(0);
    seq_stop_saving.store(false);
    seq_failing.store(false);
    seq_failed_at.store(0);
    seq_block = kSeqBlockMin;
    seq_mark_exact = true;
    seq_at_last_save = 0;
    std::lock_guard<std::mutex> status(seq_status_mutex);
    fail_since[0] = '\0';
    fail_count = 0;
    fail_unlogged = 0;
    fail_logged_at = 0;
}
