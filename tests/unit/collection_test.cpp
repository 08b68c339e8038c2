// The collection run with its outcome lines and counters, its batch forms, and the start-up collection
// with its retry timer.

#include <string>
#include <vector>

#include "collection.h"
#include "plugin_test.h"

namespace {

// Runs collections through coll_run and its callers, and checks the log lines, counters, uploads
// and retry timer they leave behind. SetUp initialises the host state and sets init_done, without
// which a run stops at its envelope, then clears the logs and asset calls so that tests count from
// nothing. Tests choose library results, documents, upload results or the module switch first,
// then read counter(), seq() and runs(). The start-up tests also advance the clock and pump
// ky_event_loop_once() to make the retry timer fire.
class CollectionTest : public PluginTest {
  protected:
    void SetUp() override {
        PluginTest::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with a
        // half-initialised host state.
        ASSERT_EQ(initialize_info(&g_host_state_ctx), 0);
        g_host_state_ctx.init_done.store(1);
        dbl::state().logs.clear();
        dbl::state().asset_calls.clear();
    }
    // Reads one counter by its position in the array, which must stay in the order of the enum
    // below. The index is not checked, so it has to be 0 to 4.
    static uint32_t counter(int32_t type, int which) {
        const run_status_counters &c = run_status[type];
        const std::atomic<uint32_t> *all[] = {&c.run_times, &c.exec_failed, &c.format_msg_failed,
                                              &c.upload_times, &c.upload_failed_times};
        return all[which]->load();
    }
    // The current sequence number; comparing it before and after a run shows whether the run took
    // one.
    static uint64_t seq() { return g_host_state_ctx.seq_id; }
    // The "start coll run" lines, in order.
    static std::vector<std::string> runs() {
        std::vector<std::string> out;
        for (const std::string &t : dbl::log_texts())
            if (t.rfind("start coll run ", 0) == 0) out.push_back(t.substr(15));
        return out;
    }
};

// Indexes for counter(), in the order of its array.
enum { RUN_TIMES, EXEC_FAILED, FORMAT_FAILED, UPLOADS, UPLOAD_FAILED };

TEST_F(CollectionTest, TypesOutsideTheUploadRangeAreRefusedWithOneLine) {
    // Types 1 to 12 are accepted, so 0 and 13 are the nearest values outside. 15 is a real code,
    // E_PROC_TYPE, that still may not be uploaded.
    for (int32_t type : {0, 13, 15, -1, 1000}) {
        dbl::state().logs.clear();
        EXPECT_EQ(coll_run(type, COLL_MODE_FULL), -1);
        EXPECT_EQ(dbl::log_texts(), std::vector<std::string>{"[coll_run] params error!"});
    }
    EXPECT_TRUE(dbl::state().asset_calls.empty());
}

TEST_F(CollectionTest, CronCollectsNothing) {
    // Cron reports success so that callers running a whole group do not see a failure, yet not
    // even run_times goes up.
    EXPECT_EQ(coll_run(E_HOST_CRON, COLL_MODE_SIMPLE), 0);
    EXPECT_EQ(dbl::log_texts(), (std::vector<std::string>{"start coll run HOST_CRON",
                                                          "windows not support E_HOST_CRON, return"}));
    EXPECT_TRUE(dbl::state().asset_calls.empty());
    for (int which = RUN_TIMES; which <= UPLOAD_FAILED; which++) EXPECT_EQ(counter(E_HOST_CRON, which), 0u);
}

TEST_F(CollectionTest, LibraryOutcomes) {
    const uint64_t before = seq();
    // -2 means that the library found nothing: the run ends with 0 and no failure is counted.
    // Another negative status, -5 below, is returned as it is and counted.
    dbl::state().asset_results[E_HOST_INFO] = -2;
    EXPECT_EQ(coll_run(E_HOST_INFO, COLL_MODE_FULL), 0);
    EXPECT_EQ(dbl::count_logs("assetinfo result is zero"), 1u);
    EXPECT_EQ(counter(E_HOST_INFO, EXEC_FAILED), 0u);

    dbl::state().asset_results[E_HOST_STATUS] = -5;
    EXPECT_EQ(coll_run(E_HOST_STATUS, COLL_MODE_FULL), -5);
    EXPECT_EQ(dbl::count_logs("get_assetinfo HOST_STATUS failed!"), 1u);
    EXPECT_EQ(counter(E_HOST_STATUS, EXEC_FAILED), 1u);
    // Both runs ended before an envelope was made, so neither used up a sequence number.
    EXPECT_EQ(seq(), before);
    EXPECT_TRUE(dbl::bridges().uploads.empty());
    // The arguments must be the same whatever the outcome, including the keepalive callback passed
    // as progress.
    for (const dbl::AssetCall &c : dbl::state().asset_calls) {
        EXPECT_TRUE(c.has_out);
        EXPECT_EQ(c.time_limit, 600);
        EXPECT_EQ(c.five, 5);
        EXPECT_EQ(c.progress, &feed_keepalive);
    }
}

TEST_F(CollectionTest, ModeDecidesOptionAndEnrichment) {
    // The empty process_md5 is the field that enrichment fills, and the single entry means at most
    // one lookup per run.
    const char kProcesses[] = "{\"list\":[{\"process_path\":\"/bin/a\",\"process_md5\":\"\"}]}";
    dbl::state().asset_documents[E_HOST_PROCESS] = kProcesses;
    dbl::state().asset_documents[E_HOST_USER] = kProcesses;
    dbl::bridges().md5["/bin/a"] = "0123456789abcdef0123456789abcdef";
    struct Case {
        int32_t type;
        uint8_t mode;
        const char *option;
        size_t md5_lookups;
    } cases[] = {
        {E_HOST_PROCESS, COLL_MODE_SIMPLE, "simple_level", 0},
        {E_HOST_USER, COLL_MODE_SIMPLE, "<null>", 0},
        {E_HOST_PROCESS, COLL_MODE_FULL, "<null>", 1},
        {E_HOST_USER, COLL_MODE_FULL, "<null>", 1},
        {E_HOST_PROCESS, 7, "<null>", 0},
    };
    for (const Case &c : cases) {
        // Only the recordings are cleared; the documents and the checksum for /bin/a must last
        // through all cases.
        dbl::state().asset_calls.clear();
        dbl::bridges().md5_paths.clear();
        dbl::bridges().uploads.clear();
        EXPECT_EQ(coll_run(c.type, c.mode), 0);
        ASSERT_EQ(dbl::state().asset_calls.size(), 1u);
        EXPECT_EQ(dbl::state().asset_calls[0].option, c.option);
        EXPECT_EQ(dbl::bridges().md5_paths.size(), c.md5_lookups);
        ASSERT_EQ(dbl::bridges().uploads.size(), 1u);
        // Half of the checksum is enough to tell whether the lookup's result reached the uploaded
        // text, and not just that a lookup was made.
        const bool filled = dbl::bridges().uploads[0].find("0123456789abcdef") != std::string::npos;
        EXPECT_EQ(filled, c.md5_lookups == 1);
    }
}

TEST_F(CollectionTest, EnvelopeRefusedBeforeStartUpEnds) {
    g_host_state_ctx.init_done.store(0);
    // The envelope's own status is returned, and the failure goes to format_msg_failed.
    EXPECT_EQ(coll_run(E_HOST_SOFTWARE, COLL_MODE_FULL), -102);
    EXPECT_EQ(dbl::count_logs("format_info failed!"), 1u);
    EXPECT_EQ(counter(E_HOST_SOFTWARE, FORMAT_FAILED), 1u);
    EXPECT_TRUE(dbl::bridges().uploads.empty());
}

TEST_F(CollectionTest, ClosedSwitchHoldsTheUploadBackButTakesANumber) {
    dbl::bridges().switch_open = false;
    const uint64_t before = seq();
    EXPECT_EQ(coll_run(E_HOST_INFO, COLL_MODE_FULL), 0);
    // The number is spent although nothing is sent, so uploaded sequence numbers can have gaps.
    EXPECT_EQ(seq(), before + 1);
    EXPECT_TRUE(dbl::bridges().uploads.empty());
    EXPECT_EQ(counter(E_HOST_INFO, UPLOADS), 0u);
    const auto held = dbl::logs_with("module_switch is closed, won't to upload.");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].severity, LOG_DEBUG);
    // The held-back line carries the envelope itself, which is how the test sees that it was
    // built.
    EXPECT_NE(held[0].text.find("\"app_name\":\"brim-windows\""), std::string::npos);
    EXPECT_TRUE(dbl::logs_with("finish").empty());
}

TEST_F(CollectionTest, UploadStatusesAreCountedAndReturned) {
    struct Case {
        // Negative statuses count as failures and positive ones such as 2 do not. The severity
        // changes between -99, logged at debug, and -100, logged as an error.
        int32_t status;
        uint32_t failed;
        int failure_severity;  // -1: no failure line
    } cases[] = {{0, 0, -1},          {2, 0, -1},         {-3, 1, LOG_DEBUG},
                 {-99, 1, LOG_DEBUG}, {-100, 1, LOG_ERR}, {-250, 1, LOG_ERR}};
    for (const Case &c : cases) {
        // Counters add up from one run to the next, so both are zeroed to let each case expect
        // exactly 1 upload.
        run_status[E_HOST_WEB_SITE].upload_times.store(0);
        run_status[E_HOST_WEB_SITE].upload_failed_times.store(0);
        dbl::state().logs.clear();
        // Replacing the whole object drops earlier uploads and unused results; the new result must
        // be set after it.
        dbl::bridges() = dbl::Bridges{};
        dbl::bridges().upload_results = {c.status};
        EXPECT_EQ(coll_run(E_HOST_WEB_SITE, COLL_MODE_FULL), c.status);
        EXPECT_EQ(counter(E_HOST_WEB_SITE, UPLOADS), 1u);
        EXPECT_EQ(counter(E_HOST_WEB_SITE, UPLOAD_FAILED), c.failed);
        const auto failure = dbl::logs_with("upload2mgr failed.[");
        ASSERT_EQ(failure.size(), c.failure_severity < 0 ? 0u : 1u) << c.status;
        if (!failure.empty()) {
            EXPECT_EQ(failure[0].text, "upload2mgr failed.[" + std::to_string(c.status) + "]\n");
            EXPECT_EQ(failure[0].severity, c.failure_severity);
        }
        const auto texts = dbl::log_texts();
        // The finish line comes last even when the upload failed, unlike a run held back by the
        // switch, which logs none.
        EXPECT_EQ(texts.back(), "\t\t\t\tcoll run HOST_WEB_SITE finish");
        // The text handed over is the logged envelope, its length without the terminator.
        ASSERT_EQ(dbl::bridges().uploads.size(), 1u);
        EXPECT_EQ(dbl::bridges().upload_lengths[0], dbl::bridges().uploads[0].size());
        EXPECT_EQ(dbl::count_logs("upload2mgr: " + dbl::bridges().uploads[0]), 1u);
    }
}

TEST_F(CollectionTest, FlaggedTypesAreRunBitByBit) {
    struct Case {
        uint32_t mask;
        std::vector<std::string> runs;
        size_t params_errors;
        std::string flag_line;
    } cases[] = {
        {0, {}, 0, "current upload flag: 0"},
        {9, {"HOST_PROCESS"}, 1, "current upload flag: 9"},
        {0x80000040u, {"HOST_CRON"}, 1, "current upload flag: -2147483584"},
        {0xffffe000u, {}, 19, "current upload flag: -8192"},
    };
    for (const Case &c : cases) {
        dbl::state().logs.clear();
        dbl::state().upload_flag = c.mask;
        EXPECT_EQ(parse_and_upload_asset(), 0);
        EXPECT_EQ(dbl::log_texts().front(), c.flag_line);
        EXPECT_EQ(runs(), c.runs);
        EXPECT_EQ(dbl::count_logs("[coll_run] params error!"), c.params_errors);
        size_t bits = 0;
        // Each step clears the lowest set bit, so 9 goes to 8, then 0, and counts 2. Refused types
        // log their "coll and upload type" line too.
        for (uint32_t m = c.mask; m != 0; m &= m - 1) bits++;
        EXPECT_EQ(dbl::logs_with("coll and upload type ").size(), bits);
    }
}

TEST_F(CollectionTest, RunAllRunsTwelveTypesWhateverEachReturns) {
    dbl::state().asset_results[E_HOST_STATUS] = -9;
    // Failed uploads must not stop the loop any more than the failed fetch of HOST_STATUS does.
    dbl::bridges().upload_results = {-100, -100, -100};
    coll_run_all();
    EXPECT_EQ(runs(), (std::vector<std::string>{"HOST_INFO", "HOST_STATUS", "HOST_PROCESS", "HOST_USER",
                                                "HOST_PORT_LISTENING", "HOST_CRON", "HOST_SOFTWARE",
                                                "HOST_DATABASE", "HOST_WEB_SERVICE", "HOST_WEB_SITE",
                                                "HOST_WEB_FRAME", "HOST_WEB_APP"}));
    // Twelve runs less HOST_STATUS, whose fetch failed, and HOST_CRON, which collects nothing.
    // Uploads that returned -100 are still recorded.
    EXPECT_EQ(dbl::bridges().uploads.size(), 10u);
}

// ---- start-up collection ------------------------------------------------------------------------------

TEST_F(CollectionTest, StartUpCollectionThatSucceedsSetsUpNoRetry) {
    init_coll();
    // Twelve types, with two of them run a second time.
    EXPECT_EQ(runs().size(), 14u);
    EXPECT_EQ(dbl::count_logs("coll init ret:0"), 1u);
    EXPECT_EQ(dbl::count_logs("init coll success."), 1u);
    EXPECT_TRUE(dbl::state().timer_calls.empty());
    // The process inventory and the ports come twice: simple first, then full.
    size_t process = 0, ports = 0;
    for (const std::string &r : runs()) {
        // The comparison adds 1 for a match and 0 otherwise.
        process += r == "HOST_PROCESS";
        ports += r == "HOST_PORT_LISTENING";
    }
    EXPECT_EQ(process, 2u);
    EXPECT_EQ(ports, 2u);
}

TEST_F(CollectionTest, GroupsFailAndAreRetriedUntilTheyPass) {
    dbl::state().asset_results[E_HOST_USER] = -5;      // simple group
    dbl::state().asset_results[E_HOST_SOFTWARE] = -5;  // apps group
    init_coll();
    // The failed groups are reported as a mask: 1 for the simple group plus 4 for the apps group
    // gives 5.
    EXPECT_EQ(dbl::count_logs("init coll failed type:5, start timer retry success."), 1u);
    ASSERT_EQ(dbl::state().timer_calls.size(), 1u);
    // The first firing and the later ones are both a minute apart, so one repeating timer serves
    // all retries.
    EXPECT_EQ(dbl::state().timer_calls[0].delay_ms, 60000u);
    EXPECT_EQ(dbl::state().timer_calls[0].period_ms, 60000u);

    // First retry: the users come back, the software does not.
    dbl::state().asset_results.erase(E_HOST_USER);
    dbl::state().logs.clear();
    // Advancing the clock only makes the timer due; the callback runs when the loop is pumped.
    dbl::advance_ms(60000);
    ky_event_loop_once();
    EXPECT_EQ(dbl::count_logs("retry init coll times:1"), 1u);
    // The simple group has passed and left the mask, so 5 has become 4 and the next firing runs
    // less.
    EXPECT_EQ(dbl::count_logs("retry init coll failed type:4."), 1u);
    // Six runs per group. A group is repeated whole, even if only one of its types failed.
    EXPECT_EQ(runs().size(), 12u);  // the simple group and the apps group
    // Second retry runs the apps group only, and still logs the simple line.
    dbl::state().logs.clear();
    dbl::state().asset_results.erase(E_HOST_SOFTWARE);
    dbl::advance_ms(60000);
    ky_event_loop_once();
    EXPECT_EQ(runs(), (std::vector<std::string>{"HOST_SOFTWARE", "HOST_DATABASE", "HOST_WEB_SERVICE",
                                                "HOST_WEB_SITE", "HOST_WEB_FRAME", "HOST_WEB_APP"}));
    EXPECT_EQ(dbl::count_logs("------------level simple coll finish------------"), 1u);
    EXPECT_EQ(dbl::count_logs("retry init coll success"), 1u);
    EXPECT_EQ(dbl::live_timers(), 0u);
    // Ten more minutes would cover several periods; a pump that returns 0 shows that the finished
    // timer does not fire again.
    dbl::advance_ms(600000);
    EXPECT_EQ(ky_event_loop_once(), 0);
}

TEST_F(CollectionTest, RetriesStopAfterThree) {
    dbl::state().asset_results[E_HOST_WEB_APP] = -5;
    init_coll();
    // Three firings retry, and the fourth only finds the limit reached and stops the timer. That
    // is why four pumps give three "failed type:4" lines.
    for (int firing = 1; firing <= 4; firing++) {
        dbl::advance_ms(60000);
        ASSERT_EQ(ky_event_loop_once(), 1) << firing;
    }
    for (int n = 1; n <= 3; n++) EXPECT_EQ(dbl::count_logs("retry init coll times:" + std::to_string(n)), 1u);
    EXPECT_EQ(dbl::count_logs("retry init coll failed type:4."), 3u);
    EXPECT_EQ(dbl::count_logs("retry init coll timer over times:3, stop timer."), 1u);
    EXPECT_EQ(dbl::live_timers(), 0u);
}

TEST_F(CollectionTest, StartUpCollectionEdges) {
    // The switch holding every upload back is a success: no retry.
    dbl::bridges().switch_open = false;
    // Each held-back run returns 0, so no group is marked as failed.
    init_coll();
    EXPECT_EQ(dbl::count_logs("init coll success."), 1u);
    // An empty mask runs nothing but still logs the simple line.
    dbl::state().logs.clear();
    // The simple line is logged whether or not the simple group is in the mask, as the second
    // retry above also shows.
    EXPECT_EQ(coll_by_groups(0), 0);
    EXPECT_EQ(dbl::log_texts(), (std::vector<std::string>{"------------level simple coll finish------------",
                                                          "coll init ret:0"}));
    // A retry timer that cannot be started: one line, the record released (checked under ASan).
    dbl::bridges().switch_open = true;
    dbl::state().asset_results[E_HOST_INFO] = -5;
    // Collection has to fail first, through E_HOST_INFO, or the timer would never be started and
    // this setting would have no effect.
    dbl::state().failing_timer_arms = {1};
    init_coll();
    EXPECT_EQ(dbl::count_logs("retry init coll failed: timer start error."), 1u);
    // A firing without a timer or without data changes nothing.
    ky_timer_t empty{nullptr};
    // Both calls must return before using the timer's data: the first has no timer, the second a
    // timer whose data is null. Each logs the same line, hence the count of 2.
    retry_init_coll_func(nullptr);
    retry_init_coll_func(&empty);
    EXPECT_EQ(dbl::count_logs("init coll timer is null or timer data is null"), 2u);
}

}  // namespace
