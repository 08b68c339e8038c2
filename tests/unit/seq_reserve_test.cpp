// Sequence numbers never repeat, whenever the process dies while stores work: the file always holds a
// mark above every number handed out, stored ahead a block at a time (one store per block, not per
// snapshot; by the store thread once half a block is used), topped up by the minute's save, set to the
// exact next number by the stop's save. A store that fails holds no number back. Numbers never wrap
// through 0 or the all-ones value. A crash is a restart of the module state over the doubles' file.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "plugin_test.h"
#include "time_forms.h"

namespace {

const std::string kSeqFile = "/agent/bin/../var/data/seq_temp.log";
constexpr uint64_t kAllOnes = ~uint64_t{0};

class SeqReserveTest : public PluginTest {
  protected:
    static void put(const std::string &content) { dbl::state().files[kSeqFile] = content; }
    // A start of the plug-in over whatever the file holds: fresh module state, the start-up load, and
    // snapshots admitted. The file (the doubles' disk) is all that survives.
    static void restart() {
        host_state_reset_for_tests();
        load_seq_at_startup(&g_host_state_ctx);
        g_host_state_ctx.init_done.store(1);
    }
    // A start over a file holding content with nothing left of an earlier case, then the whole first
    // block taken, so that the next number meets the stored mark. The block's size.
    static uint64_t start_and_use_the_first_block(const char *content) {
        dbl::reset();
        host_state_reset_for_tests();
        put(content);
        restart();
        const uint64_t block = seq_reserve_block();
        for (uint64_t i = 0; i < block; i++) take();
        return block;
    }
    // The number the file holds now, as the next start-up would load it (0: it would not load).
    static uint64_t stored() {
        uint64_t v = 0;
        const auto logs = dbl::state().logs.size();
        if (read_seq_from_file(&v) != 0) v = 0;
        dbl::state().logs.resize(logs);  // the probe's own lines are not the plug-in's
        return v;
    }
    static uint64_t take() {
        log_qor_header snap{};
        EXPECT_EQ(get_log_qor_header_util(&snap), 0);
        return snap.seq_id;
    }
    static int stores() { return dbl::state().replace_calls; }
    // Eight threads taking 3,000 numbers each while another saves, at stop and as the scheduler does: each
    // number goes out once, none is skipped, and the stored mark is above them all.
    static void snapshots_beside_saves() {
        constexpr int kThreads = 8;
        constexpr int kEach = 3000;
        std::vector<std::vector<uint64_t>> taken;
        std::atomic<bool> done{false};
        std::vector<std::thread> threads = take_snapshots(kThreads, kEach, &taken);
        std::thread saver([&done] {
            for (int i = 0; !done.load(); i++) {
                if (i % 3 == 0) {
                    backup_seq_at_stop(&g_host_state_ctx);
                } else {
                    backup_seq_into_file(seq_id_load(&g_host_state_ctx));
                }
            }
        });
        for (std::thread &t : threads) t.join();
        done.store(true);
        saver.join();
        seq_store_thread_wait_idle();  // returns at once where no store thread runs
        EXPECT_FALSE(dbl::state().replaces_overlapped.load());
        const std::vector<uint64_t> all = all_sorted(taken);
        ASSERT_EQ(all.size(), size_t{kThreads} * kEach);
        for (size_t i = 0; i < all.size(); i++) ASSERT_EQ(all[i], i + 1) << "duplicate or gap at " << i;
        EXPECT_GT(stored(), all.back());
    }
};

// a comes after b in the numbering, across the wrap from 2^64-2 to 1.
bool after(uint64_t a, uint64_t b) {
    return static_cast<int64_t>(a - b) > 0;
}

TEST_F(SeqReserveTest, StartUpStoresABlockAheadAndSnapshotsStoreOncePerBlock) {
    put("41");
    restart();
    EXPECT_EQ(g_host_state_ctx.seq_id, 41u);
    const uint64_t block = seq_reserve_block();
    ASSERT_GE(block, 2u);
    EXPECT_EQ(stored(), 41 + block);
    EXPECT_EQ(stores(), 1);
    // The Part's start-up lines, as before.
    EXPECT_EQ(dbl::count_logs("read_seq_from_file suc [41]\n"), 1u);
    EXPECT_EQ(dbl::count_logs("read_seq_from_file failed"), 0u);

    // The whole block goes out without a store.
    for (uint64_t n = 41; n < 41 + block; n++) ASSERT_EQ(take(), n);
    EXPECT_EQ(stores(), 1);
    // The first number at the mark stores a new one ahead before it goes out.
    EXPECT_EQ(take(), 41 + block);
    EXPECT_EQ(stores(), 2);
    EXPECT_TRUE(after(stored(), 41 + block));
}

TEST_F(SeqReserveTest, CrashAtAnyMomentNeverRepeatsANumberWhileStoresWork) {
    // Between any two steps the process may die: while stores work, the file must then be above every
    // number handed out. The steps mix snapshots, the minute's save, the stop's save, failed stores and
    // restarts, and start in turn far from and just before the wrap. A failed store holds no number back;
    // only a crash before the next store works may repeat numbers.
    for (const char *start : {"7", "18446744073709549000"}) {
        SCOPED_TRACE(start);
        dbl::reset();
        put(start);
        restart();
        std::srand(12345);
        std::set<uint64_t> handed;
        uint64_t last = 0;
        int refused = 0;
        int failing_steps = 0;
        size_t went_out = 0;
        for (int step = 0; step < 6000; step++) {
            const int what = std::rand() % 100;
            if (what < 80) {
                log_qor_header snap{};
                const int r = get_log_qor_header_util(&snap);
                if (r != 0) {
                    refused++;
                } else {
                    ASSERT_NE(snap.seq_id, 0u);
                    ASSERT_NE(snap.seq_id, kAllOnes);
                    ASSERT_TRUE(handed.insert(snap.seq_id).second) << "repeated " << snap.seq_id;
                    if (last != 0) {
                        ASSERT_TRUE(after(snap.seq_id, last)) << snap.seq_id << " after " << last;
                    }
                    last = snap.seq_id;
                    went_out++;
                }
            } else if (what < 88) {
                backup_seq_into_file(seq_id_load(&g_host_state_ctx));
            } else if (what < 91) {
                backup_seq_at_stop(&g_host_state_ctx);
            } else if (what < 96) {
                // The next store fails (a full disk, say); a retry comes a second later at the earliest.
                dbl::state().replace_results[stores() + 1] = -2;
            } else if (what < 98) {
                dbl::advance_ms(1000);
            } else {
                // A crash while stores fail may repeat what went out since the last store that worked.
                if (seq_store_failing(nullptr, 0, nullptr)) {
                    handed.clear();
                    last = 0;
                }
                restart();
            }
            if (seq_store_failing(nullptr, 0, nullptr)) {
                failing_steps++;
                continue;
            }
            // The moment of death: what the next start-up would load.
            const uint64_t mark = stored();
            ASSERT_NE(mark, 0u) << "step " << step;
            if (last != 0) {
                ASSERT_TRUE(after(mark, last)) << "step " << step << ": file " << mark << ", sent " << last;
            }
        }
        EXPECT_GT(went_out, 4500u);
        EXPECT_EQ(refused, 0);
        EXPECT_GT(failing_steps, 0) << "no store failed: the run proves nothing about failures";
    }
}

TEST_F(SeqReserveTest, FailedStoreHoldsNoNumberBackAndTheFirstStoreThatWorksCoversThemAll) {
    const std::pair<int, const char *> faults[] = {
        {-1, "open file[/agent/bin/../var/data/seq_temp.log] failed.\n"},    // folder missing, read-only
        {-2, "fwrite file[/agent/bin/../var/data/seq_temp.log] failed.\n"},  // disk full
        {-4, "rename file[/agent/bin/../var/data/seq_temp.log] failed.\n"},  // the replace refused
    };
    for (const auto &fault : faults) {
        SCOPED_TRACE(fault.first);
        const uint64_t block = start_and_use_the_first_block("100");
        ASSERT_EQ(seq_id_load(&g_host_state_ctx), 100 + block);
        const uint64_t file_before = stored();
        // Every store fails from now on, until the test says otherwise.
        for (int call = stores() + 1; call <= stores() + 50; call++)
            dbl::state().replace_results[call] = fault.first;
        dbl::state().logs.clear();
        // The number at the mark goes out all the same, and the ones after it: none twice, none refused.
        for (uint64_t n = 100 + block; n < 100 + 3 * block; n++) ASSERT_EQ(take(), n);
        EXPECT_EQ(stored(), file_before);
        EXPECT_EQ(stores(), 2) << "within the second of the failure no snapshot tries again";
        const auto step = dbl::logs_with("file[");
        ASSERT_EQ(step.size(), 1u);
        EXPECT_EQ(step[0].text, fault.second);
        EXPECT_EQ(step[0].severity, LOG_ERR);
        const auto failing = dbl::logs_with("sequence store failing since ");
        ASSERT_EQ(failing.size(), 1u);
        EXPECT_EQ(failing[0].severity, LOG_ERR);
        EXPECT_NE(failing[0].text.find("since 2023-11-14T22:13:20.000Z: 1 failed stores"), std::string::npos)
            << failing[0].text;
        char since[TIME_TEXT_SIZE] = {0};
        uint32_t count = 0;
        ASSERT_TRUE(seq_store_failing(since, sizeof since, &count));
        EXPECT_STREQ(since, "2023-11-14T22:13:20.000Z");
        EXPECT_EQ(count, 1u);

        // The disk works again: the first snapshot a second later stores a mark above every number that
        // went out meanwhile, before it goes out itself.
        dbl::state().replace_results.clear();
        dbl::advance_ms(1000);
        const uint64_t n = take();
        EXPECT_EQ(n, 100 + 3 * block);
        EXPECT_TRUE(after(stored(), n));
        EXPECT_FALSE(seq_store_failing(nullptr, 0, nullptr));
        const auto back = dbl::logs_with("sequence store works again");
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0].severity, LOG_INFO);
        EXPECT_NE(back[0].text.find("failing since 2023-11-14T22:13:20.000Z, 1 failed stores"),
                  std::string::npos)
            << back[0].text;
    }
}

TEST_F(SeqReserveTest, FailedStoresAreLoggedAtMostOnceAMinuteWithTheirCount) {
    start_and_use_the_first_block("100");
    for (int call = stores() + 1; call <= stores() + 500; call++) dbl::state().replace_results[call] = -2;
    dbl::state().logs.clear();
    // Two minutes and a half of snapshots, one a second, and the minute's saves: one retry a second.
    int saves_failed = 0;
    for (int second = 0; second < 150; second++) {
        take();
        if (second % 60 == 59) saves_failed += backup_seq_into_file(seq_id_load(&g_host_state_ctx)) != 0;
        dbl::advance_ms(1000);
    }
    EXPECT_EQ(saves_failed, 2);
    const int failed = stores() - 1;  // the load's mark and nothing else worked
    EXPECT_EQ(failed, 152);           // 150 snapshots a second apart, two saves
    std::vector<std::string> lines;
    for (const auto &l : dbl::logs_with("sequence store failing since ")) lines.push_back(l.text);
    // The first failure at once, then one line a minute with the failures since the line before.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(": 1 failed stores since the last line"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(": 61 failed stores since the last line"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(": 61 failed stores since the last line"), std::string::npos) << lines[2];
    // The step of each failure that brought a stretch line, and of each failed save whenever it came.
    std::vector<std::string> steps;
    for (const auto &l : dbl::logs_with("file[")) steps.push_back(l.text);
    EXPECT_EQ(steps.size(), 5u);
    for (const std::string &step : steps)
        EXPECT_EQ(step, "fwrite file[/agent/bin/../var/data/seq_temp.log] failed.\n");
    uint32_t count = 0;
    ASSERT_TRUE(seq_store_failing(nullptr, 0, &count));
    EXPECT_EQ(count, 152u);
}

TEST_F(SeqReserveTest, EveryFailedSaveLogsItsStepAndTheStretchLineWaitsForItsMinute) {
    struct Case {
        const char *name;
        bool stop;
    };
    for (const Case c : {Case{"minute save", false}, Case{"stop save", true}}) {
        SCOPED_TRACE(c.name);
        start_and_use_the_first_block("100");
        // The snapshot at the mark fails to store: the step and the stretch's first line.
        dbl::state().replace_results[stores() + 1] = -2;
        take();
        ASSERT_EQ(dbl::logs_with("sequence store failing since ").size(), 1u);
        // Half a minute later a save fails too, at another step: its own line, and no second stretch line.
        dbl::advance_ms(30000);
        dbl::state().replace_results[stores() + 1] = -1;
        dbl::state().logs.clear();
        const int r = c.stop ? backup_seq_at_stop(&g_host_state_ctx)
                             : backup_seq_into_file(seq_id_load(&g_host_state_ctx));
        EXPECT_EQ(r, -1);
        const auto step = dbl::logs_with("file[");
        ASSERT_EQ(step.size(), 1u);
        EXPECT_EQ(step[0].text, "open file[/agent/bin/../var/data/seq_temp.log] failed.\n");
        EXPECT_EQ(step[0].severity, LOG_ERR);
        EXPECT_EQ(dbl::logs_with("sequence store failing since ").size(), 0u);
        uint32_t count = 0;
        ASSERT_TRUE(seq_store_failing(nullptr, 0, &count));
        EXPECT_EQ(count, 2u);
    }
}

TEST_F(SeqReserveTest, MarkAheadWhoseFolderSyncFailedIsStoredAgainUntilASyncWorks) {
    // Each store of a mark ahead: the start-up's first, the one a snapshot at the mark makes, the minute's.
    enum class By { startup, snapshot, minute_save };
    struct Case {
        const char *name;
        By by;
    };
    const Case cases[] = {
        {"start-up", By::startup}, {"snapshot", By::snapshot}, {"minute save", By::minute_save}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dbl::reset();
        host_state_reset_for_tests();
        put("100");
        if (c.by == By::startup) dbl::state().replace_results[1] = -5;
        restart();
        const uint64_t block = seq_reserve_block();
        if (c.by == By::snapshot) {
            for (uint64_t i = 0; i < block; i++) take();
            dbl::state().replace_results[stores() + 1] = -5;
            take();
        } else if (c.by == By::minute_save) {
            dbl::state().replace_results[stores() + 1] = -5;
            EXPECT_EQ(backup_seq_into_file(seq_id_load(&g_host_state_ctx)), -1);
        }
        // The mark is in the file but may not survive a crash: the store counts as failed.
        ASSERT_TRUE(seq_store_failing(nullptr, 0, nullptr));
        EXPECT_EQ(
            dbl::logs_with("fsync folder of file[/agent/bin/../var/data/seq_temp.log] failed.\n").size(), 1u);
        const int failed_stores = stores();
        // Numbers go on meanwhile; a second later the next one stores a mark again, and the sync works.
        uint64_t last = 0;
        for (int i = 0; i < 3; i++) last = take();
        EXPECT_EQ(stores(), failed_stores);
        dbl::advance_ms(1000);
        last = take();
        if (c.by != By::snapshot) {
            // Below the stored mark nothing asked for a store: the number at it does.
            for (uint64_t i = 0; i < 2 * block && stores() == failed_stores; i++) last = take();
        }
        EXPECT_EQ(stores(), failed_stores + 1);
        EXPECT_FALSE(seq_store_failing(nullptr, 0, nullptr));
        EXPECT_TRUE(after(stored(), last));
    }
}

TEST_F(SeqReserveTest, StatusAnswerSaysSinceWhenTheStoreFails) {
    put("100");
    restart();
    int req = 0;
    // Stores work: the answer alone.
    EXPECT_EQ(host_state_status_handler(&req, 5, IPC_REQ_STATUS), 0);
    EXPECT_TRUE(dbl::state().status_outputs.empty());
    dbl::state().replace_results[stores() + 1] = -1;
    EXPECT_EQ(backup_seq_into_file(seq_id_load(&g_host_state_ctx)), -1);
    EXPECT_EQ(host_state_status_handler(&req, 6, IPC_REQ_STATUS), 0);
    ASSERT_EQ(dbl::state().status_outputs.size(), 1u);
    EXPECT_EQ(dbl::state().status_outputs[0].module, "host_state");
    EXPECT_EQ(dbl::state().status_outputs[0].text,
              "sequence store failing since 2023-11-14T22:13:20.000Z (1 failed stores): numbers go on in "
              "memory, and a crash may repeat them\n");
    ASSERT_EQ(dbl::state().responses.size(), 2u);
    EXPECT_EQ(dbl::state().responses[1].text, "recv_succ");
    EXPECT_EQ(dbl::state().responses[1].outputs_before, 1u);
    // Stored again: the line is gone.
    EXPECT_EQ(backup_seq_into_file(seq_id_load(&g_host_state_ctx)), 0);
    EXPECT_EQ(host_state_status_handler(&req, 7, IPC_REQ_STATUS), 0);
    EXPECT_EQ(dbl::state().status_outputs.size(), 1u);
}

TEST_F(SeqReserveTest, MinuteSaveTopsTheMarkUpAndNeverLowersIt) {
    put("10");
    restart();
    const uint64_t block = seq_reserve_block();
    for (int i = 0; i < 5; i++) take();
    dbl::state().logs.clear();
    EXPECT_EQ(backup_seq_into_file(seq_id_load(&g_host_state_ctx)), 0);
    // The Part's lines with the number passed; the file holds the mark a block ahead of it.
    const auto texts = dbl::log_texts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[0], "=backup_seq_into_file\n");
    EXPECT_EQ(texts[1], "seq 15\n");
    EXPECT_EQ(stored(), 15 + block);
    // A stale number (read before a later save) leaves the mark where it is.
    EXPECT_EQ(backup_seq_into_file(3), 0);
    EXPECT_EQ(stored(), 15 + block);
    // A failed minute save keeps the old mark, which still covers what went out.
    dbl::state().replace_results[stores() + 1] = -3;
    EXPECT_EQ(backup_seq_into_file(seq_id_load(&g_host_state_ctx)), -1);
    EXPECT_EQ(stored(), 15 + block);
    EXPECT_EQ(dbl::count_logs("fsync file[/agent/bin/../var/data/seq_temp.log] failed.\n"), 1u);
}

TEST_F(SeqReserveTest, StopStoresTheExactNextNumberAndLaterSnapshotsReserveAgain) {
    put("41");
    restart();
    for (int i = 0; i < 13; i++) take();
    dbl::state().logs.clear();
    EXPECT_EQ(backup_seq_at_stop(&g_host_state_ctx), 0);
    EXPECT_EQ(dbl::file(kSeqFile), "54");
    const auto texts = dbl::log_texts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[0], "=backup_seq_into_file\n");
    EXPECT_EQ(texts[1], "seq 54\n");
    // A snapshot after the stop's save (a collection still under way) stores a mark above it first.
    EXPECT_EQ(take(), 54u);
    EXPECT_TRUE(after(stored(), 54));
    // A clean restart after a stop's save with nothing taken since continues without a gap.
    EXPECT_EQ(backup_seq_at_stop(&g_host_state_ctx), 0);
    restart();
    EXPECT_EQ(take(), 55u);
    // Before the start-up load the stop's save is held back like every save.
    host_state_reset_for_tests();
    EXPECT_EQ(backup_seq_at_stop(&g_host_state_ctx), -1);
}

TEST_F(SeqReserveTest, StopSaveWhoseFolderSyncFailedCountsAsStored) {
    put("41");
    restart();
    for (int i = 0; i < 13; i++) take();
    // The replace went through, only the folder's sync after it failed: the file holds 54.
    dbl::state().replace_results[stores() + 1] = -5;
    EXPECT_EQ(backup_seq_at_stop(&g_host_state_ctx), 0);
    EXPECT_EQ(dbl::file(kSeqFile), "54");
    EXPECT_EQ(dbl::logs_with("sync folder of file[").size(), 1u);
    EXPECT_FALSE(seq_store_failing(nullptr, 0, nullptr));
    // Had the old mark been put back in memory, 54 would go out now with the file still at 54, and a crash
    // would hand it out again. It goes out only after a mark above it is stored.
    EXPECT_EQ(take(), 54u);
    EXPECT_TRUE(after(stored(), 54));
}

TEST_F(SeqReserveTest, StopSaveLogsTheNumberItStores) {
    put("41");
    restart();
    for (int i = 0; i < 3; i++) take();
    // The stop's save is called while the minute's save holds the lock, and a number goes out before it
    // gets the lock: its "seq" line must name what it stores (45), not the number it saw when it was
    // called (44).
    std::thread stop;
    dbl::state().on_replace = [&](const std::string &) {
        if (stop.joinable()) return;
        stop = std::thread([] { backup_seq_at_stop(&g_host_state_ctx); });
        // Its first line says it was called; it cannot get the lock before this replace returns.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (dbl::count_logs("=backup_seq_into_file\n") < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_EQ(dbl::count_logs("=backup_seq_into_file\n"), 2u);
        take();
    };
    EXPECT_EQ(backup_seq_into_file(seq_id_load(&g_host_state_ctx)), 0);
    ASSERT_TRUE(stop.joinable());
    stop.join();
    dbl::state().on_replace = nullptr;
    EXPECT_EQ(dbl::file(kSeqFile), "45");
    std::vector<std::string> seq_lines;
    for (const auto &l : dbl::logs_with("seq ")) seq_lines.push_back(l.text);
    ASSERT_FALSE(seq_lines.empty());
    EXPECT_EQ(seq_lines.back(), "seq 45\n");
}

TEST_F(SeqReserveTest, NoNumberAtOrPastTheStopsNumberGoesOutWhileItIsStored) {
    put("41");
    restart();
    for (int i = 0; i < 9; i++) take();
    // Were the mark in memory not lowered before the stop's save stores 50, a snapshot on another thread
    // would take 50 at once against the old mark a block ahead, and the file would then hold 50: the next
    // run would hand 50 out again. The snapshot must wait for the save, then store a new mark first.
    std::atomic<uint64_t> during{0};
    std::atomic<bool> done{false};
    std::thread other;
    dbl::state().on_replace = [&](const std::string &content) {
        if (content != "50" || other.joinable()) return;
        other = std::thread([&] {
            log_qor_header snap{};
            if (get_log_qor_header_util(&snap) == 0) during.store(snap.seq_id);
            done.store(true);
        });
        // Long enough for a snapshot that does not wait to finish many times over.
        for (int i = 0; i < 100 && !done.load(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_FALSE(done.load()) << "number " << during.load() << " went out while 50 was being stored";
    };
    EXPECT_EQ(backup_seq_at_stop(&g_host_state_ctx), 0);
    ASSERT_TRUE(other.joinable());
    other.join();
    dbl::state().on_replace = nullptr;
    EXPECT_EQ(during.load(), 50u);
    EXPECT_TRUE(after(stored(), 50));
}

struct WrapCase {
    const char *file;
    std::vector<uint64_t> first_numbers;
};

TEST_F(SeqReserveTest, NumbersGoFromTwoToTheSixtyFourMinusTwoToOne) {
    const WrapCase cases[] = {
        {"18446744073709551611", {kAllOnes - 4, kAllOnes - 3, kAllOnes - 2, kAllOnes - 1, 1, 2, 3}},
        {"18446744073709551614", {kAllOnes - 1, 1, 2}},
        {"18446744073709551613", {kAllOnes - 2, kAllOnes - 1, 1}},
    };
    for (const WrapCase &c : cases) {
        SCOPED_TRACE(c.file);
        dbl::reset();
        put(c.file);
        restart();
        for (const uint64_t want : c.first_numbers) EXPECT_EQ(take(), want);
        // The file after the wrap loads, and is above what went out.
        const uint64_t mark = stored();
        ASSERT_NE(mark, 0u);
        EXPECT_TRUE(after(mark, c.first_numbers.back()));
        EXPECT_LT(mark, 1 + 2 * seq_reserve_block());
    }
}

TEST_F(SeqReserveTest, SavesAcceptTheWrapStep) {
    put("18446744073709551613");  // 2^64 - 3
    restart();
    EXPECT_EQ(take(), kAllOnes - 2);
    EXPECT_EQ(take(), kAllOnes - 1);
    EXPECT_EQ(take(), 1u);
    // The minute's save after the wrap is not "below" the mark stored before it.
    dbl::state().logs.clear();
    EXPECT_EQ(backup_seq_into_file(seq_id_load(&g_host_state_ctx)), 0);
    EXPECT_EQ(dbl::logs_with("below").size(), 0u);
    EXPECT_EQ(stored(), 2 + seq_reserve_block());
    // The stop's save stores the exact next number, 2, which the next start-up loads.
    EXPECT_EQ(backup_seq_at_stop(&g_host_state_ctx), 0);
    EXPECT_EQ(dbl::file(kSeqFile), "2");
    restart();
    EXPECT_EQ(take(), 2u);
    // Stopping right at the wrap stores 1, not a value a load refuses.
    dbl::reset();
    put("18446744073709551614");
    restart();
    EXPECT_EQ(take(), kAllOnes - 1);
    EXPECT_EQ(backup_seq_at_stop(&g_host_state_ctx), 0);
    EXPECT_EQ(dbl::file(kSeqFile), "1");
}

TEST_F(SeqReserveTest, BlockGrowsUnderABurstAndShrinksBackWhenQuiet) {
    put("1");
    restart();
    const uint64_t first = seq_reserve_block();
    // A burst far beyond one block per minute: the stores stay few, since each block ran out too soon.
    constexpr int kBurst = 400000;
    for (int i = 0; i < kBurst; i++) take();
    EXPECT_LE(stores(), 20);
    EXPECT_GT(seq_reserve_block(), first);
    EXPECT_LE(seq_reserve_block(), kSeqBlockMax);
    // Quiet minutes: the block comes back down, and with it the gap a crash can leave.
    for (int minute = 0; minute < 40; minute++) {
        take();
        backup_seq_into_file(seq_id_load(&g_host_state_ctx));
    }
    EXPECT_EQ(seq_reserve_block(), first);
    EXPECT_EQ(first, kSeqBlockMin);
}

TEST_F(SeqReserveTest, ConcurrentSnapshotsAndSavesHandOutEachNumberOnceAndStayCovered) {
    put("1");
    restart();
    snapshots_beside_saves();
}

// The store thread stores the next mark while the block still has half of its numbers left, so the
// snapshots go on while the disk works. The thread is a real one here (the doubles' thread creation runs
// it on a std::thread); each test ends it.
class SeqStoreThreadTest : public SeqReserveTest {
  protected:
    void TearDown() override {
        host_state_reset_for_tests();  // ends the store thread
        dbl::state().on_replace = nullptr;
        SeqReserveTest::TearDown();
    }
    static void start_thread() {
        dbl::state().thread.on_create = [](ky_thread_fn fn, void *arg) { std::thread(fn, arg).detach(); };
        ASSERT_EQ(start_seq_store_thread(), 0);
        dbl::state().thread.on_create = nullptr;
        for (int i = 0; i < 5000 && !seq_store_thread_running(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(seq_store_thread_running());
    }
};

TEST_F(SeqStoreThreadTest, HalfABlockUsedStoresTheNextMarkOnTheStoreThread) {
    put("1");
    restart();
    start_thread();
    const std::thread::id caller = std::this_thread::get_id();
    std::mutex mu;
    std::vector<std::thread::id> store_threads;
    dbl::state().on_replace = [&](const std::string &) {
        std::lock_guard<std::mutex> lock(mu);
        store_threads.push_back(std::this_thread::get_id());
    };
    // Ten blocks' worth of numbers, waiting for the store thread only now and then: not one store is
    // made by the snapshots' thread, and every number is covered by the file when it goes out.
    uint64_t last = 0;
    for (int i = 0; i < 10 * static_cast<int>(kSeqBlockMin); i++) {
        last = take();
        if (i % 100 == 0) seq_store_thread_wait_idle();
        if (i % 100 == 0) {
            ASSERT_TRUE(after(stored(), last)) << last;
        }
    }
    seq_store_thread_wait_idle();
    EXPECT_TRUE(after(stored(), last));
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_GE(store_threads.size(), 2u);
    for (const std::thread::id &id : store_threads) EXPECT_NE(id, caller);
}

TEST_F(SeqStoreThreadTest, SnapshotsGoOnWhileTheStoreRunsAndOnlyOneAtTheMarkWaits) {
    put("1");
    restart();
    start_thread();
    const uint64_t block = seq_reserve_block();
    const uint64_t mark = stored();
    ASSERT_EQ(mark, 1 + block);
    // The store thread's store hangs (a slow disk) until the test lets it go on.
    std::mutex mu;
    std::condition_variable cv;
    bool go_on = false;
    std::atomic<bool> in_store{false};
    dbl::state().on_replace = [&](const std::string &) {
        in_store.store(true);
        std::unique_lock<std::mutex> lock(mu);
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return go_on; });
    };
    // Half the block, then the number that asks for the next mark.
    for (uint64_t n = 1; n <= block / 2 + 1; n++) ASSERT_EQ(take(), n);
    for (int i = 0; i < 5000 && !in_store.load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(in_store.load());
    // While the store hangs, every number up to the mark goes out on this thread without waiting.
    for (uint64_t n = block / 2 + 2; n < mark; n++) ASSERT_EQ(take(), n);
    // The number at the mark waits for the store.
    std::atomic<uint64_t> waited{0};
    std::thread at_mark([&] { waited.store(take()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(waited.load(), 0u) << "the number at the mark went out before a mark above it was stored";
    {
        std::lock_guard<std::mutex> lock(mu);
        go_on = true;
    }
    cv.notify_all();
    at_mark.join();
    EXPECT_EQ(waited.load(), mark);
    EXPECT_TRUE(after(stored(), mark));
}

TEST_F(SeqStoreThreadTest, RetriesOfAFailedStoreRunOnTheStoreThread) {
    put("1");
    restart();
    start_thread();
    const uint64_t block = seq_reserve_block();
    const std::thread::id caller = std::this_thread::get_id();
    for (int call = stores() + 1; call <= stores() + 20; call++) dbl::state().replace_results[call] = -2;
    std::atomic<int> on_caller{0};
    dbl::state().on_replace = [&](const std::string &) {
        if (std::this_thread::get_id() == caller) on_caller++;
    };
    // Past the mark with every store failing: the numbers go on, none twice.
    uint64_t last = 0;
    for (uint64_t n = 1; n < 3 * block; n++) {
        ASSERT_EQ(last = take(), n);
        if (n % 64 == 0) seq_store_thread_wait_idle();
    }
    seq_store_thread_wait_idle();
    EXPECT_TRUE(seq_store_failing(nullptr, 0, nullptr));
    // The disk is back: the retry a second later stores a mark above everything that went out.
    dbl::state().replace_results.clear();
    dbl::advance_ms(1000);
    last = take();
    seq_store_thread_wait_idle();
    EXPECT_FALSE(seq_store_failing(nullptr, 0, nullptr));
    EXPECT_TRUE(after(stored(), last));
    EXPECT_EQ(on_caller.load(), 0) << "a snapshot's thread stored";
}

TEST_F(SeqStoreThreadTest, ConcurrentSnapshotsAndSavesHandOutEachNumberOnceAndStayCovered) {
    put("1");
    restart();
    start_thread();
    snapshots_beside_saves();
}

}  // namespace
