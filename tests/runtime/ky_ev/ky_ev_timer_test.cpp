// Timers and the pump on one thread's loop, with the manual clock: firing order, due times, one-shot and
// repeating lifetimes, and what callbacks may do to the loop while it pumps.

#include <gtest/gtest.h>
#include <stdint.h>

#include <vector>

#include "ky_ev.h"
#include "ky_ev_runtime.h"
#include "manual_clock.h"

namespace {

class ManualClockLoop : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(ky_ev_attach_loop(), 0); }
    void TearDown() override {
        ky_ev_detach_loop();
        EXPECT_EQ(ky_ev_live_timers(), 0u) << "the loop's release must take every timer with it";
    }
    // Moves the clock to `ms` and runs one pump that does not wait.
    static int pump_at(uint64_t ms) {
        set_manual_ms(ms);
        EXPECT_EQ(ky_ev_loop_nowait(1), 0);
        return ky_event_loop_once();
    }

    ManualClockScope clock_;
};

// Appends its id to a shared log when it fires.
struct Mark {
    std::vector<int> *log;
    int id;
};
void record_mark(ky_timer_t *timer) {
    const Mark *mark = static_cast<const Mark *>(timer->data);
    mark->log->push_back(mark->id);
}

TEST_F(ManualClockLoop, FiresDueTimersByDueTimeThenArmingOrder) {
    std::vector<int> log;
    const uint64_t delays[] = {30, 10, 20, 10, 0, 20};
    Mark marks[7];
    for (int i = 0; i < 6; ++i) {
        marks[i] = Mark{&log, i};
        ASSERT_NE(ky_timer_start(delays[i], record_mark, &marks[i]), nullptr);
    }
    marks[6] = Mark{&log, 6};
    ky_timer_t *repeating = ky_timerplus_start(10, 1000, record_mark, &marks[6]);
    ASSERT_NE(repeating, nullptr);

    EXPECT_EQ(pump_at(100), 7);
    EXPECT_EQ(log, (std::vector<int>{4, 1, 3, 6, 2, 5, 0}));
    EXPECT_EQ(ky_timerplus_close(repeating), 0);

    // The due time counts from each arming: armed later with a shorter delay, 8 comes due first.
    log.clear();
    Mark late{&log, 7}, early{&log, 8};
    set_manual_ms(1000);
    ASSERT_NE(ky_timer_start(50, record_mark, &late), nullptr);
    set_manual_ms(1040);
    ASSERT_NE(ky_timer_start(5, record_mark, &early), nullptr);
    EXPECT_EQ(pump_at(1045), 1);  // 8, alone
    EXPECT_EQ(pump_at(1050), 1);  // 7
    EXPECT_EQ(log, (std::vector<int>{8, 7}));
}

TEST_F(ManualClockLoop, FiresOnlyAtTheFirstPumpAtOrAfterItsDueTime) {
    struct Pump {
        uint64_t at;
        int runs;
    };
    struct Case {
        const char *name;
        uint64_t armed_at;
        uint64_t delay;
        std::vector<Pump> pumps;
    };
    // The saturating case stays armed; it comes last and the loop's release takes it.
    const Case cases[] = {
        {"30 s tick", 0, 30000, {{0, 0}, {29999, 0}, {30000, 1}, {30001, 0}, {90000, 0}}},
        {"late pump", 100000, 30000, {{129999, 0}, {145000, 1}, {200000, 0}}},
        {"zero delay", 300000, 0, {{300000, 1}, {300000, 0}}},
        {"one ms", 400000, 1, {{400000, 0}, {400001, 1}}},
        {"delay saturates", 500000, UINT64_MAX, {{UINT64_MAX - 1, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int fired = 0;
        set_manual_ms(c.armed_at);
        ASSERT_NE(ky_timer_start(c.delay, count_firing, &fired), nullptr);
        int expected_total = 0;
        for (const Pump &p : c.pumps) {
            SCOPED_TRACE(p.at);
            EXPECT_EQ(pump_at(p.at), p.runs);
            expected_total += p.runs;
        }
        EXPECT_EQ(fired, expected_total);
    }
    EXPECT_EQ(ky_ev_live_timers(), 1u);
}

// The plug-in's two chains: a 30 s one-shot tick that arms itself again, and a 60 s repeating timer.
struct Chain {
    int fired = 0;
    int off_schedule = 0;  // firings at a time that is not a multiple of the period
    int rearm_failures = 0;
};
void rearming_tick(ky_timer_t *timer) {
    Chain *chain = static_cast<Chain *>(timer->data);
    ++chain->fired;
    if (manual_now() % 30000 != 0) ++chain->off_schedule;
    if (ky_timer_start(30000, rearming_tick, chain) == nullptr) ++chain->rearm_failures;
}
void repeating_minute(ky_timer_t *timer) {
    Chain *chain = static_cast<Chain *>(timer->data);
    ++chain->fired;
    if (manual_now() % 60000 != 0) ++chain->off_schedule;
}

TEST_F(ManualClockLoop, SimulatedDayOfWaitingPumpsRunsBothChains) {
    Chain tick, minute;
    ASSERT_NE(ky_timer_start(30000, rearming_tick, &tick), nullptr);
    ASSERT_NE(ky_timerplus_start(60000, 60000, repeating_minute, &minute), nullptr);
    // Waiting pumps: with the manual clock they must not sleep, or a simulated day would take hours.
    int runs = 0;
    for (uint64_t t = 2000; t <= 86400000; t += 2000) {
        set_manual_ms(t);
        runs += ky_event_loop_once();
    }
    EXPECT_EQ(tick.fired, 2880);
    EXPECT_EQ(minute.fired, 1440);
    EXPECT_EQ(runs, 2880 + 1440);
    EXPECT_EQ(tick.off_schedule + minute.off_schedule + tick.rearm_failures, 0);
    EXPECT_EQ(ky_ev_live_timers(), 2u);
}

struct Seen {
    int calls = 0;
    ky_timer_t *timer = nullptr;
};
void note_seen(ky_timer_t *timer) {
    Seen *seen = static_cast<Seen *>(timer->data);
    ++seen->calls;
    seen->timer = timer;
}

TEST_F(ManualClockLoop, OneShotRunsOnceWithItsDataAndIsReleased) {
    Seen seen;
    ky_timer_t *timer = ky_timer_start(100, note_seen, &seen);
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->data, &seen);
    EXPECT_EQ(ky_ev_live_timers(), 1u);

    EXPECT_EQ(pump_at(100), 1);
    EXPECT_EQ(ky_ev_live_timers(), 0u);
    EXPECT_EQ(pump_at(200), 0);
    EXPECT_EQ(pump_at(1000000), 0);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.timer, timer);
}

// The plug-in's retry pattern: a repeating timer that closes itself at its fourth firing.
struct Retry {
    std::vector<uint64_t> fired_at;
    int close_result = 99;
    int second_close_result = 99;
    size_t live_inside = 0;
};
void retry_firing(ky_timer_t *timer) {
    Retry *retry = static_cast<Retry *>(timer->data);
    retry->fired_at.push_back(manual_now());
    if (retry->fired_at.size() == 4) {
        retry->close_result = ky_timerplus_close(timer);
        retry->second_close_result = ky_timerplus_close(timer);
        retry->live_inside = ky_ev_live_timers();
    }
}

TEST_F(ManualClockLoop, RepeatingFiresEveryPeriodUntilItClosesItself) {
    Retry retry;
    ASSERT_NE(ky_timerplus_start(60000, 60000, retry_firing, &retry), nullptr);
    int runs = 0;
    for (uint64_t t = 1000; t <= 600000; t += 1000) runs += pump_at(t);

    EXPECT_EQ(runs, 4);
    EXPECT_EQ(retry.fired_at, (std::vector<uint64_t>{60000, 120000, 180000, 240000}));
    EXPECT_EQ(retry.close_result, 0);
    EXPECT_EQ(retry.second_close_result, -1);
    EXPECT_EQ(retry.live_inside, 1u) << "closed from its callback, it lives until the callback returns";
    EXPECT_EQ(ky_ev_live_timers(), 0u);
}

TEST_F(ManualClockLoop, LateRepeatingTimerKeepsItsPhaseAndNeverBursts) {
    int fired = 0;
    ky_timer_t *timer = ky_timerplus_start(1000, 1000, count_firing, &fired);
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(pump_at(1500), 1);   // late by half a period: next stays at 2000
    EXPECT_EQ(pump_at(2000), 1);   // next 3000
    EXPECT_EQ(pump_at(10500), 1);  // seven periods behind: one firing, not eight; next is now
    EXPECT_EQ(pump_at(10500), 1);  // once per pump; next 11500
    EXPECT_EQ(pump_at(10500), 0);
    EXPECT_EQ(pump_at(11499), 0);
    EXPECT_EQ(pump_at(11500), 1);
    EXPECT_EQ(fired, 5);
    EXPECT_EQ(ky_timerplus_close(timer), 0);
    EXPECT_EQ(ky_ev_live_timers(), 0u);
    EXPECT_EQ(pump_at(20000), 0);
}

// A one-shot that arms its successor with no delay, like a tick re-arming itself at once.
void rearm_at_once(ky_timer_t *timer) {
    ++*static_cast<int *>(timer->data);
    ky_timer_start(0, rearm_at_once, timer->data);
}

TEST_F(ManualClockLoop, ZeroDelayTimerArmedByACallbackWaitsForTheNextPump) {
    int fired = 0;
    ASSERT_NE(ky_timer_start(0, rearm_at_once, &fired), nullptr);
    EXPECT_EQ(pump_at(0), 1);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(pump_at(0), 1);  // the clock has not moved; the successor is due now
    EXPECT_EQ(fired, 2);
    EXPECT_EQ(pump_at(7), 1);
    EXPECT_EQ(fired, 3);
    EXPECT_EQ(ky_ev_live_timers(), 1u);
}

struct Closer {
    std::vector<int> *log;
    ky_timer_t *victims[2];
    int results[2];
};
void close_victims(ky_timer_t *timer) {
    Closer *closer = static_cast<Closer *>(timer->data);
    closer->log->push_back(-1);
    for (int i = 0; i < 2; ++i) closer->results[i] = ky_timerplus_close(closer->victims[i]);
}

TEST_F(ManualClockLoop, CallbackClosesTimersAlreadyCollectedOrStillArmed) {
    std::vector<int> log;
    Closer closer{&log, {nullptr, nullptr}, {99, 99}};
    Mark collected{&log, 1}, armed{&log, 2}, bystander{&log, 3};
    ASSERT_NE(ky_timer_start(10, close_victims, &closer), nullptr);
    closer.victims[0] = ky_timer_start(10, record_mark, &collected);  // due in the same pump, after it
    closer.victims[1] = ky_timerplus_start(1000, 1000, record_mark, &armed);
    ASSERT_NE(ky_timer_start(10, record_mark, &bystander), nullptr);
    ASSERT_NE(closer.victims[0], nullptr);
    ASSERT_NE(closer.victims[1], nullptr);

    EXPECT_EQ(pump_at(10), 2);
    EXPECT_EQ(log, (std::vector<int>{-1, 3}));
    EXPECT_EQ(closer.results[0], 0);
    EXPECT_EQ(closer.results[1], 0);
    EXPECT_EQ(ky_ev_live_timers(), 0u);
    EXPECT_EQ(pump_at(5000), 0);
}

TEST_F(ManualClockLoop, CloseTakesOnlyLiveTimersOfThisLoop) {
    EXPECT_EQ(ky_timerplus_close(nullptr), -1);
    ky_timer_t stranger{nullptr};
    EXPECT_EQ(ky_timerplus_close(&stranger), -1);

    int fired = 0;
    ky_timer_t *repeating = ky_timerplus_start(10, 10, count_firing, &fired);
    ASSERT_NE(repeating, nullptr);
    EXPECT_EQ(ky_timerplus_close(repeating), 0);
    EXPECT_EQ(ky_timerplus_close(repeating), -1);  // already released: refused, not touched

    ky_timer_t *cancelled = ky_timer_start(10, count_firing, &fired);
    ASSERT_NE(cancelled, nullptr);
    EXPECT_EQ(ky_timerplus_close(cancelled), 0);  // a one-shot can be cancelled before it fires

    ky_timer_t *spent = ky_timer_start(10, count_firing, &fired);
    ASSERT_NE(spent, nullptr);
    EXPECT_EQ(pump_at(100), 1);
    EXPECT_EQ(ky_timerplus_close(spent), -1);  // released after its firing
    EXPECT_EQ(fired, 1);
}

TEST_F(ManualClockLoop, RefusesNullCallbackZeroPeriodAndASecondLoop) {
    int fired = 0;
    EXPECT_EQ(ky_timer_start(10, nullptr, &fired), nullptr);
    EXPECT_EQ(ky_timerplus_start(10, 10, nullptr, &fired), nullptr);
    EXPECT_EQ(ky_timerplus_start(10, 0, count_firing, &fired), nullptr);
    EXPECT_EQ(ky_ev_live_timers(), 0u);
    EXPECT_EQ(ky_ev_attach_loop(), -1);
    EXPECT_EQ(pump_at(100), 0);
}

struct Nested {
    int result = 99;
};
void pump_from_inside(ky_timer_t *timer) {
    static_cast<Nested *>(timer->data)->result = ky_event_loop_once();
}

TEST_F(ManualClockLoop, PumpFromInsideACallbackIsRefusedAndTheOuterPumpGoesOn) {
    Nested nested;
    int fired = 0;
    ASSERT_NE(ky_timer_start(10, pump_from_inside, &nested), nullptr);
    ASSERT_NE(ky_timer_start(10, count_firing, &fired), nullptr);
    EXPECT_EQ(pump_at(10), 2);
    EXPECT_EQ(nested.result, -1);
    EXPECT_EQ(fired, 1);
}

void detach_from_inside(ky_timer_t *timer) {
    ky_ev_detach_loop();
    *static_cast<bool *>(timer->data) = ky_timer_start(10, count_firing, timer->data) == nullptr;
}

TEST_F(ManualClockLoop, DetachFromInsideACallbackEndsThePumpAndReleasesTheLoop) {
    bool refused_after_detach = false;
    int fired = 0;
    ASSERT_NE(ky_timer_start(10, detach_from_inside, &refused_after_detach), nullptr);
    ASSERT_NE(ky_timer_start(10, count_firing, &fired), nullptr);          // collected, never fired
    ASSERT_NE(ky_timerplus_start(50, 50, count_firing, &fired), nullptr);  // still armed
    EXPECT_EQ(pump_at(10), 1);
    EXPECT_TRUE(refused_after_detach);
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(ky_ev_live_timers(), 0u);
    EXPECT_EQ(ky_event_loop_once(), -1);
}

// The real clock, with short real waits: the nowait flag covers exactly the next pump.
TEST(RealClockLoop, NowaitAppliesToTheNextPumpOnly) {
    ky_ev_set_clock(nullptr);
    ASSERT_EQ(ky_ev_attach_loop(), 0);
    int fired = 0;

    ASSERT_NE(ky_timer_start(200, count_firing, &fired), nullptr);
    EXPECT_EQ(ky_ev_loop_nowait(1), 0);
    EXPECT_EQ(ky_ev_loop_nowait(0), 0);
    EXPECT_EQ(ky_event_loop_once(), 1) << "a cleared flag lets the pump wait for the timer";

    ASSERT_NE(ky_timer_start(200, count_firing, &fired), nullptr);
    EXPECT_EQ(ky_ev_loop_nowait(1), 0);
    EXPECT_EQ(ky_event_loop_once(), 0) << "nowait: the pump returns before the timer is due";
    EXPECT_EQ(ky_event_loop_once(), 1) << "the flag was used up: this pump waits";

    EXPECT_EQ(fired, 2);
    ky_ev_detach_loop();
    EXPECT_EQ(ky_ev_live_timers(), 0u);
}

}  // namespace
