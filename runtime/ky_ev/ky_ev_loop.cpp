// The per-thread event loop: a min-heap of timers keyed by (due time, arming order), and the pump that
// fires them. A pump first collects every timer due at its start into a batch, then fires the batch in
// order, so callbacks may arm, close or re-arm timers (their own included) without disturbing it.

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>
#include <unordered_set>
#include <vector>

#include "ky_ev.h"
#include "ky_ev_internal.h"
#include "ky_ev_runtime.h"

namespace ky_ev {
namespace {

// A waiting pump sleeps at most this long, so a thread that pumps in a loop regains control at least
// once a second even when its next timer is hours away.
constexpr uint64_t kMaxWaitMs = 1000;

enum class TimerState {
    kArmed,    // in the heap
    kDue,      // collected into the running pump's batch, not fired yet
    kRunning,  // its callback is running
};

struct Timer {
    ky_timer_t pub;  // first member: callbacks and callers only ever see &pub
    ky_timer_cb cb;
    uint64_t due;       // clock reading at or after which it fires
    uint64_t period;    // 0 for a one-shot timer
    uint64_t seq;       // arming order on its loop; breaks ties between equal due times
    size_t heap_index;  // position in Loop::heap while kArmed
    Timer *batch_next;  // links of the pump's batch while kDue
    Timer *batch_prev;
    TimerState state;
    bool closed;  // closed from inside its own callback: released when the callback returns
};

static_assert(offsetof(Timer, pub) == 0, "a ky_timer_t pointer is the Timer pointer");

Timer *timer_of(ky_timer_t *pub) {
    return reinterpret_cast<Timer *>(pub);
}

bool fires_before(const Timer *a, const Timer *b) {
    return a->due < b->due || (a->due == b->due && a->seq < b->seq);
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// Timers allocated and not yet released, over all loops (ky_ev_live_timers).
std::atomic<size_t> g_live_timers{0};

// The clock every loop reads; null means the real monotonic clock. Written by ky_ev_set_clock on any
// thread, read by every pump and arming.
std::atomic<uint64_t (*)(void)> g_clock{nullptr};

uint64_t real_now_ms() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

uint64_t now_ms() {
    uint64_t (*clock)(void) = g_clock.load(std::memory_order_acquire);
    return clock != nullptr ? clock() : real_now_ms();
}

}  // namespace

// One thread's loop. Only its own thread touches it, so nothing here is locked.
struct Loop {
    // Armed timers, a binary min-heap by fires_before. Its capacity is kept at or above live.size(), so
    // putting a fired repeating timer back never allocates and cannot fail inside a pump.
    std::vector<Timer *> heap;
    // Every timer of this loop that is not released, whatever its state: lets ky_timerplus_close tell its
    // own timers from anything else without touching the pointer, and lets the loop free them all.
    std::unordered_set<ky_timer_t *> live;
    Timer *batch_head = nullptr;  // the running pump's collected timers, in firing order
    Timer *batch_tail = nullptr;
    Timer *running = nullptr;  // timer whose callback is running
    uint64_t next_seq = 0;
    bool nowait = false;            // the next pump must not wait
    bool pumping = false;           // a pump is running on this loop
    bool detach_requested = false;  // released from inside a callback: the pump frees it when done

    Loop() = default;
    Loop(const Loop &) = delete;
    Loop &operator=(const Loop &) = delete;
    ~Loop() {
        for (ky_timer_t *pub : live) {
            delete timer_of(pub);
            g_live_timers.fetch_sub(1, std::memory_order_relaxed);
        }
    }

    void heap_set(size_t i, Timer *t) {
        heap[i] = t;
        t->heap_index = i;
    }

    void sift_up(size_t i) {
        Timer *t = heap[i];
        while (i > 0) {
            const size_t parent = (i - 1) / 2;
            if (!fires_before(t, heap[parent])) break;
            heap_set(i, heap[parent]);
            i = parent;
        }
        heap_set(i, t);
    }

    void sift_down(size_t i) {
        Timer *t = heap[i];
        const size_t n = heap.size();
        for (;;) {
            size_t child = 2 * i + 1;
            if (child >= n) break;
            if (child + 1 < n && fires_before(heap[child + 1], heap[child])) ++child;
            if (!fires_before(heap[child], t)) break;
            heap_set(i, heap[child]);
            i = child;
        }
        heap_set(i, t);
    }

    void heap_push(Timer *t) {
        t->state = TimerState::kArmed;
        heap.push_back(t);  // within capacity, see `heap`
        sift_up(heap.size() - 1);
    }

    void heap_remove(Timer *t) {
        const size_t i = t->heap_index;
        Timer *last = heap.back();
        heap.pop_back();
        if (last == t) return;
        heap_set(i, last);
        sift_down(i);
        sift_up(last->heap_index);
    }

    void batch_append(Timer *t) {
        t->state = TimerState::kDue;
        t->batch_next = nullptr;
        t->batch_prev = batch_tail;
        if (batch_tail != nullptr) {
            batch_tail->batch_next = t;
        } else {
            batch_head = t;
        }
        batch_tail = t;
    }

    void batch_unlink(Timer *t) {
        if (t->batch_prev != nullptr) {
            t->batch_prev->batch_next = t->batch_next;
        } else {
            batch_head = t->batch_next;
        }
        if (t->batch_next != nullptr) {
            t->batch_next->batch_prev = t->batch_prev;
        } else {
            batch_tail = t->batch_prev;
        }
        t->batch_next = t->batch_prev = nullptr;
    }

    void release(Timer *t) {
        live.erase(&t->pub);
        delete t;
        g_live_timers.fetch_sub(1, std::memory_order_relaxed);
    }

    ky_timer_t *arm(uint64_t first_ms, uint64_t period_ms, ky_timer_cb cb, void *data) {
        Timer *t = new (std::nothrow) Timer{};
        if (t == nullptr) return nullptr;
        try {
            heap.reserve(live.size() + 1);
            live.insert(&t->pub);
        } catch (const std::bad_alloc &) {
            delete t;
            return nullptr;
        }
        g_live_timers.fetch_add(1, std::memory_order_relaxed);
        t->pub.data = data;
        t->cb = cb;
        t->period = period_ms;
        t->due = saturating_add(now_ms(), first_ms);
        t->seq = next_seq++;
        heap_push(t);
        return &t->pub;
    }

    // After a callback returned: a one-shot or closed timer is released; a repeating one goes back into
    // the heap one period after its due time, or at `now` when it fell further behind than that, so a late
    // timer fires once per pump instead of bursting to catch up.
    void settle_fired(Timer *t, uint64_t now) {
        if (t->closed || t->period == 0) {
            release(t);
            return;
        }
        const uint64_t next = saturating_add(t->due, t->period);
        t->due = next > now ? next : now;
        t->seq = next_seq++;
        heap_push(t);
    }
};

namespace {

// The calling thread's loop. The slot's destructor releases a loop the thread never released itself
// (a thread that ended without ky_ev_detach_loop, or one cancelled inside its function).
struct LoopSlot {
    Loop *loop = nullptr;
    LoopSlot() = default;
    LoopSlot(const LoopSlot &) = delete;
    LoopSlot &operator=(const LoopSlot &) = delete;
    ~LoopSlot() {
        Loop *l = loop;
        loop = nullptr;
        delete l;
    }
};

thread_local LoopSlot t_slot;

// Ends a pump on every way out, including a thread cancelled inside a callback: a timer whose callback
// did not return is released, collected timers that did not fire go back into the heap with their keys
// (so they fire first at the next pump), and a loop detached by a callback is freed.
class PumpScope {
  public:
    explicit PumpScope(Loop &loop) : loop_(loop) { loop_.pumping = true; }
    PumpScope(const PumpScope &) = delete;
    PumpScope &operator=(const PumpScope &) = delete;
    ~PumpScope() {
        if (loop_.detach_requested) {
            delete &loop_;
            return;
        }
        if (loop_.running != nullptr) {
            loop_.release(loop_.running);
            loop_.running = nullptr;
        }
        while (Timer *t = loop_.batch_head) {
            loop_.batch_unlink(t);
            loop_.heap_push(t);
        }
        loop_.pumping = false;
    }

  private:
    Loop &loop_;
};

}  // namespace

Loop *new_loop() noexcept {
    try {
        return new Loop();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void delete_loop(Loop *loop) noexcept {
    delete loop;
}

void adopt_thread_loop(Loop *loop) noexcept {
    t_slot.loop = loop;
}

}  // namespace ky_ev

using ky_ev::Loop;
using ky_ev::Timer;
using ky_ev::TimerState;

extern "C" KY_EV_API ky_timer_t *ky_timer_start(uint64_t delay_ms, ky_timer_cb cb, void *data) {
    Loop *loop = ky_ev::t_slot.loop;
    if (loop == nullptr || cb == nullptr) return nullptr;
    return loop->arm(delay_ms, 0, cb, data);
}

extern "C" KY_EV_API ky_timer_t *ky_timerplus_start(uint64_t first_ms, uint64_t period_ms, ky_timer_cb cb,
                                                    void *data) {
    Loop *loop = ky_ev::t_slot.loop;
    if (loop == nullptr || cb == nullptr || period_ms == 0) return nullptr;
    return loop->arm(first_ms, period_ms, cb, data);
}

// Only timers of the calling thread's loop can be closed; anything else (null, a released timer, another
// thread's timer) is -1 and left alone. A one-shot timer may be cancelled the same way.
extern "C" KY_EV_API int ky_timerplus_close(ky_timer_t *timer) {
    Loop *loop = ky_ev::t_slot.loop;
    if (timer == nullptr || loop == nullptr || loop->live.count(timer) == 0) return -1;
    Timer *t = ky_ev::timer_of(timer);
    switch (t->state) {
        case TimerState::kArmed:
            loop->heap_remove(t);
            loop->release(t);
            return 0;
        case TimerState::kDue:
            loop->batch_unlink(t);
            loop->release(t);
            return 0;
        case TimerState::kRunning:
            if (t->closed) return -1;
            t->closed = true;
            return 0;
    }
    return -1;
}

extern "C" KY_EV_API int ky_ev_loop_nowait(int nowait) {
    Loop *loop = ky_ev::t_slot.loop;
    if (loop == nullptr) return -1;
    loop->nowait = nowait != 0;
    return 0;
}

// The wait is a cancellation point, and a thread may also be cancelled inside a callback: the pump then
// unwinds (PumpScope leaves the loop consistent) and the loop goes with the thread's storage.
extern "C" KY_EV_API int ky_event_loop_once(void) {
    Loop *loop = ky_ev::t_slot.loop;
    if (loop == nullptr || loop->pumping) return -1;
    const bool nowait = loop->nowait;
    loop->nowait = false;

    uint64_t now = ky_ev::now_ms();
    if (!nowait && ky_ev::g_clock.load(std::memory_order_acquire) == nullptr) {
        uint64_t wait = ky_ev::kMaxWaitMs;
        if (!loop->heap.empty()) {
            const uint64_t due = loop->heap.front()->due;
            const uint64_t until_due = due > now ? due - now : 0;
            if (until_due < wait) wait = until_due;
        }
        if (wait > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
            now = ky_ev::now_ms();
        }
    }

    ky_ev::PumpScope scope(*loop);
    while (!loop->heap.empty() && loop->heap.front()->due <= now) {
        Timer *t = loop->heap.front();
        loop->heap_remove(t);
        loop->batch_append(t);
    }

    int ran = 0;
    while (Timer *t = loop->batch_head) {
        loop->batch_unlink(t);
        t->state = TimerState::kRunning;
        loop->running = t;
        t->cb(&t->pub);
        loop->running = nullptr;
        ++ran;
        if (loop->detach_requested) break;  // t goes with the loop
        loop->settle_fired(t, now);
    }
    return ran;
}

extern "C" KY_EV_API void ky_ev_set_clock(uint64_t (*now_ms)(void)) {
    ky_ev::g_clock.store(now_ms, std::memory_order_release);
}

extern "C" KY_EV_API int ky_ev_attach_loop(void) {
    if (ky_ev::t_slot.loop != nullptr) return -1;
    Loop *loop = ky_ev::new_loop();
    if (loop == nullptr) return -1;
    ky_ev::t_slot.loop = loop;
    return 0;
}

extern "C" KY_EV_API void ky_ev_detach_loop(void) {
    Loop *loop = ky_ev::t_slot.loop;
    if (loop == nullptr) return;
    ky_ev::t_slot.loop = nullptr;
    if (loop->pumping) {
        loop->detach_requested = true;
        return;
    }
    delete loop;
}

extern "C" KY_EV_API size_t ky_ev_live_timers(void) {
    return ky_ev::g_live_timers.load(std::memory_order_relaxed);
}
