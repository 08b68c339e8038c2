// The asset type catalogue, the run statistics and their report, and the two status handlers.

#include <thread>

#include "plugin_test.h"

namespace {

// Checks the name tables, the run counters and the report printed from them, and the two request
// handlers, all through the doubles in dbl. A test sets results in dbl::state(), calls the plug-in
// and reads back the status outputs, files, logs and responses it recorded. Counters and the
// sequence number are shared state, so the test that runs several cases resets both the doubles
// and the host state before each one.
const char kSeqFile[] = "/agent/bin/../var/data/seq_temp.log";

// Expected text of one report block, with the counters in printed order. block("HOST_IP", 3, 1, 0,
// 0, 0) starts "==HOST_IP\nrun_times: 3\nexec_failed: 1\n" and ends with a newline after the last
// counter.
std::string block(const char *name, unsigned run, unsigned failed, unsigned format, unsigned up,
                  unsigned up_failed) {
    return "==" + std::string(name) + "\nrun_times: " + std::to_string(run) +
           "\nexec_failed: " + std::to_string(failed) + "\nformat_msg_failed: " + std::to_string(format) +
           "\nupload_times: " + std::to_string(up) + "\nupload_failed_times: " + std::to_string(up_failed) +
           "\n";
}

// Indexed by type code, so the order is part of the expectation: HOST_ALL is 0 and PROC_TYPE is
// 15. The report tests take their names from here rather than from type_names, the table under
// test.
const char *const kTypeNames[] = {
    "HOST_ALL",         "HOST_INFO",     "HOST_STATUS",
    "HOST_PROCESS",     "HOST_USER",     "HOST_PORT_LISTENING",
    "HOST_CRON",        "HOST_SOFTWARE", "HOST_DATABASE",
    "HOST_WEB_SERVICE", "HOST_WEB_SITE", "HOST_WEB_FRAME",
    "HOST_WEB_APP",     "HOST_IP",       "IP_LIST",
    "PROC_TYPE",
};

TEST_F(PluginTest, NameTablesFollowTheCodes) {
    // Display names stop at code 12; codes 13 to 15 have a type name only.
    const char *const display[] = {
        "HOST_ALL",      "Host Info",           "Host Status",   "Host Process",
        "Host User",     "Host Port Listening", "Host Cron",     "Host Software",
        "Host Database", "Host Web Service",    "Host Web Site", "Host Web Frame",
        "Host Web App",
    };
    // The loops below index both tables by code, so a length that differs from its constant has to
    // stop the build, before an entry is missed or read past the end.
    static_assert(sizeof kTypeNames / sizeof kTypeNames[0] == ASSET_TYPE_COUNT, "sixteen codes");
    static_assert(sizeof display / sizeof display[0] == kDisplayNameCount, "thirteen display names");
    for (int code = 0; code < ASSET_TYPE_COUNT; code++) EXPECT_STREQ(type_names[code], kTypeNames[code]);
    for (int code = 0; code < kDisplayNameCount; code++) EXPECT_STREQ(display_names[code], display[code]);
    // The loops use plain integers and would not notice a renumbered enum, so two codes are pinned
    // to their positions in kTypeNames.
    EXPECT_EQ(E_HOST_WEB_SITE, 10);
    EXPECT_EQ(E_PROC_TYPE, 15);
}

TEST_F(PluginTest, ReportHasSixteenBlocksOfZerosBeforeAnything) {
    write_run_status_report();
    const auto &out = dbl::state().status_outputs;
    ASSERT_EQ(out.size(), 16u);
    // Blocks come out in code order, one per code, so the output index is the code. A type that
    // has never run still gets its block.
    for (int code = 0; code < ASSET_TYPE_COUNT; code++) {
        EXPECT_EQ(out[code].module, "host_state");
        EXPECT_EQ(out[code].text, block(kTypeNames[code], 0, 0, 0, 0, 0));
    }
}

TEST_F(PluginTest, ReportShowsHeaderFetchesAndEveryCounterInItsPlace) {
    char buf[32] = "";
    get_host_ip(buf);
    // coll_run differs here: it treats -2 as an empty result and leaves exec_failed alone.
    dbl::state().asset_results[E_HOST_IP] = -2;  // nothing found counts as a failure for the header
    get_host_ip(buf);
    dbl::state().asset_results[E_HOST_IP] = 0;
    get_host_ip(buf);
    // The five counters of one code, set apart so that a swapped column shows.
    run_status[E_HOST_SOFTWARE].run_times = 1;
    run_status[E_HOST_SOFTWARE].exec_failed = 2;
    run_status[E_HOST_SOFTWARE].format_msg_failed = 3;
    // The largest uint32_t, so the single count_up below must bring the reported upload_times to 0
    // without disturbing its neighbours.
    run_status[E_HOST_SOFTWARE].upload_times = 4294967295u;
    run_status[E_HOST_SOFTWARE].upload_failed_times = 5;
    count_up(run_status[E_HOST_SOFTWARE].upload_times);  // wraps to 0
    write_run_status_report();
    const auto &out = dbl::state().status_outputs;
    ASSERT_EQ(out.size(), 16u);
    // Three fetches, of which only the middle one failed.
    EXPECT_EQ(out[E_HOST_IP].text, block("HOST_IP", 3, 1, 0, 0, 0));
    EXPECT_EQ(out[E_HOST_SOFTWARE].text, block("HOST_SOFTWARE", 1, 2, 3, 0, 5));
    EXPECT_EQ(out[E_IP_LIST].text, block("IP_LIST", 0, 0, 0, 0, 0));
}

TEST_F(PluginTest, ConcurrentFetchesLoseNoCount) {
    // With every fetch failing, each call must raise both run_times and exec_failed, so one test
    // covers two contended counters.
    dbl::state().asset_results[E_HOST_IP] = -1;
    constexpr int kThreads = 4;
    constexpr int kEach = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([] {
            char buf[32];
            for (int i = 0; i < kEach; i++) get_host_ip(buf);
        });
    // The totals are final only once all threads have ended: 4 threads of 300 fetches make 1200,
    // and a lost update would leave less.
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(run_status[E_HOST_IP].run_times.load(), uint32_t{kThreads * kEach});
    EXPECT_EQ(run_status[E_HOST_IP].exec_failed.load(), uint32_t{kThreads * kEach});
}

struct StatusCase {
    // The status the handler finds when the request arrives; status_after is what it leaves. Only
    // 1 changes, to 2.
    int agent_status;
    bool loaded;  // the start-up load has run
    const char *file_after;
    int status_after;
};

TEST_F(PluginTest, StatusHandlerSavesOnlyOnAgentStatusOneAndAlwaysAnswers) {
    const StatusCase cases[] = {
        {1, true, "42", 2},
        {0, true, "<none>", 0},
        {2, true, "<none>", 2},
        {3, true, "<none>", 3},
        // Before the start-up load the save is held back; the status is set all the same.
        {1, false, "<none>", 2},
    };
    for (const StatusCase &c : cases) {
        dbl::reset();
        host_state_reset_for_tests();
        if (c.loaded) {
            // Loading comes before the store of 42, so it cannot replace that number. Clearing the
            // files afterwards means that a file found later was written by the handler.
            load_seq_at_startup(&g_host_state_ctx);
            dbl::state().files.clear();
        }
        seq_id_store(&g_host_state_ctx, 42);
        dbl::state().wyr_status = c.agent_status;
        // The handler returns the result of sending the response, so -2 must come back even in the
        // case where the save worked.
        dbl::state().response_result = -2;
        int req_object = 0;
        EXPECT_EQ(host_state_status_handler(&req_object, 77, 1), -2) << c.agent_status;
        EXPECT_EQ(dbl::file(kSeqFile), c.file_after) << c.agent_status;
        EXPECT_EQ(dbl::state().wyr_status.load(), c.status_after);
        EXPECT_EQ(dbl::count_logs("host_state_status_handler"), 1u);
        const bool held = c.agent_status == 1 && !c.loaded;
        EXPECT_EQ(dbl::logs_with("held back").size(), held ? 1u : 0u);
        ASSERT_EQ(dbl::state().responses.size(), 1u);
        const dbl::IpcResponse &r = dbl::state().responses[0];
        // The request pointer, id and kind must reach the response unchanged; the address of a
        // local int is enough to recognise the request.
        EXPECT_EQ(r.req, &req_object);
        EXPECT_EQ(r.req_id, 77u);
        EXPECT_EQ(r.req_kind, 1u);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.text, "recv_succ");
    }
}

TEST_F(PluginTest, RunStatusHandlerAnswersAfterTheWholeReport) {
    dbl::state().response_result = 5;
    int req_object = 0;
    EXPECT_EQ(host_state_obtain_run_status(&req_object, 9, 2), 5);
    EXPECT_EQ(dbl::state().logs.front().text, "==host_state_obtain_run_status");
    EXPECT_EQ(dbl::state().logs.front().severity, LOG_INFO);
    ASSERT_EQ(dbl::state().status_outputs.size(), 16u);
    EXPECT_EQ(dbl::state().status_outputs.back().text, block("PROC_TYPE", 0, 0, 0, 0, 0));
    ASSERT_EQ(dbl::state().responses.size(), 1u);
    const dbl::IpcResponse &r = dbl::state().responses[0];
    // The number of status outputs already made when the response was sent: 16 shows that no block
    // came after the answer.
    EXPECT_EQ(r.outputs_before, 16u);
    EXPECT_EQ(r.req, &req_object);
    EXPECT_EQ(r.req_id, 9u);
    EXPECT_EQ(r.req_kind, 2u);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.text, "recv_succ");
}

}  // namespace
