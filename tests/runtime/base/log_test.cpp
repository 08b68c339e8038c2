// The log: line layout, one line per call whatever the text holds, whole lines under many threads,
// rotation, switching folders, and standard error before (and after a failed) autolog_init.

#include <errno.h>
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.h"
#include "wyr_runtime.h"

namespace {

using wyrtest::read_lines;
using wyrtest::TempDir;
using wyrtest::fs::path;

// "<stamp> <severity> <file:line> <text>", split without regular expressions (lines run to megabytes).
struct Line {
    std::string stamp, severity, where, text;
};

bool is_stamp(const std::string &s) {
    // 2026-12-22T14:41:08.123Z
    const char *shape = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (s.size() != 24) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (shape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != shape[i]) return false;
    }
    return true;
}

bool parse(const std::string &line, Line &out) {
    const size_t a = line.find(' ');
    const size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    const size_t c = b == std::string::npos ? b : line.find(' ', b + 1);
    if (c == std::string::npos) return false;
    out.stamp = line.substr(0, a);
    out.severity = line.substr(a + 1, b - a - 1);
    out.where = line.substr(b + 1, c - b - 1);
    out.text = line.substr(c + 1);
    return is_stamp(out.stamp) && out.where.find(':') != std::string::npos;
}

class LogTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(autolog_init(wyrtest::utf8(dir_.path()).c_str(), 3), 0); }
    void TearDown() override {
        wyr_autolog_set_limit(10ull * 1024 * 1024);
        wyr_autolog_set_level(LOG_DEBUG);
    }
    path log_file() const { return dir_.path() / "host_state.log"; }
    std::vector<Line> lines() const {
        std::vector<Line> out;
        for (const std::string &l : read_lines(log_file())) {
            Line parsed;
            EXPECT_TRUE(parse(l, parsed)) << "malformed line: " << l.substr(0, 200);
            out.push_back(parsed);
        }
        return out;
    }

    TempDir dir_;
};

TEST_F(LogTest, LineCarriesUtcTimeSeverityBaseNameAndText) {
    // The precise wall clock, as the log reads it: time() may be a coarse clock that is still in the
    // previous second for a few milliseconds after the precise one has moved on.
    const auto now = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
    const time_t before = now();
    error_output(LOG_INFO, "/src/host_state/host_state.cpp", 120, "seq %I64u of %s", uint64_t{7}, "x");
    const time_t after = now();

    const std::vector<Line> got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].severity, "LOG_INFO");
    EXPECT_EQ(got[0].where, "host_state.cpp:120");
    EXPECT_EQ(got[0].text, "seq 7 of x");

    // The stamp's whole seconds are those of a UTC reading taken around the call.
    std::set<std::string> allowed;
    for (time_t t = before; t <= after; ++t) {
        struct tm tm = *gmtime(&t);
        char buf[32];
        strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
        allowed.insert(buf);
    }
    EXPECT_EQ(allowed.count(got[0].stamp.substr(0, 19)), 1u) << got[0].stamp;
}

TEST_F(LogTest, SeverityNamesAndSourceFileBaseNames) {
    wyr_autolog_set_level(INT_MAX);
    const struct {
        int severity;
        const char *file;
        const char *severity_name;
        const char *where;
    } cases[] = {
        {LOG_CRIT, "/a/b/host_state.cpp", "LOG_CRIT", "host_state.cpp:1"},
        {LOG_ERR, "C:\\src\\plugins\\upload2mgr.cpp", "LOG_ERR", "upload2mgr.cpp:1"},
        {LOG_INFO, "plain.cpp", "LOG_INFO", "plain.cpp:1"},
        {LOG_DEBUG, "dir/", "LOG_DEBUG", ":1"},
        {9, "x.cpp", "LOG_9", "x.cpp:1"},
        {-1, "x.cpp", "LOG_-1", "x.cpp:1"},
        {LOG_INFO, nullptr, "LOG_INFO", "?:1"},
    };
    for (const auto &c : cases) error_output(c.severity, c.file, 1, "t");
    const std::vector<Line> got = lines();
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].severity, cases[i].severity_name) << i;
        EXPECT_EQ(got[i].where, cases[i].where) << i;
    }
}

TEST_F(LogTest, LevelDropsMoreVerboseLines) {
    wyr_autolog_set_level(LOG_ERR);
    error_output(LOG_CRIT, "f.cpp", 1, "crit");
    error_output(LOG_ERR, "f.cpp", 2, "err");
    error_output(LOG_INFO, "f.cpp", 3, "info");
    error_output(LOG_DEBUG, "f.cpp", 4, "debug");
    const std::vector<Line> got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, "crit");
    EXPECT_EQ(got[1].text, "err");
}

// A warning is named in the log and sits between err and info: the levels crit and err drop it.
TEST_F(LogTest, WarningIsNamedAndKeptFromLevelInfoOn) {
    const struct {
        int level;
        bool kept;
    } cases[] = {{LOG_CRIT, false}, {LOG_ERR, false}, {LOG_INFO, true}, {LOG_DEBUG, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        wyr_autolog_set_level(c.level);
        error_output(WYR_LOG_WARNING, "w.cpp", c.level, "warning at level %d", c.level);
    }
    const std::vector<Line> got = lines();
    std::vector<std::string> texts;
    for (const Line &l : got) {
        EXPECT_EQ(l.severity, "LOG_WARNING");
        texts.push_back(l.text);
    }
    std::vector<std::string> want;
    for (const auto &c : cases) {
        if (c.kept) want.push_back("warning at level " + std::to_string(c.level));
    }
    EXPECT_EQ(texts, want);
}

// What the agent host's copy receives: every operator line the log keeps, as its bare one-line text.
class LogCopyTest : public LogTest {
  protected:
    struct Copied {
        int severity;
        std::string text;
        bool operator==(const Copied &o) const { return severity == o.severity && text == o.text; }
    };
    static std::mutex mu_;
    static std::vector<Copied> copied_;
    static void record(int severity, const char *text) {
        std::lock_guard<std::mutex> lock(mu_);
        copied_.push_back({severity, text});
    }
    void SetUp() override {
        LogTest::SetUp();
        copied_.clear();
        wyr_autolog_set_copy(record);
    }
    void TearDown() override {
        wyr_autolog_set_copy(nullptr);
        LogTest::TearDown();
    }
};
std::mutex LogCopyTest::mu_;
std::vector<LogCopyTest::Copied> LogCopyTest::copied_;

TEST_F(LogCopyTest, TakesCritErrAndWarningsButNotNormalOutcomes) {
    const struct {
        int severity;
        const char *text;
        bool copied;
    } cases[] = {
        {LOG_CRIT, "reg update timer failed", true},
        {LOG_ERR, "upload: a batch of 3 envelopes to http://x/ failed: connection refused", true},
        {WYR_LOG_WARNING, "upload: delivery works again", true},
        {LOG_INFO, "start coll run HOST_INFO", false},
        {LOG_DEBUG, "get host_ip[192.0.2.2], ret[0]", false},
        {9, "a severity of no name", false},
        // The plug-in's normal outcomes, which it logs as errors; only the exact texts are left out.
        {LOG_ERR, "assetinfo result is zero", false},
        {LOG_ERR, "cfg center plugin not running.", false},
        {LOG_ERR, "assetinfo result is zero!", true},
        {LOG_CRIT, "the assetinfo result is zero", true},
    };
    wyr_autolog_set_level(INT_MAX);
    std::vector<Copied> want;
    for (const auto &c : cases) {
        error_output(c.severity, "/src/host_state/collection.cpp", 60, "%s", c.text);
        if (c.copied) want.push_back({c.severity, c.text});
    }
    EXPECT_EQ(copied_, want);
    // The log file keeps every line, normal outcomes at their own severity.
    const std::vector<Line> got = lines();
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(cases[i].text);
        EXPECT_EQ(got[i].text, cases[i].text);
    }
    EXPECT_EQ(got[6].severity, "LOG_ERR");
}

// The plug-in's own recovery cannot be logged as a warning: its copy is one.
TEST_F(LogCopyTest, ThePluginsRecoveriesAreCopiedAsWarnings) {
    const char *const recovered =
        "sequence store works again (failing since 2026-12-22T14:41:08Z, 3 failed stores); stored 2049";
    error_output(LOG_INFO, "seq_file.cpp", 141, "%s\n", recovered);
    error_output(LOG_INFO, "seq_file.cpp", 1, "the sequence store works again");
    error_output(LOG_DEBUG, "seq_file.cpp", 2, "sequence store works again");
    EXPECT_EQ(copied_, (std::vector<Copied>{{WYR_LOG_WARNING, recovered}}));
    const std::vector<Line> got = lines();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].severity, "LOG_INFO");
}

TEST_F(LogCopyTest, CopiesTheOneLineTextOfLinesTheLevelKeeps) {
    wyr_autolog_set_level(LOG_CRIT);
    error_output(LOG_ERR, "f.cpp", 1, "dropped by the level");
    error_output(LOG_CRIT, "f.cpp", 2, "disk %s\nfull\n", "is");
    wyr_autolog_set_copy(nullptr);
    error_output(LOG_CRIT, "f.cpp", 3, "after the copy stopped");
    EXPECT_EQ(copied_, (std::vector<Copied>{{LOG_CRIT, "disk is\\nfull"}}));
    EXPECT_EQ(lines().size(), 2u);
}

TEST_F(LogTest, EachCallIsExactlyOneLine) {
    const std::pair<const char *, const char *> cases[] = {
        {"a\n", "a"}, {"a\r\n", "a"},         {"a\nb", "a\\nb"}, {"a\rb\n\n", "a\\rb"},
        {"\n", ""},   {"x\n\ny", "x\\n\\ny"}, {"", ""},          {"=timer_func_1min\n", "=timer_func_1min"},
    };
    for (const auto &c : cases) error_output(LOG_INFO, "f.cpp", 7, "%s", c.first);
    const std::vector<Line> got = lines();
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].text, cases[i].second) << i;
}

// Callers log a failure first and read the error code after; both errno and the OS's own last error
// (GetLastError on Windows) survive the log call, rotation included.
TEST_F(LogTest, KeepsTheCallersErrorCodes) {
    wyr_autolog_set_limit(1);
    for (int i = 0; i < 2; ++i) {
        wyrtest::set_last_error(5);  // on POSIX the same errno that the next line replaces
        errno = EACCES;
        const int last = wyrtest::last_error();
        error_output(LOG_ERR, "f.cpp", 1, "load failed, errno: %d", errno);
        EXPECT_EQ(errno, EACCES);
        EXPECT_EQ(wyrtest::last_error(), last);
    }
}

// Folder names are UTF-8 text, whatever the OS's own encoding of names.
TEST_F(LogTest, FolderNamesAreUtf8) {
    const std::string name = u8"журнал-ログ-é";
    const path nested = dir_.path() / wyrtest::from_utf8(name);
    ASSERT_EQ(autolog_init((wyrtest::utf8(dir_.path()) + "/" + name).c_str(), 3), 0);
    error_output(LOG_INFO, "f.cpp", 1, "%s", name.c_str());
    const std::vector<std::string> got = read_lines(nested / "host_state.log");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find(name), std::string::npos) << got[0];
}

// Many threads, lines from a few bytes to 200 KB: every line must arrive whole, once, unmixed.
TEST_F(LogTest, LongLinesFromManyThreadsNeverInterleave) {
    constexpr int kThreads = 16;
    constexpr int kLines = 200;
    wyr_autolog_set_limit(0);  // no rotation in the middle of the check
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            std::mt19937 rng(static_cast<unsigned>(t) + 1);
            for (int i = 0; i < kLines; ++i) {
                const size_t len = rng() % 20 == 0 ? rng() % (200 * 1024) : rng() % 1024;
                const std::string payload(len, static_cast<char>('a' + (t * kLines + i) % 26));
                error_output(LOG_INFO, __FILE__, __LINE__, "t=%d i=%d n=%I64u %s", t, i,
                             static_cast<uint64_t>(len), payload.c_str());
            }
        });
    }
    for (std::thread &th : threads) th.join();

    std::set<std::pair<int, int>> seen;
    for (const Line &l : lines()) {
        int t = -1, i = -1;
        unsigned long long n = 0;
        int consumed = 0;
        ASSERT_EQ(sscanf(l.text.c_str(), "t=%d i=%d n=%llu %n", &t, &i, &n, &consumed), 3)
            << l.text.substr(0, 80);
        ASSERT_EQ(l.severity, "LOG_INFO");
        ASSERT_EQ(l.where.rfind("log_test.cpp:", 0), 0u) << l.where;
        const std::string payload = l.text.substr(static_cast<size_t>(consumed));
        ASSERT_EQ(payload.size(), n) << "t=" << t << " i=" << i;
        ASSERT_EQ(payload.find_first_not_of(static_cast<char>('a' + (t * kLines + i) % 26)),
                  std::string::npos)
            << "t=" << t << " i=" << i;
        EXPECT_TRUE(seen.insert({t, i}).second) << "duplicate t=" << t << " i=" << i;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST_F(LogTest, SwitchesFolderAndKeepsTheOldOneWhenASwitchFails) {
    error_output(LOG_INFO, "f.cpp", 1, "one");
    TempDir other;
    const path nested = other.path() / "var" / "log" / "agent";
    ASSERT_EQ(autolog_init(wyrtest::utf8(nested).c_str(), 3), 0);
    error_output(LOG_INFO, "f.cpp", 2, "two");

    // A folder that cannot be made (its parent is a file): the log stays where it was.
    const path bad = nested / "host_state.log" / "sub";
    EXPECT_NE(autolog_init(wyrtest::utf8(bad).c_str(), 3), 0);
    EXPECT_NE(autolog_init(nullptr, 3), 0);
    EXPECT_NE(autolog_init(wyrtest::utf8(nested).c_str(), -1), 0);
    error_output(LOG_INFO, "f.cpp", 3, "three");

    const std::vector<Line> first = lines();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].text, "one");
    // The refused folder is named in the log that stays.
    const std::vector<std::string> second = read_lines(nested / "host_state.log");
    ASSERT_EQ(second.size(), 3u);
    EXPECT_NE(second[0].find(" two"), std::string::npos);
    EXPECT_NE(second[1].find(" LOG_ERR log.cpp:"), std::string::npos) << second[1];
    EXPECT_NE(second[1].find("log folder refused: " + wyrtest::utf8(bad)), std::string::npos) << second[1];
    EXPECT_NE(second[2].find(" three"), std::string::npos);
}

// A log file replaced by a link must not make the agent append to the link's target.
TEST(LogLinkTest, ALogFileThatIsALinkIsRefused) {
    TempDir dir;
    const path target = dir.path() / "elsewhere.txt";
    { std::ofstream(target, std::ios::binary) << "keep\n"; }
    const path folder = dir.path() / "log";
    wyrtest::fs::create_directories(folder);
    std::string why;
    if (!wyrtest::make_file_link(target, folder / "host_state.log", &why)) {
        GTEST_SKIP() << "no links can be made here: " << why;
    }
    EXPECT_NE(autolog_init(wyrtest::utf8(folder).c_str(), 3), 0);
    error_output(LOG_INFO, "f.cpp", 1, "not for the target");
    EXPECT_EQ(wyrtest::read_file(target), "keep\n");
}

class LogRotationTest : public ::testing::TestWithParam<int> {};

// Lines of ~100 bytes against a 2000-byte limit: about ten rotations. The files that remain, oldest to
// newest, hold an unbroken run of the latest lines, each rotated file just past the limit.
TEST_P(LogRotationTest, KeepsExactlyKeepRotatedFiles) {
    const int keep = GetParam();
    TempDir dir;
    // Left over from a run with a larger keep: the first rotation clears it.
    { std::ofstream(dir.path() / "host_state.log.7") << "old\n"; }
    ASSERT_EQ(autolog_init(wyrtest::utf8(dir.path()).c_str(), keep), 0);
    constexpr uint64_t kLimit = 2000;
    wyr_autolog_set_limit(kLimit);
    constexpr int kLines = 200;
    const std::string pad(60, 'p');
    for (int i = 0; i < kLines; ++i) error_output(LOG_INFO, "f.cpp", 1, "n=%d %s", i, pad.c_str());
    wyr_autolog_set_limit(10ull * 1024 * 1024);

    std::vector<path> files;
    for (int n = keep; n >= 1; --n) files.push_back(dir.path() / ("host_state.log." + std::to_string(n)));
    files.push_back(dir.path() / "host_state.log");
    EXPECT_FALSE(wyrtest::fs::exists(dir.path() / ("host_state.log." + std::to_string(keep + 1))));
    EXPECT_FALSE(wyrtest::fs::exists(dir.path() / "host_state.log.7"));

    int expected = -1;
    for (const path &f : files) {
        ASSERT_TRUE(wyrtest::fs::exists(f)) << f;
        if (f.extension() != ".log") {
            EXPECT_GE(wyrtest::fs::file_size(f), kLimit) << f;
            EXPECT_LT(wyrtest::fs::file_size(f), kLimit + 200) << f;
        }
        for (const std::string &l : read_lines(f)) {
            Line parsed;
            ASSERT_TRUE(parse(l, parsed)) << l;
            int n = -1;
            ASSERT_EQ(sscanf(parsed.text.c_str(), "n=%d", &n), 1);
            if (expected >= 0) {
                EXPECT_EQ(n, expected) << f;
            }
            expected = n + 1;
        }
    }
    EXPECT_EQ(expected, kLines);
}

INSTANTIATE_TEST_SUITE_P(Keep, LogRotationTest, ::testing::Values(0, 1, 3));

// Logs one line, fails to set up a log folder (its parent is a file: the refusal is logged), logs again,
// and exits.
void log_before_init_then_exit() {
    error_output(LOG_ERR, "/x/early.cpp", 5, "before init %I32u", uint32_t{3});
    int r = 0;
    {
        TempDir dir;  // gone before exit(), which runs no destructors of this frame
        { std::ofstream(dir.path() / "file") << "x"; }
        r = autolog_init(wyrtest::utf8(dir.path() / "file" / "sub").c_str(), 3);
    }
    error_output(LOG_INFO, "early.cpp", 6, "still on stderr %d", r);
    exit(0);
}

// Runs in a freshly started copy of the test program, where autolog_init has never been called.
TEST(LogDeathTest, WritesToStandardErrorBeforeInitAndAfterAFailedInit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(log_before_init_then_exit(), ::testing::ExitedWithCode(0),
                "Z LOG_ERR early\\.cpp:5 before init 3\n.*Z LOG_ERR log\\.cpp:.* log folder refused: .*\n"
                ".*Z LOG_INFO early\\.cpp:6 still on stderr -1\n");
}

}  // namespace
