// Loops and threads: a timer belongs to the loop of the thread that armed it, an isolated thread starts
// with a loop of its own and releases it when its function returns, and a thread without a loop is
// refused everything.

#include <gtest/gtest.h>
#include <stdint.h>

#include <future>
#include <thread>

#include "ky_ev.h"
#include "ky_ev_runtime.h"
#include "manual_clock.h"
#include "thread_join.h"

namespace {

// The tests run loops on several threads and check results on the test thread. Worker threads
// write what they saw into plain structs and variables, which are read only after a join, so these
// need no locks. Where two threads must take turns, promises set the order. The manual clock
// decides when timers are due, and the count of live timers at the end shows whether loops
// released what they held.
struct Firing {
    int count = 0;
    std::thread::id on;
};
void note_firing(ky_timer_t *timer) {
    Firing *firing = static_cast<Firing *>(timer->data);
    ++firing->count;
    firing->on = std::this_thread::get_id();
}

TEST(LoopThreads, TimersFireOnlyOnTheLoopOfTheThreadThatArmedThem) {
    ManualClockScope clock;
    Firing firing;
    std::promise<ky_timer_t *> armed;
    std::promise<void> go;
    std::future<void> go_signal = go.get_future();
    // 99 is not a result the test expects, so a pump that never ran cannot pass for one that did.
    int owner_pump = 99;
    std::thread owner([&] {
        ky_ev_attach_loop();
        // Handing over the pointer also tells the test thread that the timer is armed; the owner
        // then stays out of its loop until go is set.
        armed.set_value(ky_timer_start(10, note_firing, &firing));
        go_signal.wait();
        ky_ev_loop_nowait(1);
        owner_pump = ky_event_loop_once();
        ky_ev_detach_loop();
    });
    // Taken before join(), after which get_id() no longer names the thread.
    const std::thread::id owner_id = owner.get_id();
    ky_timer_t *timer = armed.get_future().get();
    EXPECT_NE(timer, nullptr);

    // Well past the 10 ms delay, so the timer is overdue and only its belonging to another loop
    // can keep it from firing below.
    set_manual_ms(100);
    // With a loop of its own this thread's pump gives 0, nothing fired; without one it would give
    // -1 and prove nothing about the timer.
    EXPECT_EQ(ky_ev_attach_loop(), 0);
    EXPECT_EQ(ky_ev_loop_nowait(1), 0);
    EXPECT_EQ(ky_event_loop_once(), 0) << "another thread's pump must not fire it";
    EXPECT_EQ(ky_timerplus_close(timer), -1) << "nor close it";
    ky_ev_detach_loop();

    // Released only after the foreign pump and close were tried, so the timer was still armed for
    // both.
    go.set_value();
    owner.join();
    EXPECT_EQ(owner_pump, 1);
    EXPECT_EQ(firing.count, 1);
    EXPECT_EQ(firing.on, owner_id);
    EXPECT_EQ(ky_ev_live_timers(), 0u);
}

// What an isolated thread's function saw of its loop.
struct Probe {
    void *arg_seen = nullptr;
    std::thread::id thread;
    bool armed = false;
    int attach_again = 99;
    int pump = 99;
    int fired = 0;
};
// The manual clock is not moved while this timer is armed, so its 3600000 ms cannot pass.
void never_fires(ky_timer_t *) {
    ADD_FAILURE() << "an hour-long timer fired";
}
unsigned probe_loop(void *arg) {
    Probe *probe = static_cast<Probe *>(arg);
    probe->arg_seen = arg;
    probe->thread = std::this_thread::get_id();
    probe->attach_again = ky_ev_attach_loop();
    // Left armed on purpose: the thread's end releases it.
    probe->armed = ky_timer_start(3600000, never_fires, nullptr) != nullptr;
    // Due at once, so the single pump below returns 1: this timer fires and the hour-long one does
    // not.
    ky_timer_start(0, count_firing, &probe->fired);
    ky_ev_loop_nowait(1);
    probe->pump = ky_event_loop_once();
    // Comes back through join_isolated_thread(), which shows that the function's result reaches
    // the joiner.
    return 7;
}

TEST(IsolatedThread, RunsFnOnALoopOfItsOwnAndReleasesItAtTheEnd) {
    ManualClockScope clock;
    struct Start {
        size_t stack_size;
        Probe probe;
        uint32_t id = 0;
    } starts[] = {{0, {}}, {256 * 1024, {}}};
    // Runs once with stack size 0 and once with 262144 bytes; the live-timer check at the end of
    // each round keeps a leftover from the first out of the second.
    for (Start &s : starts) {
        SCOPED_TRACE(s.stack_size);
        void *handle = nullptr;
        ASSERT_EQ(
            ky_ev_create_isolated_thread(&handle, nullptr, s.stack_size, probe_loop, &s.probe, 0, &s.id), 0);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(join_isolated_thread(handle), 7);
        EXPECT_NE(s.id, 0u);
        EXPECT_EQ(s.probe.arg_seen, &s.probe);
        EXPECT_NE(s.probe.thread, std::this_thread::get_id());
        EXPECT_EQ(s.probe.attach_again, -1) << "the thread already has its loop";
        EXPECT_TRUE(s.probe.armed);
        EXPECT_EQ(s.probe.pump, 1);
        EXPECT_EQ(s.probe.fired, 1);
        EXPECT_EQ(ky_ev_live_timers(), 0u) << "fn returned: its loop and armed timers are released";
    }
    EXPECT_NE(starts[0].id, starts[1].id);
}

TEST(IsolatedThread, PlainThreadHasNoLoop) {
    struct Results {
        // Starts as a non-null dummy that is never dereferenced, so the null found later must have
        // come from the refused call.
        ky_timer_t *one_shot = reinterpret_cast<ky_timer_t *>(1);
        ky_timer_t *repeating = reinterpret_cast<ky_timer_t *>(1);
        int nowait = 99;
        int pump = 99;
        int close = 99;
    } r;
    int fired = 0;
    // A new std::thread that never attaches, so the outcome does not depend on what the test
    // thread did with loops before.
    std::thread plain([&] {
        r.one_shot = ky_timer_start(0, count_firing, &fired);
        r.repeating = ky_timerplus_start(0, 10, count_firing, &fired);
        r.nowait = ky_ev_loop_nowait(1);
        r.pump = ky_event_loop_once();
        ky_timer_t stranger{nullptr};
        r.close = ky_timerplus_close(&stranger);
    });
    plain.join();
    EXPECT_EQ(r.one_shot, nullptr);
    EXPECT_EQ(r.repeating, nullptr);
    EXPECT_EQ(r.nowait, -1);
    EXPECT_EQ(r.pump, -1);
    EXPECT_EQ(r.close, -1);
    EXPECT_EQ(fired, 0);
}

unsigned count_call(void *arg) {
    ++*static_cast<int *>(arg);
    return 0;
}

TEST(IsolatedThread, RefusesBadRequestsWithoutStartingAnything) {
    // Only its non-null address matters.
    int security_attributes = 0;
    struct Case {
        const char *name;
        bool null_handle;
        void *security;
        ky_thread_fn fn;
        uint32_t flags;
    };
    // Each row spoils one argument and leaves the others good, so a refusal can be put down to
    // that argument.
    const Case cases[] = {
        {"null handle", true, nullptr, count_call, 0},
        {"security attributes", false, &security_attributes, count_call, 0},
        {"null fn", false, nullptr, nullptr, 0},
        {"creation flags", false, nullptr, count_call, 4},
    };
    int calls = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        void *handle = &calls;  // must come back null
        uint32_t id = 0;
        EXPECT_NE(ky_ev_create_isolated_thread(c.null_handle ? nullptr : &handle, c.security, 0, c.fn, &calls,
                                               c.flags, &id),
                  0);
        // In the null-handle case the variable was not passed at all and still holds &calls.
        if (!c.null_handle) {
            EXPECT_EQ(handle, nullptr);
        }
        EXPECT_EQ(id, 0u);
    }
    // A good request after them runs its fn once; the refused ones never ran theirs.
    void *handle = nullptr;
    // Uses the same counter as the refused requests, so a total of 1 after the join leaves no room
    // for a run of theirs.
    ASSERT_EQ(ky_ev_create_isolated_thread(&handle, nullptr, 0, count_call, &calls, 0, nullptr), 0);
    EXPECT_EQ(join_isolated_thread(handle), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ky_ev_live_timers(), 0u);
}

}  // namespace
