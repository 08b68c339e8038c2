// Sequence numbers never repeat, whenever the process dies: the file always holds a mark above every
// number handed out, stored ahead a block at a time (one store per block, not per snapshot), topped up
// by the minute's save, set to the exact next number by the stop's save. Numbers never wrap through 0
// or the all-ones value. A crash is a restart of the module state over the doubles' file.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "plugin_test.h"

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

TEST_F(SeqReserveTest, CrashAtAnyMomentNeverRepeatsANumber) {
    // Between any two steps the process may die: the file must then be above every number handed out.
    // The steps mix snapshots, the minute's save, the stop's save, failed stores and restarts, and
    // start in turn far from and just before the wrap.
    for (const char *start : {"7", "18446744073709549000"}) {
        SCOPED_TRACE(start);
        dbl::reset();
        put(start);
        restart();
        std::srand(12345);
        std::set<uint64_t> handed;
        uint64_t last = 0;
        int refused = 0;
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
                }
            } else if (what < 88) {
                backup_seq_into_file(seq_id_load(&g_host_state_ctx));
            } else if (what < 91) {
                backup_seq_at_stop(&g_host_state_ctx);
            } else if (what < 96) {
                // The next store fails (a full disk, say): nothing may go out uncovered meanwhile.
                dbl::state().replace_results[stores() + 1] = -2;
            } else {
                restart();
            }
            // The moment of death: what the next start-up would load.
            const uint64_t mark = stored();
            ASSERT_NE(mark, 0u) << "step " << step;
            if (last != 0) {
                ASSERT_TRUE(after(mark, last)) << "step " << step << ": file " << mark << ", sent " << last;
            }
        }
        EXPECT_GT(handed.size(), 4000u);
        EXPECT_GT(refused, 0);
    }
}

TEST_F(SeqReserveTest, FailedReservationRefusesTheSnapshotUntilAStoreSucceeds) {
    put("100");
    restart();
    const uint64_t block = seq_reserve_block();
    for (uint64_t i = 0; i < block; i++) take();
    ASSERT_EQ(seq_id_load(&g_host_state_ctx), 100 + block);
    const uint64_t file_before = stored();
    dbl::state().replace_results[stores() + 1] = -1;
    dbl::state().logs.clear();
    log_qor_header snap{};
    EXPECT_EQ(get_log_qor_header_util(&snap), -1);
    EXPECT_EQ(stored(), file_before);
    const auto err = dbl::logs_with("open file[");
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0].severity, LOG_ERR);
    EXPECT_EQ(dbl::logs_with("not handed out").size(), 1u);
    // The disk is back: the next snapshot stores a mark and goes out; the refused number is a gap.
    EXPECT_EQ(take(), 100 + block + 1);
    EXPECT_TRUE(after(stored(), 100 + block + 1));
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
    EXPECT_EQ(dbl::count_logs("fwrite file[/agent/bin/../var/data/seq_temp.log] failed.\n"), 1u);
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
        {"-5", {kAllOnes - 4, kAllOnes - 3, kAllOnes - 2, kAllOnes - 1, 1, 2, 3}},
        {"18446744073709551614", {kAllOnes - 1, 1, 2}},
        {"0xfffffffffffffffd", {kAllOnes - 2, kAllOnes - 1, 1}},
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
    EXPECT_FALSE(dbl::state().replaces_overlapped.load());
    const std::vector<uint64_t> all = all_sorted(taken);
    ASSERT_EQ(all.size(), size_t{kThreads} * kEach);
    for (size_t i = 0; i < all.size(); i++) ASSERT_EQ(all[i], i + 1) << "duplicate or gap at " << i;
    EXPECT_GT(stored(), all.back());
}

}  // namespace
