// The sequence number file: what a load accepts and rejects, the start-up load with its fallback, and
// saves that never leave a damaged file, never run before the load and never make the file go back. How
// the stored mark runs ahead of the numbers handed out is in seq_reserve_test.cpp.

#include <cstdlib>
#include <thread>

#include "plugin_test.h"

namespace {

const std::string kSeqFile = "/agent/bin/../var/data/seq_temp.log";

class SeqFileTest : public PluginTest {
  protected:
    void put(const std::string &content) { dbl::state().files[kSeqFile] = content; }
    // The start-up load over whatever the file holds, then a clean log.
    void load_then_clear_log() {
        load_seq_at_startup(&g_host_state_ctx);
        dbl::state().logs.clear();
    }
};

struct LoadCase {
    const char *name;
    std::string content;  // "<none>": no file
    int result;
    uint64_t value;        // when loaded
    std::string err_line;  // the LOG_ERR line of a rejection, or empty
};

TEST_F(SeqFileTest, LoadAcceptsPlainDecimalOnly) {
    const std::string zeros18(18, '0');
    const std::string zeros30(30, '0');
    const std::string err = "read err[";
    const std::string end = "],strtoull failed\n";
    const LoadCase cases[] = {
        {"decimal", "42", 0, 42, ""},
        {"largest accepted", "18446744073709551614", 0, 18446744073709551614ull, ""},
        {"line end", "42\n", 0, 42, ""},
        {"editor line end", "42\r\n", 0, 42, ""},
        {"leading blanks", "  \t42", 0, 42, ""},
        {"leading zeros", "0100", 0, 100, ""},
        {"20 digits", zeros18 + "42", 0, 42, ""},
        {"21 digits", zeros18 + "042", -1, 0, err + zeros18 + "042" + end},
        {"31 characters", zeros30 + "5", -1, 0, err + zeros30 + "5" + end},
        {"hex", "0x10", -1, 0, err + "0x10" + end},
        {"plus sign", "+7", -1, 0, err + "+7" + end},
        {"minus two", "-2", -1, 0, err + "-2" + end},
        {"minus one", "-1", -1, 0, err + "-1" + end},
        {"trailing text", "42abc", -1, 0, err + "42abc" + end},
        {"exponent", "1e9", -1, 0, err + "1e9" + end},
        {"two numbers", "4 2", -1, 0, err + "4 2" + end},
        {"zero", "0", -1, 0, err + "0" + end},
        {"all ones", "18446744073709551615", -1, 0, err + "18446744073709551615" + end},
        {"over 64 bits", "18446744073709551616", -1, 0, err + "18446744073709551616" + end},
        {"no digits", "abc", -1, 0, err + "abc" + end},
        {"blanks only", " \n", -1, 0, err + " \n" + end},
        {"empty", "", -1, 0, "read file[/agent/bin/../var/data/seq_temp.log] failed,ret[0].\n"},
        {"no file", "<none>", -1, 0, "open file[/agent/bin/../var/data/seq_temp.log] failed.\n"},
        {"not a regular file", "<fifo>", -1, 0,
         "read file[/agent/bin/../var/data/seq_temp.log] failed, not a regular file.\n"},
    };
    for (const LoadCase &c : cases) {
        SCOPED_TRACE(c.name);
        dbl::reset();
        if (c.content == "<fifo>") {
            dbl::state().not_regular.insert(kSeqFile);
        } else if (c.content != "<none>") {
            put(c.content);
        }
        uint64_t value = 99;
        EXPECT_EQ(read_seq_from_file(&value), c.result) << c.name;
        EXPECT_EQ(value, c.result == 0 ? c.value : 99u) << c.name;
        const auto texts = dbl::log_texts();
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts[0], "=read_seq_from_file\n") << c.name;
        EXPECT_EQ(dbl::state().logs[0].severity, LOG_DEBUG);
        if (c.err_line.empty()) {
            EXPECT_EQ(texts.size(), 1u) << c.name;
        } else {
            ASSERT_EQ(dbl::state().logs.size(), 2u) << c.name;
            EXPECT_EQ(texts[1], c.err_line) << c.name;
            // A missing file is no error: the start-up load falls back quietly.
            EXPECT_EQ(dbl::state().logs[1].severity, c.content == "<none>" ? LOG_DEBUG : LOG_ERR) << c.name;
        }
    }
}

TEST_F(SeqFileTest, ReadErrorIsARejection) {
    put("42");
    dbl::state().read_result = -2;
    uint64_t value = 7;
    EXPECT_EQ(read_seq_from_file(&value), -1);
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(dbl::logs_with("read file[")[0].severity, LOG_ERR);
}

struct StartupCase {
    const char *name;
    std::string content;  // "<none>": no file
    uint64_t seq;
    bool deleted;
};

TEST_F(SeqFileTest, StartUpLoadFallsBackToOneAndDeletesWhatDoesNotLoad) {
    const StartupCase cases[] = {
        {"no file", "<none>", 1, false}, {"41", "41", 41, false},
        {"zero", "0", 1, true},          {"all ones", "18446744073709551615", 1, true},
        {"text", "seq", 1, true},        {"empty", "", 1, true},
        {"minus five", "-5", 1, true},   {"FIFO", "<fifo>", 1, true},
    };
    for (const StartupCase &c : cases) {
        dbl::reset();
        host_state_reset_for_tests();
        if (c.content == "<fifo>") {
            dbl::state().not_regular.insert(kSeqFile);
        } else if (c.content != "<none>") {
            put(c.content);
        }
        load_seq_at_startup(&g_host_state_ctx);
        EXPECT_EQ(g_host_state_ctx.seq_id, c.seq) << c.name;
        EXPECT_EQ(dbl::state().removed,
                  c.deleted ? std::vector<std::string>{kSeqFile} : std::vector<std::string>{})
            << c.name;
        // Then the first mark a block ahead replaces whatever was there.
        EXPECT_EQ(dbl::file(kSeqFile), std::to_string(c.seq + kSeqBlockMin)) << c.name;
        const bool fell_back = c.seq == 1;
        EXPECT_EQ(dbl::count_logs("read_seq_from_file failed, set seq_id = 1"), fell_back ? 1u : 0u)
            << c.name;
        const auto suc = dbl::logs_with("read_seq_from_file suc [");
        ASSERT_EQ(suc.size(), 1u) << c.name;
        EXPECT_EQ(suc[0].text, "read_seq_from_file suc [" + std::to_string(c.seq) + "]\n");
        EXPECT_EQ(suc[0].severity, LOG_INFO);
        EXPECT_EQ(dbl::logs_with("remove seq file failed").size(), 0u);
    }
}

TEST_F(SeqFileTest, FailedDeletionIsLoggedAndNumberingStartsAtOne) {
    put("0");
    dbl::state().remove_result = -1;
    load_seq_at_startup(&g_host_state_ctx);
    const auto err = dbl::logs_with("remove seq file failed.\n");
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0].severity, LOG_ERR);
    EXPECT_EQ(g_host_state_ctx.seq_id, 1u);
}

TEST_F(SeqFileTest, SaveStoresAllDigitsAndLoadsBack) {
    load_then_clear_log();
    // The stop's save stores the number itself, so the text is exactly its digits.
    const uint64_t values[] = {1, 4294967296ull, 18446744073709551614ull};
    for (uint64_t v : values) {
        seq_id_store(&g_host_state_ctx, v);
        EXPECT_EQ(backup_seq_at_stop(&g_host_state_ctx), 0);
        EXPECT_EQ(dbl::file(kSeqFile), std::to_string(v));
        uint64_t back = 0;
        EXPECT_EQ(read_seq_from_file(&back), 0);
        EXPECT_EQ(back, v);
    }
    EXPECT_EQ(dbl::state().replaces[1].second.size(), 1u);  // saving 1 writes exactly one byte
    const auto texts = dbl::log_texts();
    EXPECT_EQ(texts[0], "=backup_seq_into_file\n");
    EXPECT_EQ(texts[1], "seq 1\n");
    EXPECT_EQ(dbl::count_logs("seq 4294967296\n"), 1u);
    for (const dbl::LogLine &l : dbl::logs_with("seq ")) EXPECT_EQ(l.severity, LOG_DEBUG);
    // The minute's save: the same two lines, and a mark of all digits a block ahead.
    dbl::state().logs.clear();
    EXPECT_EQ(backup_seq_into_file(4294967296ull), 0);
    EXPECT_EQ(dbl::log_texts()[1], "seq 4294967296\n");
    EXPECT_EQ(dbl::file(kSeqFile), std::to_string(4294967296ull + kSeqBlockMin));
}

TEST_F(SeqFileTest, FailedSaveSaysWhichStepAndKeepsTheOldFile) {
    const std::pair<int, const char *> steps[] = {
        {-1, "open file[/agent/bin/../var/data/seq_temp.log] failed.\n"},
        {-2, "fwrite file[/agent/bin/../var/data/seq_temp.log] failed.\n"},
        {-3, "fsync file[/agent/bin/../var/data/seq_temp.log] failed.\n"},
        {-4, "rename file[/agent/bin/../var/data/seq_temp.log] failed.\n"},
        {-5, "fsync folder of file[/agent/bin/../var/data/seq_temp.log] failed.\n"},
    };
    for (const auto &step : steps) {
        dbl::reset();
        host_state_reset_for_tests();
        put("41");
        load_then_clear_log();
        const std::string mark = dbl::file(kSeqFile);
        dbl::state().replace_results[dbl::state().replace_calls + 1] = step.first;
        EXPECT_EQ(backup_seq_into_file(50), -1) << step.first;
        // A folder sync that failed leaves the new mark in the file, but perhaps not after a crash.
        EXPECT_EQ(dbl::file(kSeqFile), step.first == -5 ? std::to_string(50 + kSeqBlockMin) : mark)
            << step.first;
        const auto err = dbl::logs_with("file[");
        ASSERT_EQ(err.size(), 1u) << step.first;
        EXPECT_EQ(err[0].text, step.second);
        EXPECT_EQ(err[0].severity, LOG_ERR);
        // The next save tries again, and a failure raised no mark: 45's is still written.
        EXPECT_EQ(backup_seq_into_file(45), 0);
        EXPECT_EQ(dbl::file(kSeqFile), std::to_string(45 + kSeqBlockMin));
    }
}

TEST_F(SeqFileTest, SaveBeforeTheStartUpLoadIsHeldBack) {
    put("41");
    EXPECT_EQ(backup_seq_into_file(0), -1);
    EXPECT_EQ(dbl::state().replace_calls, 0);
    EXPECT_EQ(dbl::file(kSeqFile), "41");
    const auto held = dbl::logs_with("held back");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].severity, LOG_INFO);
    EXPECT_EQ(backup_seq_at_stop(&g_host_state_ctx), -1);
    EXPECT_EQ(dbl::state().replace_calls, 0);
    EXPECT_EQ(dbl::logs_with("held back").size(), 2u);
    load_seq_at_startup(&g_host_state_ctx);
    EXPECT_EQ(backup_seq_into_file(41), 0);
    EXPECT_EQ(dbl::state().replace_calls, 2);  // the load's first mark, then the save
}

TEST_F(SeqFileTest, StaleNumberDoesNotMakeTheFileGoBack) {
    put("41");
    load_then_clear_log();
    const uint64_t b = kSeqBlockMin;
    EXPECT_EQ(dbl::file(kSeqFile), std::to_string(41 + b));
    // Below the loaded number: the mark stays where it is.
    EXPECT_EQ(backup_seq_into_file(40), 0);
    EXPECT_EQ(dbl::file(kSeqFile), std::to_string(41 + b));
    EXPECT_EQ(backup_seq_into_file(60), 0);
    EXPECT_EQ(backup_seq_into_file(59), 0);
    EXPECT_EQ(dbl::file(kSeqFile), std::to_string(60 + b));
    EXPECT_EQ(backup_seq_into_file(60), 0);  // the same number again is written again
    EXPECT_EQ(dbl::state().replace_calls, 5);
}

TEST_F(SeqFileTest, ConcurrentSavesNeverOverlapNorGoBack) {
    load_then_clear_log();
    constexpr int kThreads = 8;
    constexpr int kEach = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; i++) backup_seq_into_file(uint64_t{1} + t + uint64_t{kThreads} * i);
        });
    for (std::thread &t : threads) t.join();
    EXPECT_FALSE(dbl::state().replaces_overlapped.load());
    uint64_t previous = 0;
    for (const auto &r : dbl::state().replaces) {
        const uint64_t v = std::strtoull(r.second.c_str(), nullptr, 10);
        EXPECT_GE(v, previous);
        previous = v;
    }
    EXPECT_EQ(dbl::file(kSeqFile), std::to_string(kThreads * kEach + kSeqBlockMin));
}

}  // namespace
