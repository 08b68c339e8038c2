// The thread that stores the sequence file's next mark in the background: a snapshot that finds half of
// the block used asks it and goes on, so that snapshots meet the disk only when numbers go out faster than
// marks can be stored. Asking is on the snapshot's path, so it costs an exchange and, only when the thread
// sleeps, one wake-up; the thread, once woken, waits for its turn instead of taking the processor of the
// thread that woke it.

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
// cleared by the thread before it stores, so that a request made during a store brings one more round).
// asleep: the thread waits for a request, or is about to; set and tested in the opposite order to the
// asker's wanted and asleep (all sequentially consistent), so that at least one of the two sees the other
// and a request never waits for a later one. up: the thread serves requests.
std::atomic<bool> wanted{false};
std::atomic<bool> asleep{false};
std::atomic<bool> up{false};

// The thread's own, guarded by mu, which the thread holds only while it tests what to do next, never
// across a store: started (once per process; the thread never ends in the plug-in), busy (a request is
// being served), stop (tests only). Made once and never destroyed: the thread waits on it until the
// process ends, and destroying a condition that a thread waits on blocks the process's exit for ever.
struct store_thread_control {
    std::mutex mu;
    std::condition_variable wake;
    std::condition_variable idle;
    bool started = false;
    bool busy = false;
    bool stop = false;
};
store_thread_control &control = *new store_thread_control;

unsigned seq_store_thread(void *arg) {
    auto *ctx = static_cast<host_state_ctx *>(arg);
    // Woken by a snapshot, the thread would otherwise often run at once on the snapshot's processor and
    // hold the snapshot until the store blocks on the disk. If the system refuses, it runs as it was.
    os_thread_no_wake_preemption();
    store_thread_control &c = control;
    std::unique_lock<std::mutex> lock(c.mu);
    up.store(true, std::memory_order_release);
    for (;;) {
        asleep.store(true, std::memory_order_seq_cst);
        while (!c.stop && !wanted.load(std::memory_order_seq_cst)) c.wake.wait(lock);
        asleep.store(false, std::memory_order_relaxed);
        if (c.stop) break;
        c.busy = true;
        lock.unlock();
        wanted.store(false, std::memory_order_seq_cst);
        seq_serve_store_request(ctx);
        lock.lock();
        c.busy = false;
        c.idle.notify_all();
    }
    up.store(false, std::memory_order_release);
    c.busy = false;
    c.idle.notify_all();
    return 0;
}

}  // namespace

bool seq_store_thread_ask() {
    if (!up.load(std::memory_order_acquire)) return false;
    if (wanted.load(std::memory_order_relaxed) || wanted.exchange(true, std::memory_order_seq_cst))
        return true;
    if (asleep.load(std::memory_order_seq_cst)) {
        // Through the thread's lock, so that the wake-up cannot fall between its test and its wait. The
        // notification itself is made without the lock, so the woken thread does not wait for it.
        { std::lock_guard<std::mutex> lock(control.mu); }
        control.wake.notify_one();
    }
    return true;
}

int start_seq_store_thread() {
    {
        std::lock_guard<std::mutex> lock(control.mu);
        if (control.started) return 0;
        control.started = true;
    }
    void *handle = nullptr;
    uint32_t id = 0;
    const int r =
        ky_ev_create_isolated_thread(&handle, nullptr, 0, seq_store_thread, &g_host_state_ctx, 0, &id);
    if (handle != nullptr) os_thread_close(handle);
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
    std::unique_lock<std::mutex> lock(control.mu);
    control.stop = true;
    control.wake.notify_all();
    control.idle.wait(lock, [] { return !up.load(); });
    control.stop = false;
    control.started = false;
    control.busy = false;
    wanted.store(false);
    asleep.store(false);
}
