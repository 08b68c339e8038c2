// The thread that stores the sequence file's next mark in the background: a snapshot that finds half of
// the block used asks it and goes on, so that snapshots meet the disk only when numbers go out faster than
// marks can be stored. Asking is on the snapshot's path, so it takes no lock and, while numbers go out
// fast, no system call either: after each store the thread watches for the next request for a second,
// looking every few milliseconds, and a snapshot that asks meanwhile only raises a flag. A thread that has
// gone back to sleep is woken by an event, the one system call a snapshot can make here; woken, the thread
// waits for its turn instead of taking the processor of the snapshot that woke it.

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "ky_ev.h"
#include "os.h"
#include "seq_file.h"
#include "seq_file_internal.h"
#include "test_hooks.h"

namespace {

// Shared with the snapshots that ask, so atomics. wanted: a store ahead is asked for (set by snapshots,
// taken by the thread before it stores, so that a request made during a store brings one more round).
// watching: the thread looks for requests by itself, so none needs to wake it; cleared before it sleeps
// and tested by the asker after its request, in the opposite order to the thread's test of wanted (all
// sequentially consistent), so that one of the two sees the other and no request is left unseen. wake:
// set by the snapshot whose request found none pending and the thread not watching. up: the thread
// serves requests (snapshots ask it rather than store). stop: tests only.
std::atomic<bool> wanted{false};
std::atomic<bool> watching{false};
std::atomic<os_event *> wake{nullptr};
std::atomic<bool> up{false};
std::atomic<bool> stop{false};

// For starting the thread once and for waiting until it is idle, never on the snapshots' path: started
// (once per process; the thread never ends in the plug-in) and busy (a request is being served), guarded
// by mu. Made once and never destroyed: the thread reaches it until the process ends, and destroying a
// condition that a thread waits on blocks the process's exit for ever.
struct store_thread_control {
    std::mutex mu;
    std::condition_variable idle;
    bool started = false;
    bool busy = false;
};
store_thread_control &control = *new store_thread_control;

// How long the thread watches after a request, and how often it looks: a second of 5 ms looks. Half a
// block (512 numbers at the least) lasts longer than a look unless numbers go out at 100,000 a second,
// and then the block grows.
constexpr uint32_t kWatchLookMs = 5;
constexpr int kWatchLooks = 200;

void set_busy(bool busy) {
    {
        std::lock_guard<std::mutex> lock(control.mu);
        control.busy = busy;
    }
    if (!busy) control.idle.notify_all();
}

unsigned seq_store_thread(void *arg) {
    auto *ctx = static_cast<host_state_ctx *>(arg);
    os_event *const event = wake.load(std::memory_order_acquire);
    // Woken by a snapshot, the thread would otherwise often run at once on the snapshot's processor and
    // hold the snapshot until the store blocks on the disk. If the system refuses, it runs as it was.
    os_thread_no_wake_preemption();
    up.store(true, std::memory_order_release);
    int quiet_looks = kWatchLooks;
    for (;;) {
        if (quiet_looks < kWatchLooks) {
            os_event_wait(event, kWatchLookMs);
        } else {
            watching.store(false, std::memory_order_seq_cst);
            if (!wanted.load(std::memory_order_seq_cst)) os_event_wait(event, OS_EVENT_FOREVER);
        }
        if (stop.load(std::memory_order_acquire)) break;
        if (!wanted.load(std::memory_order_acquire)) {
            quiet_looks++;
            continue;
        }
        watching.store(true, std::memory_order_seq_cst);
        quiet_looks = 0;
        set_busy(true);
        while (wanted.exchange(false, std::memory_order_acq_rel)) seq_serve_store_request(ctx);
        set_busy(false);
    }
    up.store(false, std::memory_order_release);
    set_busy(false);
    return 0;
}

}  // namespace

bool seq_store_thread_ask() {
    if (!up.load(std::memory_order_acquire)) return false;
    if (wanted.load(std::memory_order_relaxed) || wanted.exchange(true, std::memory_order_seq_cst))
        return true;
    if (!watching.load(std::memory_order_seq_cst)) os_event_set(wake.load(std::memory_order_relaxed));
    return true;
}

int start_seq_store_thread() {
    {
        std::lock_guard<std::mutex> lock(control.mu);
        if (control.started) return 0;
        control.started = true;
    }
    if (wake.load(std::memory_order_acquire) == nullptr)
        wake.store(os_event_create(), std::memory_order_release);
    int r = -1;
    if (wake.load(std::memory_order_acquire) != nullptr) {
        void *handle = nullptr;
        uint32_t id = 0;
        r = ky_ev_create_isolated_thread(&handle, nullptr, 0, seq_store_thread, &g_host_state_ctx, 0, &id);
        if (handle != nullptr) os_thread_close(handle);
    }
    if (r != 0) {
        WYR_LOG(LOG_ERR, "sequence store thread not started, ret: %d; snapshots store marks themselves\n", r);
        std::lock_guard<std::mutex> lock(control.mu);
        control.started = false;
        return -1;
    }
    return 0;
}

bool seq_store_thread_running() {
    return up.load(std::memory_order_acquire);
}

void seq_store_thread_wait_idle() {
    std::unique_lock<std::mutex> lock(control.mu);
    control.idle.wait(lock, [] { return !up.load() || (!control.busy && !wanted.load()); });
}

void seq_store_thread_reset_for_tests() {
    if (up.load()) {
        stop.store(true);
        os_event_set(wake.load());
        std::unique_lock<std::mutex> lock(control.mu);
        control.idle.wait(lock, [] { return !up.load(); });
    }
    std::lock_guard<std::mutex> lock(control.mu);
    stop.store(false);
    control.started = false;
    control.busy = false;
    wanted.store(false);
    watching.store(false);
}
