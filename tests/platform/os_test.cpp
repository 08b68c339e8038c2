// The OS bindings against the real system: clock readings, sleeping and the file operations of the
// sequence file, with their failure paths reached through the system call table (os_faults.h).

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "os.h"
#include "os_faults.h"
#include "os_syscall.h"
#include "utc_text.h"
#include "wyr_runtime.h"

namespace fs = std::filesystem;

namespace {

class OsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        dir_ = fs::temp_directory_path() / ("nox_os_test." + std::to_string(stamp));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        os_set_syscall(nullptr, nullptr);
        fs::remove_all(dir_);
    }
    std::string path(const char *name) const { return (dir_ / name).string(); }
    std::string read(const std::string &p) const {
        char buf[256];
        size_t got = 0;
        EXPECT_EQ(os_file_read(p.c_str(), buf, sizeof buf, &got), 0);
        return std::string(buf, got);
    }
    size_t entries() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
    }
    fs::path dir_;
};

TEST_F(OsTest, UtcReadingMatchesTheSystemClock) {
    os_utc_time t{};
    const auto before = std::chrono::system_clock::now();
    ASSERT_EQ(os_utc_now(&t), 0);
    const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
    struct tm tm {};
    ASSERT_EQ(os_gmtime(secs, &tm), 0);
    EXPECT_EQ(t.year, tm.tm_year + 1900);
    EXPECT_GE(t.msec, 0);
    EXPECT_LE(t.msec, 999);
    EXPECT_LE(os_time_seconds() - secs, 2);
}

TEST_F(OsTest, ClockInSecondsAndMillisecondsIsTheSystemClock) {
    const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    int64_t seconds = 0;
    int msec = -1;
    ASSERT_EQ(os_utc_clock(&seconds, &msec), 0);
    const int64_t after = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    EXPECT_GE(msec, 0);
    EXPECT_LE(msec, 999);
    // Windows' clock ticks coarser than the C++ clock may read: allow its tick.
    EXPECT_GE(seconds * 1000 + msec, before - 20);
    EXPECT_LE(seconds * 1000 + msec, after + 20);
    EXPECT_EQ(os_utc_clock(nullptr, &msec), -1);
    EXPECT_EQ(os_utc_clock(&seconds, nullptr), -1);
}

// The calendar fields of an epoch second, with the date kept from one day to the next, against the C
// library's gmtime: every hour of some years around leap and century days, days before 1970, and a
// cache that alternates between days and meets a year too wide to keep.
TEST(UtcFieldsTest, AgreeWithGmtimeWhateverTheCacheHolds) {
    nox::UtcDayCache cache{0};
    const int64_t starts[] = {
#ifndef _WIN32
        -86400LL * 800,  // the Windows C library has no calendar before 1970
#endif
        946684800 - 86400 * 400, 4102444800LL - 86400 * 400};
    for (const int64_t start : starts) {
        for (int64_t h = 0; h < 24 * 800; h += 5) {
            const int64_t secs = start + h * 3600 + 59 * 61;
            for (const int64_t t : {secs, secs + 86400 * 3, secs}) {  // away to another day and back
                struct tm tm {};
                ASSERT_EQ(os_gmtime(t, &tm), 0);
                const nox::UtcFields f = nox::utc_fields_of(t, cache);
                ASSERT_EQ(f.year, tm.tm_year + 1900) << t;
                ASSERT_EQ(f.month, tm.tm_mon + 1) << t;
                ASSERT_EQ(f.day, tm.tm_mday) << t;
                ASSERT_EQ(f.hour, tm.tm_hour) << t;
                ASSERT_EQ(f.minute, tm.tm_min) << t;
                ASSERT_EQ(f.second, tm.tm_sec) << t;
            }
        }
    }
    // Year 10000 is not kept; the day before it still is, and both come out right.
    const int64_t y10k = 253402300800LL;
    for (const int64_t t : {y10k, y10k - 1, y10k + 3600, y10k - 1}) {
        const nox::UtcFields f = nox::utc_fields_of(t, cache);
        EXPECT_EQ(f.year, t >= y10k ? 10000 : 9999) << t;
        EXPECT_EQ(f.month, t >= y10k ? 1 : 12) << t;
        EXPECT_EQ(f.day, t >= y10k ? 1 : 31) << t;
    }
}

// Each time text form of one instant, against texts worked out by hand: leap days, the last millisecond of
// a century, a year too wide for its field (widened as printf widens it), and the "not known" times.
TEST(UtcTextTest, EachFormOfKnownInstants) {
    struct Case {
        int64_t ms;
        const char *millis;
        const char *seconds;
        const char *compact;
    };
    const Case cases[] = {
        {1, "1970-01-01T00:00:00.001Z", "", "19700101T000000.001Z"},
        {1000, "1970-01-01T00:00:01.000Z", "1970-01-01T00:00:01Z", "19700101T000001.000Z"},
        {951782400000, "2000-02-29T00:00:00.000Z", "2000-02-29T00:00:00Z", "20000229T000000.000Z"},
        {4107542399999, "2100-02-28T23:59:59.999Z", "2100-02-28T23:59:59Z", "21000228T235959.999Z"},
        {1797956760167, "2026-12-22T16:26:00.167Z", "2026-12-22T16:26:00Z", "20261222T162600.167Z"},
        {253402300800000, "10000-01-01T00:00:00.000Z", "10000-01-01T00:00:00Z", "100000101T000000.000Z"},
        {0, "", "", "19700101T000000.000Z"},
        {-1, "", "", "19691231T235959.999Z"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(nox::utc_millis_text(c.ms), c.millis);
        EXPECT_EQ(nox::utc_seconds_text(c.ms >= 0 ? c.ms / 1000 : -1), c.seconds);
        EXPECT_EQ(nox::utc_compact_text(c.ms), c.compact);
    }
}

// The seconds form of every few hours of some years around leap and century days against the C library's
// gmtime, and days_from_civil as the exact way back of civil_from_days for days on both sides of 1970.
TEST(UtcTextTest, SecondsFormAgreesWithGmtimeAndTheCalendarGoesBothWays) {
    for (int64_t t = 946684800 - 86400 * 400; t < 946684800 + 86400 * 400; t += 7 * 3600 + 59) {
        struct tm tm {};
        ASSERT_EQ(os_gmtime(t, &tm), 0);
        char want[64];
        snprintf(want, sizeof want, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        ASSERT_EQ(nox::utc_seconds_text(t), want) << t;
    }
    for (int64_t days = -800000; days <= 3000000; days += 997) {
        int y = 0, m = 0, d = 0;
        nox::civil_from_days(days, &y, &m, &d);
        ASSERT_EQ(nox::days_from_civil(y, m, d), days) << y << "-" << m << "-" << d;
    }
    EXPECT_EQ(nox::days_from_civil(1970, 1, 1), 0);
    EXPECT_EQ(nox::days_from_civil(2000, 3, 1), 11017);
    EXPECT_EQ(nox::days_from_civil(1969, 12, 31), -1);
}

#ifndef _WIN32
// The sequence file is readable by the agent's user and group only, whatever the umask it runs under.
TEST_F(OsTest, ReplacedFileIs0640WhateverTheUmask) {
    const std::string p = path("seq_temp.log");
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        const mode_t before = umask(mask);
        const int r = os_file_replace(p.c_str(), "42", 2);
        umask(before);
        ASSERT_EQ(r, 0);
        EXPECT_EQ(fs::status(p).permissions(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }
}
#endif

TEST_F(OsTest, ReplaceWritesWholeContentAndLeavesNoTemporaryFile) {
    const std::string p = path("seq_temp.log");
    ASSERT_EQ(os_file_replace(p.c_str(), "4294967296", 10), 0);
    EXPECT_EQ(read(p), "4294967296");
    ASSERT_EQ(os_file_replace(p.c_str(), "7", 1), 0);
    EXPECT_EQ(read(p), "7");
    EXPECT_EQ(entries(), 1u);
    EXPECT_EQ(fs::file_size(p), 1u);
}

TEST_F(OsTest, LeftoverOfAKilledSaveIsOverwrittenByTheNext) {
    const std::string p = path("seq_temp.log");
    ASSERT_EQ(os_file_replace(p.c_str(), "41", 2), 0);
    {
        std::FILE *f = std::fopen((p + ".tmp").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("4", f);  // a save that died after one byte
        std::fclose(f);
    }
    EXPECT_EQ(read(p), "41");
    ASSERT_EQ(os_file_replace(p.c_str(), "42", 2), 0);
    EXPECT_EQ(read(p), "42");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(OsTest, ReplaceOverAFolderFailsAtTheReplaceAndCleansUp) {
    const std::string p = path("taken");
    fs::create_directories(fs::path(p) / "inside");
    EXPECT_EQ(os_file_replace(p.c_str(), "1", 1), -4);
    EXPECT_TRUE(fs::is_directory(p));
    EXPECT_EQ(entries(), 1u);
}

TEST_F(OsTest, EachFailingStepOfAReplaceHasItsCodeAndCleansUp) {
    const std::string p = path("seq_temp.log");
    for (const ReplaceFault &f : replace_faults()) {
        SCOPED_TRACE(f.label);
        os_set_syscall(nullptr, nullptr);
        ASSERT_EQ(os_file_replace(p.c_str(), "41", 2), 0);
        f.arm();
        EXPECT_EQ(os_file_replace(p.c_str(), "4294967296", 10), f.code);
        const int hits = f.hits();
        os_set_syscall(nullptr, nullptr);
        EXPECT_EQ(hits, 1) << "the step did not fail where the case says";
        EXPECT_EQ(read(p), f.replaced ? "4294967296" : "41");
        EXPECT_FALSE(fs::exists(p + ".tmp"));
        EXPECT_EQ(entries(), 1u);
    }
}

TEST_F(OsTest, TheTableIsWalkedSwappedAndPutBackByName) {
    std::set<std::string> names;
    for (const char *n = os_next_syscall(nullptr); n != nullptr; n = os_next_syscall(n)) {
        EXPECT_TRUE(names.insert(n).second) << n;
        EXPECT_NE(os_get_syscall(n), nullptr) << n;
    }
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(os_next_syscall("no such call"), nullptr);
    EXPECT_EQ(os_get_syscall("no such call"), nullptr);
    EXPECT_EQ(os_set_syscall("no such call", nullptr), -1);

    const char *first = os_next_syscall(nullptr);
    const os_syscall_ptr system = os_get_syscall(first);
    const os_syscall_ptr other = os_get_syscall(os_next_syscall(first));
    ASSERT_EQ(os_set_syscall(first, other), 0);
    EXPECT_EQ(os_get_syscall(first), other);
    ASSERT_EQ(os_set_syscall(first, nullptr), 0);
    EXPECT_EQ(os_get_syscall(first), system);
    ASSERT_EQ(os_set_syscall(first, other), 0);
    ASSERT_EQ(os_set_syscall(nullptr, nullptr), 0);
    EXPECT_EQ(os_get_syscall(first), system);
}

TEST_F(OsTest, ReadExistsAndRemove) {
    const std::string p = path("f");
    size_t got = 99;
    char buf[8];
    EXPECT_EQ(os_file_read(p.c_str(), buf, sizeof buf, &got), -1);
    EXPECT_EQ(os_file_exists(p.c_str()), 0);
    EXPECT_EQ(os_file_remove(p.c_str()), -1);
    ASSERT_EQ(os_file_replace(p.c_str(), "0123456789", 10), 0);
    EXPECT_EQ(os_file_exists(p.c_str()), 1);
    EXPECT_EQ(os_file_read(p.c_str(), buf, 4, &got), 0);
    EXPECT_EQ(std::string(buf, got), "0123");
    EXPECT_EQ(os_file_read(p.c_str(), buf, 0, &got), 0);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(os_file_remove(p.c_str()), 0);
    EXPECT_EQ(os_file_exists(p.c_str()), 0);
}

#ifdef _WIN32
// The Windows file API takes UTF-16: a path that is not UTF-8 is refused, never turned into the name of
// another file (a lossy conversion would make "\xff" into U+FFFD and create that file).
TEST_F(OsTest, APathThatIsNotUtf8NamesNoFile) {
    for (const std::string &bad : {path("seq") + "\xff" + "x", path("seq") + "\xc3"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(os_file_replace(bad.c_str(), "1", 1), -1);
        EXPECT_EQ(os_file_exists(bad.c_str()), 0);
        EXPECT_EQ(os_file_remove(bad.c_str()), -1);
        char buf[4];
        size_t got = 7;
        EXPECT_EQ(os_file_read(bad.c_str(), buf, sizeof buf, &got), -1);
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(entries(), 0u);
    }
}
#endif

TEST_F(OsTest, SleepWaitsAtLeastTheGivenTime) {
    const auto start = std::chrono::steady_clock::now();
    os_sleep_ms(20);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

// The sequence file's folder below the agent root is opened from the root without following links: a
// folder on the way that is a link to somewhere else is refused for every file operation, and nothing is
// read, written or removed through it.
TEST_F(OsTest, FolderLinksBelowTheAgentRootAreRefused) {
    char saved[4096];
    ASSERT_EQ(wyr_get_agent_root(saved, sizeof saved), 0);
    const fs::path root = dir_ / "root";
    const fs::path outside = dir_ / "outside";
    fs::create_directories(root / "bin");
    fs::create_directories(outside);
    ASSERT_EQ(wyr_set_agent_root(root.u8string().c_str()), 0);
    const std::string seq = (root / "var" / "data" / "seq_temp.log").make_preferred().u8string();
    for (const char *linked : {"var", "var/data"}) {
        SCOPED_TRACE(linked);
        fs::remove_all(root / "var");
        fs::create_directories(root / "var" / "data");
        fs::remove_all(root / linked);
        std::error_code ec;
        fs::create_directory_symlink(outside, root / linked, ec);
        if (ec) {
            wyr_set_agent_root(saved);
            GTEST_SKIP() << "no folder links here: " << ec.message();
        }
        fs::create_directories(outside / "data");
        {
            std::FILE *f = std::fopen((outside / "data" / "seq_temp.log").string().c_str(), "wb");
            std::fputs("77", f);
            std::fclose(f);
        }
        {
            std::FILE *f = std::fopen((outside / "seq_temp.log").string().c_str(), "wb");
            std::fputs("77", f);
            std::fclose(f);
        }
        char buf[32];
        size_t got = 0;
        EXPECT_EQ(os_file_read(seq.c_str(), buf, sizeof buf, &got), -1);
        EXPECT_EQ(os_file_exists(seq.c_str()), 0);
        EXPECT_NE(os_file_replace(seq.c_str(), "5", 1), 0);
        EXPECT_NE(os_file_remove(seq.c_str()), 0);
        EXPECT_TRUE(fs::exists(outside / "data" / "seq_temp.log"));
        EXPECT_TRUE(fs::exists(outside / "seq_temp.log"));
        EXPECT_FALSE(fs::exists(outside / "seq_temp.log.tmp"));
        EXPECT_FALSE(fs::exists(outside / "data" / "seq_temp.log.tmp"));
        fs::remove_all(outside);
        fs::create_directories(outside);
    }
    // A real folder works as before.
    fs::remove_all(root / "var");
    fs::create_directories(root / "var" / "data");
    EXPECT_EQ(os_file_replace(seq.c_str(), "5", 1), 0);
    EXPECT_EQ(read(seq), "5");
    EXPECT_EQ(os_file_exists(seq.c_str()), 1);
    EXPECT_EQ(os_file_remove(seq.c_str()), 0);
    ASSERT_EQ(wyr_set_agent_root(saved), 0);
}

}  // namespace
