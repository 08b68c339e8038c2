// The exported entries, the worker's start-up sequence and its main loop.

#include <algorithm>

#include "plugin_test.h"

namespace {

// Runs the start and stop entries, the worker's start-up and its cycle against doubles that record
// logs, sleeps, threads and timers in dbl::state() and collection calls in dbl::bridges(). The
// doubles do not run the worker behind nox_host_state_init: an on_create hook sets init_done in
// its place, and without one the entry polls until it gives up. Start-up and cycle are called
// directly on the test's own thread, so log order and sleep counts can be compared exactly.
// Failures are scripted before the call that should meet them, and the running flag and init_done
// link one start call to the next.
const char kWaiting[] = "waiting for host_state initialize finished";

// The step lines of the start-up sequence, up to the start-up collection.
std::vector<std::string> step_lines() {
    // Filters the log by the shape of a step's result line. The cut at the first collection line
    // matters: "init coll success." and the register_timer result have the same shape but come
    // later, and tests look for those on their own.
    std::vector<std::string> out;
    for (const std::string &t : dbl::log_texts()) {
        if (t.rfind("start coll run ", 0) == 0) break;
        // The suffix is 9 characters long. The size test comes first because size() - 9 would wrap
        // around on a shorter line and make compare throw.
        const bool plain_success = t.size() > 9 && t.compare(t.size() - 9, 9, " success.") == 0;
        if (plain_success || t.find(" success. ret: ") != std::string::npos ||
            t.find(" fail, ACTION_") != std::string::npos)
            out.push_back(t);
    }
    return out;
}

// init_done is already 1 when creation returns, so the entry's first look finds the worker ready
// and no sleep is recorded.
TEST_F(PluginTest, FastStartUpReturnsWithoutWaiting) {
    dbl::state().thread.on_create = [](ky_thread_fn, void *arg) {
        static_cast<host_state_ctx *>(arg)->init_done.store(1);
    };
    EXPECT_EQ(nox_host_state_init(), 0);
    EXPECT_EQ(dbl::count_logs("poll to host_state.\n"), 1u);
    EXPECT_EQ(dbl::count_logs(kWaiting), 0u);
    EXPECT_TRUE(dbl::state().sleeps.empty());
    EXPECT_EQ(dbl::state().thread_fn, &work_thread_func);
    EXPECT_EQ(dbl::state().thread_arg, &g_host_state_ctx);
    // The entry closes its thread handle once after a successful creation; the worker does not
    // depend on it.
    EXPECT_EQ(dbl::state().closed_handles, 1);
}

// With no on_create hook init_done stays 0. The entry sleeps 5 times 1000 ms and still answers 0,
// so a 0 tells the caller that a start was made, not that the worker is ready.
TEST_F(PluginTest, SlowStartUpWaitsFiveTimesThenReturnsZero) {
    EXPECT_EQ(nox_host_state_init(), 0);
    EXPECT_EQ(dbl::count_logs(kWaiting), 5u);
    EXPECT_EQ(dbl::state().sleeps, std::vector<uint32_t>(5, 1000));
    for (const dbl::LogLine &l : dbl::logs_with(kWaiting)) EXPECT_EQ(l.severity, LOG_INFO);
}

// The second call also returns 0, so the refusal shows up in the log alone. Clearing the log in
// between lets the exact list below prove that the second call neither waits nor creates anything.
TEST_F(PluginTest, RepeatedStartCallReportsRunningThreadAndStartsNoSecondWorker) {
    dbl::state().thread.on_create = [](ky_thread_fn, void *arg) {
        static_cast<host_state_ctx *>(arg)->init_done.store(1);
    };
    ASSERT_EQ(nox_host_state_init(), 0);
    dbl::state().logs.clear();
    EXPECT_EQ(nox_host_state_init(), 0);
    EXPECT_EQ(dbl::log_texts(),
              (std::vector<std::string>{"poll to host_state.\n", "host_state thread already runing.\n"}));
    EXPECT_EQ(dbl::logs_with("already runing")[0].severity, LOG_ERR);
    EXPECT_EQ(dbl::state().create_thread_calls, 1);
}

// The stop entry answers -1 even with a started worker, and it leaves the running flag set: the
// start call after it is still turned away as a repeat.
TEST_F(PluginTest, StopEntryStopsNothing) {
    dbl::state().thread.on_create = [](ky_thread_fn, void *arg) {
        static_cast<host_state_ctx *>(arg)->init_done.store(1);
    };
    ASSERT_EQ(nox_host_state_init(), 0);
    EXPECT_EQ(nox_host_state_uninit(), -1);
    const auto stop = dbl::logs_with("cfg center plugin not running.");
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_EQ(stop[0].severity, LOG_ERR);
    EXPECT_EQ(nox_host_state_init(), 0);
    EXPECT_EQ(dbl::count_logs("host_state thread already runing.\n"), 1u);
    EXPECT_EQ(dbl::state().create_thread_calls, 1);
}

// An error code together with a stored handle is the fatal path: the thread is terminated with
// code 1 and the process exits with -1. The double only records the exit, which is why the test
// can go on and look at the state left behind.
TEST_F(PluginTest, FailedCreationWithHandleTerminatesThreadAndEndsProcess) {
    dbl::state().thread.result = 12;
    dbl::state().thread.store_handle = true;
    nox_host_state_init();
    EXPECT_EQ(dbl::state().terminated, std::vector<uint32_t>{1});
    EXPECT_EQ(dbl::state().exits, std::vector<int>{-1});
    const auto crit = dbl::logs_with("create cap_process error\n");
    ASSERT_EQ(crit.size(), 1u);
    EXPECT_EQ(crit[0].severity, LOG_CRIT);
    // This path skips the wait for init_done, unlike the failure without a handle, which goes
    // through all five waits.
    EXPECT_EQ(dbl::count_logs(kWaiting), 0u);
    // The flag went back to 0: a (hypothetical) later call tries again.
    dbl::state().thread = dbl::ThreadScript{};
    nox_host_state_init();
    EXPECT_EQ(dbl::state().create_thread_calls, 2);
}

// Without a handle there is nothing to terminate or close, and the process lives on. The
// creation's own error, 11, is handed back to the caller.
TEST_F(PluginTest, FailedCreationWithoutHandleClearsTheFlagSoALaterStartTriesAgain) {
    dbl::state().thread.result = 11;
    dbl::state().thread.store_handle = false;
    EXPECT_EQ(nox_host_state_init(), 11);
    EXPECT_TRUE(dbl::state().terminated.empty());
    EXPECT_TRUE(dbl::state().exits.empty());
    EXPECT_EQ(dbl::state().closed_handles, 0);
    // The wait runs even though no worker exists to set init_done, so this failure costs the
    // caller five seconds before it returns.
    EXPECT_EQ(dbl::count_logs(kWaiting), 5u);
    const auto err = dbl::logs_with("create host_state thread failed, ret: 11\n");
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0].severity, LOG_ERR);
    // No worker exists: the next start call creates one instead of answering "already running".
    dbl::state().thread = dbl::ThreadScript{};
    // The retry needs the hook so that it finds init_done set; the start after it then proves that
    // the successful retry set the running flag again.
    dbl::state().thread.on_create = [](ky_thread_fn, void *arg) {
        static_cast<host_state_ctx *>(arg)->init_done.store(1);
    };
    EXPECT_EQ(nox_host_state_init(), 0);
    EXPECT_EQ(dbl::count_logs("host_state thread already runing.\n"), 0u);
    EXPECT_EQ(dbl::state().create_thread_calls, 2);
    EXPECT_EQ(nox_host_state_init(), 0);
    EXPECT_EQ(dbl::count_logs("host_state thread already runing.\n"), 1u);
    EXPECT_EQ(dbl::state().create_thread_calls, 2);
}

// Pins the whole successful sequence: the order of steps, what each one registers, and what must
// be in place before the first collection and the timers.
TEST_F(PluginTest, StartUpStepsRunInOrderAndReportSuccess) {
    work_thread_startup(&g_host_state_ctx);
    // An inner step logs before the step that contains it: reg_module comes before init_keepalive,
    // and the two lock lines, one for each table, come before initialize_hash_table. Moving a call
    // therefore changes this list even if the outer order stays the same.
    EXPECT_EQ(step_lines(), (std::vector<std::string>{
                                "initialize_log success. ret: 0",
                                "load_keepalive_resource success. ret: 0",
                                "reg_module success. ret: 0",
                                "init_keepalive success. ret: 0",
                                "initialize_asset_mutex success. ret: 0",
                                "initialize_ipc_handler success. ret: 0",
                                "create user_hash_table success.",
                                "create usergrp_hash_table success.",
                                "pthread_rwlock_init success. ret: 0",
                                "pthread_rwlock_init success. ret: 0",
                                "initialize_hash_table success. ret: 0",
                                "get_host_ip success. ret: 0",
                                "get_ip_list success. ret: 0",
                                "get_tz_seconds success. ret: 0",
                                "initialize_info success. ret: 0",
                                "init_process_info success. ret: 0",
                            }));
    const auto texts = dbl::log_texts();
    EXPECT_EQ(texts.front(), "=initialize_log");
    EXPECT_EQ(texts.back(), "work_thread_func init suc.\n");
    EXPECT_EQ(g_host_state_ctx.init_done.load(), 1);
    EXPECT_EQ(dbl::state().autolog_dirs, std::vector<std::string>{"/agent/bin/../var/log/agent/host_state"});
    EXPECT_EQ(dbl::state().reg_module_calls,
              (std::vector<std::pair<std::string, int>>{{"host_state", 1800}}));
    EXPECT_EQ(dbl::state().reg_ipc_names, std::vector<std::string>{"host_hdl"});
    // Slots: status, run status, unused, commands.
    EXPECT_EQ(dbl::state().reg_ipc_ops.status, &host_state_status_handler);
    EXPECT_EQ(dbl::state().reg_ipc_ops.run_status, &host_state_obtain_run_status);
    EXPECT_EQ(dbl::state().reg_ipc_ops.reserved, nullptr);
    EXPECT_EQ(dbl::state().reg_ipc_ops.command, &host_state_cmd_handler);
    EXPECT_NE(g_host_state_ctx.user_hash_table.xhash, nullptr);
    EXPECT_NE(g_host_state_ctx.usergrp_hash_table.rwlock, nullptr);
    EXPECT_EQ(dbl::bridges().init_process_calls, 1);
    // The header is set up before start-up is declared over, and the start-up collection runs after it:
    // its first envelope takes the first number, and every collected type is uploaded.
    EXPECT_STREQ(g_host_state_ctx.host_uuid, "1234567");
    ASSERT_EQ(dbl::bridges().uploads.size(), 13u);
    EXPECT_NE(dbl::bridges().uploads[0].find("\"seq_id\":\"1\""), std::string::npos);
    // The counter holds the next number to hand out: 13 uploads took 1 to 13, which leaves 14.
    EXPECT_EQ(g_host_state_ctx.seq_id, 14u);
    EXPECT_EQ(dbl::count_logs("init coll success."), 1u);
    // After the start-up collection: the tick, armed with the module context, then liveness (the header's
    // first fetch feeds it, then an immediate report and the 30-second timer).
    const auto tick = std::find(texts.begin(), texts.end(), "=register_timer\n");
    ASSERT_NE(tick, texts.end());
    // Both positions are offsets from the start of the log. If the collection line were absent its
    // offset would be the log's size, and the check would fail rather than pass by accident.
    EXPECT_GT(tick - texts.begin(),
              std::find(texts.begin(), texts.end(), "init coll success.") - texts.begin());
    EXPECT_EQ(*(tick + 1), "register_timer success. ret: 0");
    EXPECT_EQ(dbl::state().update_module_time_calls, 2);
    ASSERT_EQ(dbl::state().timer_calls.size(), 2u);
    EXPECT_EQ(dbl::state().timer_calls[0].delay_ms, 30000u);
    EXPECT_EQ(dbl::state().timer_calls[0].cb, &loop_timer_func);
    // The tick's callback gets the module context as its data, while the liveness timer below is
    // armed with null.
    EXPECT_EQ(dbl::state().timer_calls[0].data, &g_host_state_ctx);
    EXPECT_EQ(dbl::state().timer_calls[1].delay_ms, 30000u);
    EXPECT_EQ(dbl::state().timer_calls[1].cb, &update_timer_func);
    EXPECT_EQ(dbl::state().timer_calls[1].data, nullptr);
}

// Makes nearly every step fail at once to show that no failure stops the sequence, and that each
// result is either passed up, replaced or swallowed in a fixed way.
TEST_F(PluginTest, FailedStepsAreLoggedAndStartUpGoesOn) {
    // A failed path transform does not surface as a failed step: initialize_log still reports 0 in
    // the list below.
    dbl::state().path_transform_result = -1;
    dbl::state().load_keepalive_result = 5;
    dbl::state().asset_mutex_result = 3;
    dbl::state().reg_ipc_result = 7;
    dbl::state().mutex_init_result = 9;
    dbl::bridges().init_process_result = -100;
    // The failing_ sets hold the ordinal numbers of calls, counted from 1. Here both tables and
    // both locks fail, and of the timers only the first one armed, the tick.
    dbl::state().failing_xhash_creates = {1, 2};
    dbl::state().failing_rwlock_inits = {1, 2};
    dbl::state().failing_timer_arms = {1};
    work_thread_startup(&g_host_state_ctx);
    // The 5 from load_keepalive_resource becomes the result of init_keepalive, and reg_module is
    // skipped. The IPC step turns its 7 into -1. initialize_hash_table reports success although
    // all four of its parts failed, and initialize_info stops at its mutex, before the address and
    // time zone steps.
    EXPECT_EQ(step_lines(), (std::vector<std::string>{
                                "initialize_log success. ret: 0",
                                "load_keepalive_resource fail, ACTION_RETURN, ret: 5",
                                "init_keepalive fail, ACTION_BREAK, ret: 5",
                                "initialize_asset_mutex fail, ACTION_BREAK, ret: 3",
                                "initialize_ipc_handler fail, ACTION_BREAK, ret: -1",
                                "create user_hash_table fail, ACTION_BREAK",
                                "create usergrp_hash_table fail, ACTION_BREAK",
                                "pthread_rwlock_init fail, ACTION_BREAK, ret: 12",
                                "pthread_rwlock_init fail, ACTION_BREAK, ret: 12",
                                "initialize_hash_table success. ret: 0",
                                "initialize_info fail, ACTION_BREAK, ret: 9",
                                "init_process_info fail, ACTION_BREAK, ret: -100",
                            }));
    EXPECT_EQ(dbl::count_logs("init qor_header_mutex failed.\n"), 1u);
    // The original code 7 survives in this critical line alone, since the step line shows -1.
    const auto crit = dbl::logs_with("init_ipc_handle failed, error: 7");
    ASSERT_EQ(crit.size(), 1u);
    EXPECT_EQ(crit[0].severity, LOG_CRIT);
    for (const dbl::LogLine &l : dbl::logs_with("fail, ACTION_")) EXPECT_EQ(l.severity, LOG_ERR);
    EXPECT_TRUE(dbl::state().reg_module_calls.empty());
    // init_done is set in spite of the failures, so a caller waiting in the start entry is
    // released; it says that start-up is over, not that it worked.
    EXPECT_EQ(g_host_state_ctx.init_done.load(), 1);
    // The tables stay null; the tick was not armed, the liveness timer still is.
    EXPECT_EQ(g_host_state_ctx.user_hash_table.xhash, nullptr);
    EXPECT_EQ(g_host_state_ctx.usergrp_hash_table.rwlock, nullptr);
    EXPECT_EQ(dbl::count_logs("ky_timer_start failed.\n"), 1u);
    EXPECT_EQ(dbl::count_logs("register_timer fail, ACTION_BREAK, ret: -1"), 1u);
    EXPECT_EQ(dbl::live_timers(), 1u);
    EXPECT_EQ(dbl::state().timer_calls.back().cb, &update_timer_func);
}

// A null table and a table with no flag set behave alike: one pump, then one sleep of 2000 ms.
TEST_F(PluginTest, CycleWithoutTableOrPendingTasksIsOnePumpAndOneSleep) {
    work_thread_cycle(nullptr);
    asset_task table[ASSET_TASK_COUNT] = {};
    for (int i = 0; i < ASSET_TASK_COUNT; i++) table[i].type = i + 1;
    work_thread_cycle(table);
    EXPECT_EQ(dbl::state().pumps, 2);
    EXPECT_EQ(dbl::state().nowait_calls, 2);
    EXPECT_EQ(dbl::state().sleeps, (std::vector<uint32_t>{2000, 2000}));
    EXPECT_TRUE(dbl::state().asset_calls.empty());
}

// The flags are set out of order, at 9, 2 and 14, yet the calls come by index. Any nonzero value
// counts as pending, including 7 and -1.
TEST_F(PluginTest, CycleCallsLibraryForEachPendingTaskInTableOrder) {
    asset_task table[ASSET_TASK_COUNT] = {};
    for (int i = 0; i < ASSET_TASK_COUNT; i++) table[i].type = i + 1;
    table[9].pending = 1;
    table[2].pending = 7;
    table[14].pending = -1;
    work_thread_cycle(table);
    const auto &calls = dbl::state().asset_calls;
    ASSERT_EQ(calls.size(), 3u);
    // Types are index + 1, so indexes 2, 9 and 14 give 3, 10 and 15.
    const int32_t expected_types[] = {3, 10, 15};
    for (size_t i = 0; i < calls.size(); i++) {
        EXPECT_EQ(calls[i].type, expected_types[i]);
        EXPECT_FALSE(calls[i].has_out);
        EXPECT_EQ(calls[i].option, "<null>");
        EXPECT_EQ(calls[i].time_limit, 600);
        EXPECT_EQ(calls[i].five, 5);
        EXPECT_EQ(calls[i].progress, &feed_keepalive);
    }
    // One sleep follows for each of the three tasks, plus the one every cycle makes: 3 + 1 = 4.
    EXPECT_EQ(dbl::state().sleeps, std::vector<uint32_t>(4, 2000));
    EXPECT_EQ(table[2].pending, 7);  // the worker never clears a flag
}

// A cycle pumps first and sleeps afterwards. The 15 cycles pump at 0, 2000 and so on up to 28000
// ms, and the last sleep brings the clock to 30000 with no pump yet, so both timers fire in the
// 16th cycle.
TEST_F(PluginTest, TimersFireOnlyAtThePumpAfterTheirDelay) {
    work_thread_startup(&g_host_state_ctx);
    // Start-up has already reported liveness, so later counts are compared with this value and not
    // with 0.
    const int reports = dbl::state().update_module_time_calls;
    // Each cycle sleeps 2000 ms; the 30000 ms tick and liveness timer fire at the first pump after 30 s.
    for (int i = 0; i < 15; i++) work_thread_cycle(nullptr);
    EXPECT_EQ(dbl::state().update_module_time_calls, reports);
    EXPECT_EQ(dbl::count_logs("=loop_timer_func.\n"), 0u);
    work_thread_cycle(nullptr);
    EXPECT_EQ(dbl::state().update_module_time_calls, reports + 1);
    EXPECT_EQ(dbl::count_logs("=loop_timer_func.\n"), 1u);
    // Start-up armed two timers, and the two firings armed two more: a timer goes on only because
    // its callback arms it again.
    EXPECT_EQ(dbl::state().timer_calls.size(), 4u);
}

}  // namespace
