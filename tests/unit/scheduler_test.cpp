// The 30-second tick and its four periodic tasks, driven through the doubles' manual clock and timer pump.

#include <algorithm>
#include <set>
#include <thread>

#include "plugin_test.h"

namespace {

const char kTick[] = "=loop_timer_func.\n";
const char kOneMin[] = "=timer_func_1min\n";
const char kPorts[] = "start coll run HOST_PORT_LISTENING";
const char kTwelve[] = "=timer_func_12h\n";
const char kDay[] = "=timer_func_24h\n";

class SchedulerTest : public PluginTest {
  protected:
    void SetUp() override {
        PluginTest::SetUp();
        load_seq_at_startup(&g_host_state_ctx);
        initialize_hash_table(&g_host_state_ctx);
        g_host_state_ctx.init_done.store(1);
        ASSERT_NE(ky_timer_start(kLoopTimerMs, loop_timer_func, &g_host_state_ctx), nullptr);
        dbl::state().logs.clear();
    }

    // Fires the next tick and returns the task markers it logged, in order.
    static std::vector<std::string> tick() {
        const size_t from = dbl::state().logs.size();
        EXPECT_TRUE(dbl::fire_next_timer());
        std::vector<std::string> out;
        const auto &logs = dbl::state().logs;
        for (size_t i = from; i < logs.size(); i++)
            for (const char *m : {kOneMin, kPorts, kTwelve, kDay})
                if (logs[i].text == m) out.push_back(m);
        // Keep the log short over thousands of ticks.
        dbl::state().logs.clear();
        return out;
    }
};

const std::vector<std::string> kNone;
const std::vector<std::string> kAll{kOneMin, kPorts, kTwelve, kDay};

TEST_F(SchedulerTest, TwoThousandEightHundredEightyTicksRunEachTaskOnItsPeriod) {
    std::map<std::string, int> runs;
    std::map<int, std::vector<std::string>> seen;
    const std::set<int> watched{1, 2, 3, 479, 480, 960, 1439, 1440, 2879, 2880};
    for (int n = 1; n <= 2880; n++) {
        const auto tasks = tick();
        for (const std::string &t : tasks) runs[t]++;
        if (watched.count(n) != 0) seen[n] = tasks;
    }
    EXPECT_EQ(runs[kOneMin], 1440);
    EXPECT_EQ(runs[kPorts], 6);
    EXPECT_EQ(runs[kTwelve], 2);
    EXPECT_EQ(runs[kDay], 1);
    const std::map<int, std::vector<std::string>> expected{
        {1, kNone},
        {2, {kOneMin}},
        {3, kNone},
        {479, kNone},
        {480, {kOneMin, kPorts}},
        {960, {kOneMin, kPorts}},
        {1439, kNone},
        {1440, {kOneMin, kPorts, kTwelve}},
        {2879, kNone},
        {2880, kAll},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(loop_timer_count_value(), 2881u);
    // One live tick, armed again each time with the module context.
    EXPECT_EQ(dbl::live_timers(), 1u);
    const dbl::TimerCall &last = dbl::state().timer_calls.back();
    EXPECT_EQ(last.delay_ms, 30000u);
    EXPECT_EQ(last.cb, &loop_timer_func);
    EXPECT_EQ(last.data, &g_host_state_ctx);
}

TEST_F(SchedulerTest, FirstTickRunsNothingButItsLine) {
    dbl::fire_next_timer();
    EXPECT_EQ(dbl::log_texts(), std::vector<std::string>{kTick});
    EXPECT_EQ(dbl::logs_with(kTick)[0].severity, LOG_DEBUG);
    EXPECT_EQ(loop_timer_count_value(), 2u);
    EXPECT_EQ(dbl::live_timers(), 1u);
}

TEST_F(SchedulerTest, ResetMakesTheNextTickRunAllFour) {
    for (int i = 0; i < 5; i++) tick();
    reset_loop_timer_count();
    EXPECT_EQ(tick(), kAll);
    EXPECT_EQ(loop_timer_count_value(), 1u);
    EXPECT_EQ(tick(), kNone);
    EXPECT_EQ(tick(), std::vector<std::string>{kOneMin});
}

TEST_F(SchedulerTest, ResetDuringTheOneMinuteTaskCountsForTheSameTick) {
    for (int i = 0; i < 5; i++) tick();
    ASSERT_EQ(loop_timer_count_value(), 6u);
    dbl::state().on_upload_flag = [] { reset_loop_timer_count(); };
    EXPECT_EQ(tick(), kAll);
    EXPECT_EQ(loop_timer_count_value(), 1u);
}

TEST_F(SchedulerTest, ResetAfterTheTicksLastReadIsKeptForTheNextTick) {
    for (int i = 0; i < 5; i++) tick();
    // The tick's last step meets a reset made after its last read: the reset stays, it is not overwritten.
    const uint32_t read = loop_timer_count_value();
    ASSERT_EQ(read, 6u);
    reset_loop_timer_count();
    EXPECT_EQ(advance_loop_timer_count(read), 0u);
    EXPECT_EQ(loop_timer_count_value(), 0u);
    EXPECT_EQ(tick(), kAll);
    EXPECT_EQ(loop_timer_count_value(), 1u);
    // Without a reset the step advances by one.
    EXPECT_EQ(advance_loop_timer_count(1), 2u);
    EXPECT_EQ(loop_timer_count_value(), 2u);
}

TEST_F(SchedulerTest, OneMinuteTaskRunsItsThreeStepsWhateverEachReturns) {
    dbl::state().upload_flag = 1u << E_HOST_USER;
    // A save that cannot be written fails its step; the next steps still run.
    dbl::state().replace_results[dbl::state().replace_calls + 1] = -1;
    tick();
    dbl::fire_next_timer();
    std::vector<std::string> steps;
    for (const std::string &t : dbl::log_texts())
        if (t.find("success. ret") != std::string::npos || t.find("fail, ACTION_") != std::string::npos)
            if (t.rfind("get_", 0) != 0 && t.rfind("th_", 0) != 0) steps.push_back(t);
    EXPECT_EQ(steps, (std::vector<std::string>{"backup_seq_into_file fail, ACTION_NONE, ret: -1",
                                               "update_qor_header success. ret: 0",
                                               "parse_and_upload_asset success. ret: 0"}));
    // The flagged type was collected and uploaded, the save asked with the current number.
    EXPECT_EQ(dbl::bridges().uploads.size(), 1u);
    EXPECT_EQ(dbl::state().replace_calls, 2);  // the start-up load's mark, then the failed save
}

TEST_F(SchedulerTest, TwelveHourTaskCollectsNoCronAndRehashesBothTables) {
    reset_loop_timer_count();
    dbl::fire_next_timer();
    const auto texts = dbl::log_texts();
    const auto from = std::find(texts.begin(), texts.end(), kTwelve);
    const auto to = std::find(texts.begin(), texts.end(), kDay);
    ASSERT_LT(from, to);
    const std::vector<std::string> twelve(from, to);
    auto has = [&](const std::string &t) { return std::count(twelve.begin(), twelve.end(), t); };
    EXPECT_EQ(has("start coll run HOST_PROCESS"), 1);
    EXPECT_EQ(has("start coll run HOST_USER"), 1);
    EXPECT_EQ(has("start coll run HOST_CRON"), 1);
    EXPECT_EQ(has("windows not support E_HOST_CRON, return"), 1);
    EXPECT_EQ(has("rehash user table success. ret: 0"), 1);
    EXPECT_EQ(has("rehash usergrp table success. ret: 0"), 1);
    for (const dbl::AssetCall &c : dbl::state().asset_calls) EXPECT_NE(c.type, E_HOST_CRON);
    EXPECT_LT(std::find(twelve.begin(), twelve.end(), "=update_and_fill_usr_table.\n"),
              std::find(twelve.begin(), twelve.end(), "=update_and_fill_usrgrp_table.\n"));
}

TEST_F(SchedulerTest, FailedRehashesAreLoggedAndTheTaskGoesOn) {
    g_host_state_ctx.user_hash_table = hash_node{};
    g_host_state_ctx.usergrp_hash_table = hash_node{};
    reset_loop_timer_count();
    dbl::fire_next_timer();
    EXPECT_EQ(dbl::count_logs("rehash user table fail, ACTION_NONE, ret: -1"), 1u);
    EXPECT_EQ(dbl::count_logs("rehash usergrp table fail, ACTION_NONE, ret: -1"), 1u);
    EXPECT_EQ(dbl::count_logs(kDay), 1u);
}

TEST_F(SchedulerTest, DayTaskCollectsEightTypesInItsOwnOrder) {
    reset_loop_timer_count();
    dbl::fire_next_timer();
    // The day task comes last in the tick: its collections are the tick's last eight.
    std::vector<int32_t> collected;
    for (const dbl::AssetCall &c : dbl::state().asset_calls) {
        EXPECT_EQ(c.option, "<null>");  // full mode everywhere
        if (c.has_out) collected.push_back(c.type);
    }
    ASSERT_GE(collected.size(), 8u);
    EXPECT_EQ(std::vector<int32_t>(collected.end() - 8, collected.end()),
              (std::vector<int32_t>{E_HOST_INFO, E_HOST_STATUS, E_HOST_DATABASE, E_HOST_SOFTWARE,
                                    E_HOST_WEB_SITE, E_HOST_WEB_APP, E_HOST_WEB_SERVICE, E_HOST_WEB_FRAME}));
    EXPECT_EQ(dbl::log_texts().back().rfind("\t\t\t\tcoll run HOST_WEB_FRAME", 0), 0u);
}

TEST_F(SchedulerTest, FailedArmingEndsTheChain) {
    dbl::state().failing_timer_arms = {static_cast<int>(dbl::state().timer_calls.size()) + 1};
    dbl::fire_next_timer();
    EXPECT_EQ(dbl::count_logs("ky_timer_start failed.\n"), 1u);
    EXPECT_EQ(dbl::logs_with("ky_timer_start failed.\n")[0].severity, LOG_ERR);
    EXPECT_FALSE(dbl::fire_next_timer());
    // A reset now has nothing to act on.
    reset_loop_timer_count();
    EXPECT_FALSE(dbl::fire_next_timer());
    EXPECT_EQ(dbl::count_logs(kTick), 1u);
}

// Resets from an IPC thread while the worker ticks: every access is atomic (ThreadSanitizer), and the
// chain keeps going.
TEST_F(SchedulerTest, ResetsFromAnotherThreadRaceSafelyWithTicks) {
    std::atomic<bool> stop{false};
    std::thread ipc([&] {
        while (!stop.load()) {
            reset_loop_timer_count();
            std::this_thread::yield();
        }
    });
    int ticks = 0;
    for (; ticks < 200; ticks++) tick();
    stop.store(true);
    ipc.join();
    EXPECT_EQ(ticks, 200);
    EXPECT_EQ(dbl::live_timers(), 1u);
    EXPECT_LE(loop_timer_count_value(), 201u);
}

}  // namespace
