// The record of a stretch of failed stores of the sequence file: what the log says of it (the failed step,
// and the stretch's line on its first failure and then at most once a minute with the count), what the
// status answer shows (since when, how many), and the pace of retries (at most one a second).

#include <atomic>
#include <cstring>
#include <mutex>

#include "os.h"
#include "seq_file.h"
#include "seq_file_internal.h"
#include "test_hooks.h"
#include "time_forms.h"
#include "wyrbase.h"

namespace {

// Written by the holders of the save lock (seq_file.cpp), read without it on the snapshots' slow path.
// failing: stores fail, so numbers past the stored mark go out without one. failed_at: epoch seconds of
// the last failed store.
std::atomic<bool> failing{false};
std::atomic<int64_t> failed_at{0};

// The stretch, for the log and the status answer. Guarded by status_mutex, which is never held across a
// store, so that a status request never waits for the disk.
struct stretch_record {
    char since[TIME_TEXT_SIZE];  // the UTC time text of the first failure; empty while stores work
    uint32_t count;              // failed stores in this stretch
    uint32_t unlogged;           // of them, those since the stretch's last line
    int64_t logged_at;           // epoch seconds of that line
};
std::mutex status_mutex;
stretch_record stretch = {};

constexpr int64_t kStretchLinePeriodSeconds = 60;

}  // namespace

void seq_note_store_failed(seq_store_caller caller, const char *step_line, const char *path) {
    const int64_t now = os_time_seconds();
    failed_at.store(now, std::memory_order_relaxed);
    failing.store(true, std::memory_order_seq_cst);
    std::lock_guard<std::mutex> lock(status_mutex);
    const bool first = stretch.since[0] == '\0';
    if (first) {
        uint64_t ms = 0;
        if (get_cur_timestamp(stretch.since, &ms) != 0 || stretch.since[0] == '\0')
            str_snprintf(stretch.since, sizeof stretch.since, "%s", "?");
        stretch.count = 0;
        stretch.unlogged = 0;
    }
    stretch.count++;
    stretch.unlogged++;
    const bool stretch_line_due = first || now - stretch.logged_at >= kStretchLinePeriodSeconds;
    if (caller == seq_store_caller::save || stretch_line_due) WYR_LOG(LOG_ERR, step_line, path);
    if (!stretch_line_due) return;
    WYR_LOG(LOG_ERR,
            "sequence store failing since %s: %I32u failed stores since the last line; numbers go on in "
            "memory, and a crash may repeat them until a store works\n",
            stretch.since, stretch.unlogged);
    stretch.unlogged = 0;
    stretch.logged_at = now;
}

void seq_note_store_worked(uint64_t value) {
    if (!failing.load(std::memory_order_relaxed)) return;
    failing.store(false, std::memory_order_seq_cst);
    std::lock_guard<std::mutex> lock(status_mutex);
    WYR_LOG(LOG_INFO, "sequence store works again (failing since %s, %I32u failed stores); stored %I64u\n",
            stretch.since, stretch.count, value);
    stretch = {};
}

bool seq_stores_failing() {
    return failing.load(std::memory_order_seq_cst);
}

bool seq_retry_due() {
    return os_time_seconds() != failed_at.load(std::memory_order_relaxed);
}

bool seq_store_failing(char *since, size_t since_size, uint32_t *failures) {
    std::lock_guard<std::mutex> lock(status_mutex);
    if (stretch.since[0] == '\0') return false;
    if (since != nullptr && since_size > 0) str_snprintf(since, since_size, "%s", stretch.since);
    if (failures != nullptr) *failures = stretch.count;
    return true;
}

void seq_store_status_reset_for_tests() {
    failing.store(false);
    failed_at.store(0);
    std::lock_guard<std::mutex> lock(status_mutex);
    stretch = {};
}
