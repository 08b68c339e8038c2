// Liveness: registration, the progress callback's one-in-a-hundred reports and the timer chain.

#include "plugin_test.h"

namespace {

TEST_F(PluginTest, FeedKeepaliveReportsOnFirstAndEveryHundredthCall) {
    for (int i = 1; i <= 250; i++) {
        feed_keepalive();
        // Reports fall on calls 1, 101 and 201, so the total steps to 2 at call 101 and to 3 at
        // call 201; checking after each call catches a report that comes early or late.
        const int expected = i >= 201 ? 3 : i >= 101 ? 2 : 1;
        ASSERT_EQ(dbl::state().update_module_time_calls, expected) << "after call " << i;
    }
    // The counter stands at 50: fifty more calls are quiet, the next one reports.
    for (int i = 0; i < 50; i++) feed_keepalive();
    EXPECT_EQ(dbl::state().update_module_time_calls, 3);
    feed_keepalive();
    EXPECT_EQ(dbl::state().update_module_time_calls, 4);
    EXPECT_TRUE(dbl::state().logs.empty());
}

struct KeepaliveCase {
    int load_result;
    int reg_result;
    // The code of the first step that fails: 5 from the load, 9 from the registration, 0 when both
    // succeed.
    int expected;
    std::vector<std::string> lines;
    // Whether reg_module is called at all, not whether it succeeds: the row with result 9 still
    // counts one call.
    bool registers;
};

TEST_F(PluginTest, InitKeepaliveStopsAtFirstFailure) {
    const KeepaliveCase cases[] = {
        {0, 0, 0, {"load_keepalive_resource success. ret: 0", "reg_module success. ret: 0"}, true},
        {5, 0, 5, {"load_keepalive_resource fail, ACTION_RETURN, ret: 5"}, false},
        {0,
         9,
         9,
         {"load_keepalive_resource success. ret: 0", "reg_module fail, ACTION_RETURN, ret: 9"},
         true},
    };
    for (const KeepaliveCase &c : cases) {
        // Each row starts from fresh doubles, so its lines and call counts are its own; the
        // results are set after the reset, which would otherwise discard them.
        dbl::reset();
        dbl::state().load_keepalive_result = c.load_result;
        dbl::state().reg_module_result = c.reg_result;
        EXPECT_EQ(init_keepalive(), c.expected);
        EXPECT_EQ(dbl::log_texts(), c.lines);
        // The first line belongs to the load step, so a failed registration leaves its severity at
        // LOG_DEBUG.
        EXPECT_EQ(dbl::state().logs.front().severity, c.load_result == 0 ? LOG_DEBUG : LOG_ERR);
        EXPECT_EQ(dbl::state().reg_module_calls.size(), c.registers ? 1u : 0u);
    }
}

TEST_F(PluginTest, LivenessTimerReportsAtEachFiringUntilArmingFails) {
    start_liveness_timer();
    // Starting reports at once, which keeps the total one ahead of the number of firings.
    EXPECT_EQ(dbl::state().update_module_time_calls, 1);
    for (int firing = 1; firing <= 3; firing++) {
        dbl::advance_ms(30000);
        ASSERT_EQ(ky_event_loop_once(), 1);
        EXPECT_EQ(dbl::state().update_module_time_calls, 1 + firing);
    }
    // The fifth arming fails: one report, one line, and the chain ends.
    dbl::state().failing_timer_arms = {5};
    // The start made arming 1 and the three firings made 2 to 4, so this firing attempts the
    // fifth; its own report still goes out, taking the total from 4 to 5.
    dbl::advance_ms(30000);
    ky_event_loop_once();
    EXPECT_EQ(dbl::state().update_module_time_calls, 5);
    const auto crit = dbl::logs_with("reg update timer failed");
    ASSERT_EQ(crit.size(), 1u);
    EXPECT_EQ(crit[0].severity, LOG_CRIT);
    EXPECT_EQ(dbl::live_timers(), 0u);
    // Ten further periods pass with no timer left, so nothing fires and the total stays at 5.
    dbl::advance_ms(300000);
    EXPECT_EQ(ky_event_loop_once(), 0);
    EXPECT_EQ(dbl::state().update_module_time_calls, 5);
}

TEST_F(PluginTest, LivenessTimerIsNotEarly) {
    start_liveness_timer();
    dbl::advance_ms(29999);
    EXPECT_EQ(ky_event_loop_once(), 0);
    // This brings the clock to exactly 30000 ms, and the timer is due at that moment, not one
    // later.
    dbl::advance_ms(1);
    EXPECT_EQ(ky_event_loop_once(), 1);
}

}  // namespace
