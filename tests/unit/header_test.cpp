// The host header: its set-up, the 1-minute refresh of the IP texts, the snapshot and its numbering, the
// debug print and the time zone offset.

#include <algorithm>
#include <thread>

#include "plugin_test.h"
#include "time_forms.h"

namespace {

// Checks the life of the header held in g_host_state_ctx. initialize_info fills it,
// update_qor_header renews the IP texts, and get_log_qor_header_util takes snapshots, each using
// up one sequence number. docs() decides what the doubled asset library returns, and start() runs
// the set-up and then opens the gate for snapshots, in that order, because they are refused until
// init_done is set. Later tests run snapshots and refreshes from several threads at once; there
// the texts have to be copied under the header lock, while the numbers must come out distinct and
// without gaps.
class HeaderTest : public PluginTest {
  protected:
    void SetUp() override {
        PluginTest::SetUp();
        docs("{\"host_ip\":\"10.0.0.7\"}", "{\"ip_list\":\"10.0.0.7,192.168.5.1\"}");
    }
    // Replacing the documents after start() does not change the header by itself; the new texts
    // arrive with the next refresh that really fetches.
    static void docs(const std::string &ip, const std::string &list) {
        dbl::state().asset_documents[E_HOST_IP] = ip;
        dbl::state().asset_documents[E_IP_LIST] = list;
    }
    // Start-up as the worker runs it: the header, then init_done.
    static void start() {
        // A fatal assertion in a helper leaves just the helper. If set-up fails here, init_done
        // stays unset and the calling test still runs on.
        ASSERT_EQ(initialize_info(&g_host_state_ctx), 0);
        g_host_state_ctx.init_done.store(1);
    }
    static size_t fetches(int32_t type) {
        return static_cast<size_t>(std::count_if(dbl::state().asset_calls.begin(),
                                                 dbl::state().asset_calls.end(),
                                                 [type](const dbl::AssetCall &c) { return c.type == type; }));
    }
};

TEST_F(HeaderTest, InitializeInfoFillsEveryField) {
    // POSIX zone strings count westwards, so CET-1 lies one hour east of UTC and gives +3600
    // below.
    ScopedTz tz("CET-1");
    // The largest 32-bit value: printed as a signed number, the host id would come out as -1.
    dbl::state().host_id = 4294967295u;
    start();
    host_state_ctx &ctx = g_host_state_ctx;
    EXPECT_NE(ctx.qor_header_mutex, nullptr);
    EXPECT_EQ(ctx.seq_id, 1u);
    EXPECT_STREQ(ctx.host_uuid, "4294967295");
    EXPECT_STREQ(ctx.host_ip, "10.0.0.7");
    EXPECT_STREQ(ctx.ip_list, "10.0.0.7,192.168.5.1");
    EXPECT_EQ(ctx.tz_seconds, 3600);
    for (const char *step :
         {"get_host_ip success. ret: 0", "get_ip_list success. ret: 0", "get_tz_seconds success. ret: 0"})
        EXPECT_EQ(dbl::count_logs(step), 1u) << step;
    EXPECT_EQ(dbl::count_logs("get host_ip[10.0.0.7], ret[0]"), 1u);
    EXPECT_EQ(dbl::count_logs("get ip_list[10.0.0.7,192.168.5.1], ret[0]"), 1u);
    for (const dbl::AssetCall &c : dbl::state().asset_calls) {
        EXPECT_TRUE(c.has_out);
        EXPECT_EQ(c.option, "<null>");
        EXPECT_EQ(c.time_limit, 600);
        EXPECT_EQ(c.five, 5);
        // Both fetches pass the keepalive as their progress callback, along with the same limits,
        // so a slow fetch can still report that the process is alive.
        EXPECT_EQ(c.progress, &feed_keepalive);
    }
}

TEST_F(HeaderTest, FailedStepsAreLoggedAndSetUpGoesOn) {
    // Three steps fail in different ways, and set-up must still return 0 and try each of them.
    dbl::state().asset_results[E_HOST_IP] = -2;
    dbl::state().asset_results[E_IP_LIST] = 4;
    dbl::state().time_seconds_fails = true;
    EXPECT_EQ(initialize_info(&g_host_state_ctx), 0);
    EXPECT_STREQ(g_host_state_ctx.host_ip, "0.0.0.0");
    EXPECT_STREQ(g_host_state_ctx.ip_list, "");
    EXPECT_EQ(g_host_state_ctx.tz_seconds, 0);
    for (const char *line :
         {"get_host_ip fail, ACTION_NONE, ret: -2", "get_ip_list fail, ACTION_NONE, ret: 4",
          "get_tz_seconds fail, ACTION_NONE, ret: -1", "get_assetinfo HOST_IP failed!",
          "get_assetinfo IP_LIST failed!", "time function exec failed!"}) {
        const auto l = dbl::logs_with(line);
        ASSERT_EQ(l.size(), 1u) << line;
        EXPECT_EQ(l[0].severity, LOG_ERR) << line;
    }
    EXPECT_EQ(run_status[E_HOST_IP].exec_failed.load(), 1u);
    EXPECT_EQ(run_status[E_IP_LIST].exec_failed.load(), 1u);
}

TEST_F(HeaderTest, WithoutItsLockTheNumberIsLoadedAndTheTextsWaitForTheFirstRefresh) {
    dbl::state().files["/agent/bin/../var/data/seq_temp.log"] = "41";
    // Any nonzero value stands for a failed lock creation, and initialize_info returns that same
    // value.
    dbl::state().mutex_init_result = 12;
    EXPECT_EQ(initialize_info(&g_host_state_ctx), 12);
    EXPECT_EQ(dbl::count_logs("init qor_header_mutex failed.\n"), 1u);
    EXPECT_EQ(g_host_state_ctx.qor_header_mutex, nullptr);
    // The load needs no lock: numbering goes on from the file, not from 0.
    EXPECT_EQ(g_host_state_ctx.seq_id, 41u);
    EXPECT_EQ(dbl::count_logs("read_seq_from_file suc [41]\n"), 1u);
    // Set-up stopped at the lock: the host id was not written and no asset was fetched. The number
    // had been loaded before that.
    EXPECT_STREQ(g_host_state_ctx.host_uuid, "");
    EXPECT_TRUE(dbl::state().asset_calls.empty());
    g_host_state_ctx.init_done.store(1);
    log_qor_header snap{};
    ASSERT_EQ(get_log_qor_header_util(&snap), 0);
    // The file holds the next number to hand out, not the last one used. From 41 the snapshot gets
    // 41 and the counter moves to 42, which is the value written back below.
    EXPECT_EQ(snap.seq_id, 41u);
    EXPECT_EQ(backup_seq_into_file(seq_id_load(&g_host_state_ctx)), 0);
    // The refresh fills both fields, copying without a lock.
    EXPECT_EQ(update_qor_header(&g_host_state_ctx), 0);
    EXPECT_STREQ(g_host_state_ctx.host_ip, "10.0.0.7");
    EXPECT_STREQ(g_host_state_ctx.ip_list, "10.0.0.7,192.168.5.1");
    // With a null mutex the copy skips locking altogether instead of passing null to the lock
    // call.
    EXPECT_EQ(dbl::state().os_mutex_locks.load(), 0);
}

struct FetchCase {
    const char *name;
    std::string doc;
    int result;  // of the asset library
    const char *before;
    const char *after;
};

TEST_F(HeaderTest, HostIpFetchKeepsOrReplacesTheText) {
    const std::string forty(40, '1');
    const FetchCase cases[] = {
        {"text", "{\"host_ip\":\"10.9.9.9\"}", 0, "1.1.1.1", "10.9.9.9"},
        {"failure", "{}", -1, "1.1.1.1", "0.0.0.0"},
        {"nothing found", "{}", -2, "", "0.0.0.0"},
        {"number member", "{\"host_ip\":17}", 0, "1.1.1.1", "1.1.1.1"},
        {"missing member", "{\"ip\":\"2.2.2.2\"}", 0, "1.1.1.1", "1.1.1.1"},
        {"array document", "[\"10.9.9.9\"]", 0, "1.1.1.1", "1.1.1.1"},
        {"too long", "{\"host_ip\":\"" + forty + "\"}", 0, "", "1111111111111111111111111111111"},
    };
    for (const FetchCase &c : cases) {
        dbl::reset();
        dbl::state().asset_documents[E_HOST_IP] = c.doc;
        dbl::state().asset_results[E_HOST_IP] = c.result;
        // get_host_ip takes a bare pointer and assumes room for 32 bytes, so a caller must not
        // pass less.
        char buf[32];
        snprintf(buf, sizeof buf, "%s", c.before);
        EXPECT_EQ(get_host_ip(buf), c.result) << c.name;
        EXPECT_STREQ(buf, c.after) << c.name;
    }
}

TEST_F(HeaderTest, FailedListFetchKeepsTheOldList) {
    dbl::state().asset_results[E_IP_LIST] = -1;
    // As with the address, no size is passed: get_ip_list can write 4095 characters and a
    // terminator, so the buffer has the full size of the field.
    char buf[4096] = "10.1.1.1";
    EXPECT_EQ(get_ip_list(buf), -1);
    EXPECT_STREQ(buf, "10.1.1.1");
    // A failed fetch counts as a run as well as a failure.
    EXPECT_EQ(run_status[E_IP_LIST].run_times.load(), 1u);
    EXPECT_EQ(run_status[E_IP_LIST].exec_failed.load(), 1u);
}

TEST_F(HeaderTest, MemberThatIsNotTextLogsTheWholeDocument) {
    struct Case {
        const char *doc;
        const char *printed;
    };
    const Case cases[] = {
        {"{\"host_ip\":5}", "{\"host_ip\":5}"},
        {"{\"host_ip\":null,\"x\":[1]}", "{\"host_ip\":null,\"x\":[1]}"},
        {"{\"host_ip\":{\"v\":\"1.2.3.4\"}}", "{\"host_ip\":{\"v\":\"1.2.3.4\"}}"},
    };
    for (const Case &c : cases) {
        dbl::reset();
        cJSON *doc = cJSON_Parse(c.doc);
        char buf[32] = "keep";
        // The result is 0 although nothing was copied. A caller learns of the missing text only
        // from the unchanged buffer or the debug line.
        EXPECT_EQ(get_str_from_json_dict(doc, "host_ip", buf, sizeof buf), 0);
        EXPECT_STREQ(buf, "keep");
        const auto l = dbl::logs_with("value is empty");
        ASSERT_EQ(l.size(), 1u) << c.doc;
        EXPECT_EQ(l[0].text,
                  std::string("[get_str_from_json_dict] host_ip value is empty, json_dict: ") + c.printed);
        EXPECT_EQ(l[0].severity, LOG_DEBUG);
        // The document still belongs to the caller after the call.
        cJSON_Delete(doc);
    }
    // No document at all: the same line with an empty text.
    dbl::reset();
    char buf[8] = "keep";
    EXPECT_EQ(get_str_from_json_dict(nullptr, "ip_list", buf, sizeof buf), 0);
    EXPECT_EQ(dbl::count_logs("[get_str_from_json_dict] ip_list value is empty, json_dict: "), 1u);
}

TEST_F(HeaderTest, RefreshRunsOnCallsOneAndSixtyOneOnly) {
    start();
    dbl::state().asset_calls.clear();
    std::vector<int> ip_calls;
    std::vector<int> list_calls;
    // 120 calls cover two full rounds: fetches on calls 1 and 61, with the next one due on call
    // 121. Call 1 fetches even though start() has already filled both fields.
    for (int call = 1; call <= 120; call++) {
        const size_t ip_before = fetches(E_HOST_IP);
        const size_t list_before = fetches(E_IP_LIST);
        EXPECT_EQ(update_qor_header(&g_host_state_ctx), 0);
        if (fetches(E_HOST_IP) != ip_before) ip_calls.push_back(call);
        if (fetches(E_IP_LIST) != list_before) list_calls.push_back(call);
    }
    EXPECT_EQ(ip_calls, (std::vector<int>{1, 61}));
    EXPECT_EQ(list_calls, (std::vector<int>{1, 61}));
    EXPECT_EQ(dbl::count_logs("get_host_ip: 10.0.0.7"), 2u);
    EXPECT_EQ(dbl::count_logs("get_ip_list: 10.0.0.7,192.168.5.1"), 2u);
    EXPECT_EQ(dbl::logs_with("get_host_ip: ")[0].severity, LOG_INFO);
}

TEST_F(HeaderTest, EmptyFieldIsRefreshedOnEveryCallUntilItHoldsText) {
    docs("{}", "{\"ip_list\":\"a\"}");
    // The address document holds no text, so the field stays empty and all five calls fetch it.
    // The list gets its text on the first call and then waits, which shows that the two fields are
    // counted separately.
    for (int call = 0; call < 5; call++) update_qor_header(&g_host_state_ctx);
    EXPECT_EQ(fetches(E_HOST_IP), 5u);
    EXPECT_EQ(fetches(E_IP_LIST), 1u);
    // Text at last: the count restarts from that refresh.
    docs("{\"host_ip\":\"10.0.0.8\"}", "{\"ip_list\":\"a\"}");
    // The first of these 60 calls fetches and fills the field, making 6 in all. The other 59 just
    // count, and the call after the loop is the 61st, which fetches again.
    for (int call = 0; call < 60; call++) update_qor_header(&g_host_state_ctx);
    EXPECT_EQ(fetches(E_HOST_IP), 6u);
    update_qor_header(&g_host_state_ctx);
    EXPECT_EQ(fetches(E_HOST_IP), 7u);
}

TEST_F(HeaderTest, LongListIsCutAndTheFieldStaysTerminated) {
    const std::string list(5000, '7');
    docs("{\"host_ip\":\"10.0.0.7\"}", "{\"ip_list\":\"" + list + "\"}");
    start();
    // The field has 4096 bytes: 4095 characters of text and the terminator checked on the next
    // line.
    EXPECT_EQ(std::string(g_host_state_ctx.ip_list), list.substr(0, 4095));
    EXPECT_EQ(g_host_state_ctx.ip_list[4095], '\0');
    // A shorter text replaces it whole.
    docs("{\"host_ip\":\"10.0.0.7\"}", "{\"ip_list\":\"short\"}");
    // This is the first refresh call after set-up, so it fetches at once and no waiting calls are
    // needed.
    update_qor_header(&g_host_state_ctx);
    EXPECT_STREQ(g_host_state_ctx.ip_list, "short");
}

TEST_F(HeaderTest, SnapshotRefusals) {
    // init_done is still 0 here, yet the result is -103 and not -102: the null check comes first.
    EXPECT_EQ(get_log_qor_header_util(nullptr), -103);
    log_qor_header snap{};
    ASSERT_EQ(initialize_info(&g_host_state_ctx), 0);
    // Set-up alone does not admit snapshots; init_done is a separate switch.
    EXPECT_EQ(get_log_qor_header_util(&snap), -102);
    EXPECT_EQ(g_host_state_ctx.seq_id, 1u);
    g_host_state_ctx.init_done.store(1);
    dbl::state().utc_now_result = -1;
    EXPECT_EQ(get_log_qor_header_util(&snap), -1);
    // The clock is read before the number is taken, so a failed reading uses none up.
    EXPECT_EQ(g_host_state_ctx.seq_id, 1u);
}

TEST_F(HeaderTest, SnapshotCarriesTheHeaderAndTakesTheNextNumber) {
    ScopedTz tz("EST5EDT");
    start();
    log_qor_header a{};
    log_qor_header b{};
    ASSERT_EQ(get_log_qor_header_util(&a), 0);
    // One and a half seconds separate the two forms of the time: the text keeps the milliseconds
    // as 21.500, while time_ms drops them and ends in 1000, not 1500.
    dbl::advance_ms(1500);
    ASSERT_EQ(get_log_qor_header_util(&b), 0);
    EXPECT_EQ(a.seq_id, 1u);
    EXPECT_EQ(b.seq_id, 2u);
    EXPECT_EQ(g_host_state_ctx.seq_id, 3u);
    EXPECT_STREQ(a.time_str, "2023-11-14T22:13:20.000Z");
    EXPECT_EQ(a.time_ms, 1700000000000u);
    EXPECT_STREQ(b.time_str, "2023-11-14T22:13:21.500Z");
    EXPECT_EQ(b.time_ms, 1700000001000u);
    // On char pointers EXPECT_EQ compares addresses. The snapshot points into the context and
    // holds no copy, so its texts can change with a later refresh.
    EXPECT_EQ(a.host_uuid, g_host_state_ctx.host_uuid);
    EXPECT_EQ(a.host_ip, g_host_state_ctx.host_ip);
    EXPECT_EQ(a.ip_list, g_host_state_ctx.ip_list);
    EXPECT_EQ(a.tz_seconds, -18000);
}

TEST_F(HeaderTest, DebugPrintConsumesANumber) {
    print_qor_header();
    const auto failed = dbl::logs_with("log_qor_header get failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].text, "log_qor_header get failed , ret = -102");
    EXPECT_EQ(failed[0].severity, LOG_ERR);

    start();
    dbl::state().logs.clear();
    print_qor_header();
    EXPECT_EQ(dbl::log_texts(),
              (std::vector<std::string>{"seq_id\t-> 1", "host_uuid\t-> 1234567", "host_ip\t-> 10.0.0.7",
                                        "ip_list\t-> 10.0.0.7,192.168.5.1"}));
    for (const dbl::LogLine &l : dbl::state().logs) EXPECT_EQ(l.severity, LOG_INFO);
    log_qor_header next{};
    ASSERT_EQ(get_log_qor_header_util(&next), 0);
    // The debug print took number 1 for itself, so the next snapshot gets 2. Printing the header
    // therefore leaves a gap in the numbers that are sent.
    EXPECT_EQ(next.seq_id, 2u);
}

struct TzCase {
    const char *zone;
    int month;  // January or July of 2026, at noon UTC
    int64_t seconds;
    int dst;  // daylight saving in force then
};

TEST_F(HeaderTest, TimeZoneOffsetIsStandardTimeEastPositive) {
    // The offset ignores daylight saving: CET-1CEST in July gives 3600, not 7200, and EST5EDT
    // gives -5 * 3600 = -18000 in both months. IST-5:30 checks a part-hour zone: 5 * 3600 + 30 *
    // 60 = 19800.
    const TzCase cases[] = {
        // Plain POSIX forms: the Windows C library reads these too (with its own daylight saving dates).
        {"UTC0", 1, 0, 0},         {"CET-1", 1, 3600, 0},     {"CET-1CEST", 7, 3600, 1},
        {"EST5EDT", 1, -18000, 0}, {"EST5EDT", 7, -18000, 1}, {"IST-5:30", 7, 19800, 0},
    };
    for (const TzCase &c : cases) {
        dbl::reset();
        ScopedTz tz(c.zone);
        dbl::set_utc(2026, c.month, 15, 12, 0, 0, 0);
#ifndef _WIN32
        // The case is what it says: daylight saving is (or is not) in force at that instant. Windows C
        // libraries differ on whether a TZ string brings daylight saving at all, so only POSIX checks.
        struct tm local {};
        ASSERT_EQ(os_localtime(os_time_seconds(), &local), 0);
        EXPECT_EQ(local.tm_isdst > 0 ? 1 : 0, c.dst) << c.zone << " month " << c.month;
#endif
        // A start value that no case expects, so a call that returned 0 without writing the offset
        // would be noticed.
        int64_t out = 99;
        EXPECT_EQ(get_tz_seconds(&out), 0) << c.zone;
        EXPECT_EQ(out, c.seconds) << c.zone << " month " << c.month;
        const auto l = dbl::logs_with("tz_secondes: ");
        ASSERT_EQ(l.size(), 1u);
        EXPECT_EQ(l[0].text, "tz_secondes: " + std::to_string(c.seconds) + "\n");
        EXPECT_EQ(l[0].severity, LOG_DEBUG);
    }
}

TEST_F(HeaderTest, TimeZoneFailuresLeaveTheOffsetAlone) {
    struct Case {
        const char *line;
        void (*arrange)();
    };
    // mktime has two rows because the offset needs two conversions, and a failure of either has to
    // be caught. Both log the same line.
    const Case cases[] = {
        {"time function exec failed!", [] { dbl::state().time_seconds_fails = true; }},
        {"gmtime_s function exec failed!", [] { dbl::state().gmtime_fails = true; }},
        {"localtime_s function exec failed!", [] { dbl::state().localtime_fails = true; }},
        {"mktime function exec failed!", [] { dbl::state().failing_mktimes = {1}; }},
        {"mktime function exec failed!", [] { dbl::state().failing_mktimes = {2}; }},
    };
    for (const Case &c : cases) {
        dbl::reset();
        c.arrange();
        int64_t out = 77;
        EXPECT_EQ(get_tz_seconds(&out), -1) << c.line;
        // The caller's value survives a failure, so an offset found earlier is not replaced by a
        // wrong one.
        EXPECT_EQ(out, 77) << c.line;
        // One line per case also shows that the function stops at the first failed step.
        ASSERT_EQ(dbl::state().logs.size(), 1u) << c.line;
        EXPECT_EQ(dbl::state().logs[0].text, c.line);
        EXPECT_EQ(dbl::state().logs[0].severity, LOG_ERR);
    }
}

TEST_F(HeaderTest, ConcurrentSnapshotsGetDistinctNumbersWithoutGaps) {
    start();
    constexpr int kThreads = 8;
    constexpr int kEach = 2000;
    std::vector<std::vector<uint64_t>> taken;
    // The threads write their numbers into taken, so it must outlive them and may be read only
    // after the joins.
    std::vector<std::thread> threads = take_snapshots(kThreads, kEach, &taken);
    for (std::thread &t : threads) t.join();
    const std::vector<uint64_t> all = all_sorted(taken);
    ASSERT_EQ(all.size(), size_t{kThreads} * kEach);
    // Numbering starts at 1, so after sorting index i must hold i + 1. A duplicate or a gap shifts
    // the values and is caught at the first place it shows.
    for (size_t i = 0; i < all.size(); i++) ASSERT_EQ(all[i], i + 1) << "duplicate or gap at " << i;
    // 8 threads times 2000 snapshots use up 1 to 16000, which leaves 16001 as the next number.
    EXPECT_EQ(g_host_state_ctx.seq_id, all.size() + 1);
}

TEST_F(HeaderTest, ReadersCopyingUnderTheLockNeverSeeAMixedList) {
    // The two lists differ in both letter and length, so a copy taken halfway through a change
    // would hold both letters or a wrong length and match neither.
    const std::string a(3000, 'a');
    const std::string b(2000, 'b');
    docs("{\"host_ip\":\"10.0.0.7\"}", "{\"ip_list\":\"" + a + "\"}");
    start();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Every 60th call refreshes; the document alternates between two lists of different lengths.
        for (int call = 0; call < 60 * 40; call++) {
            // The document is swapped on the call before a refresh. At call 59 it becomes list b,
            // and call 60 fetches it; at call 119 it goes back to a. Only the writer thread
            // touches the documents, so they need no lock.
            if (call % 60 == 59)
                docs("{\"host_ip\":\"10.0.0.7\"}", "{\"ip_list\":\"" + ((call / 60) % 2 ? a : b) + "\"}");
            update_qor_header(&g_host_state_ctx);
        }
        done.store(true);
    });
    int mixed = 0;
    int reads = 0;
    std::vector<std::thread> readers;
    std::mutex count_mu;
    for (int r = 0; r < 3; r++)
        readers.emplace_back([&] {
            int local_mixed = 0;
            int local_reads = 0;
            // The second condition makes a reader take at least one copy even when the writer has
            // finished before it starts.
            while (!done.load() || local_reads == 0) {
                log_qor_header snap{};
                if (get_log_qor_header_util(&snap) != 0) continue;
                header_texts texts;
                // The snapshot only points at the shared texts. Reading snap.ip_list directly
                // would race with the writer, so the copy is made by the helper that takes the
                // lock.
                copy_header_texts(snap, &texts);
                const std::string got = texts.ip_list;
                if (got != a && got != b) local_mixed++;
                local_reads++;
            }
            // The readers count locally and add up once at the end, so this mutex does not slow
            // the loop or hide a race in it.
            std::lock_guard<std::mutex> lock(count_mu);
            mixed += local_mixed;
            reads += local_reads;
        });
    writer.join();
    for (std::thread &t : readers) t.join();
    EXPECT_EQ(mixed, 0);
    // Without any reads the check for mixed lists would pass while proving nothing.
    EXPECT_GT(reads, 0);
}

}  // namespace
