// The time text and epoch milliseconds of one clock reading.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "doubles.h"
#include "plugin_test.h"
#include "time_forms.h"

namespace {

struct Reading {
    os_utc_time t;
    const char *text;
    uint64_t ms;
};

class TimeFormsTest : public ::testing::Test {
  protected:
    void SetUp() override { dbl::reset(); }
};

TEST_F(TimeFormsTest, TextAndNumberOfKnownReadings) {
    const Reading cases[] = {
        {{1970, 1, 1, 0, 0, 1, 999}, "1970-01-01T00:00:01.999Z", 1000},
        {{2026, 3, 9, 4, 5, 6, 5}, "2026-03-09T04:05:06.005Z", 1773029106000},
        {{2024, 2, 29, 23, 59, 59, 0}, "2024-02-29T23:59:59.000Z", 1709251199000},
        {{2038, 1, 19, 3, 14, 8, 123}, "2038-01-19T03:14:08.123Z", 2147483648000},
        {{2100, 3, 1, 0, 0, 0, 0}, "2100-03-01T00:00:00.000Z", 4107542400000},
        {{9999, 12, 31, 23, 59, 59, 999}, "9999-12-31T23:59:59.999Z", 253402300799000},
        // A five-digit year does not fit the fixed width: the text widens, as the format says.
        {{10000, 1, 1, 0, 0, 0, 7}, "10000-01-01T00:00:00.007Z", 253402300800000},
        // The same second again, and the one before, after the wide one: nothing of it is kept.
        {{10000, 1, 1, 0, 0, 0, 8}, "10000-01-01T00:00:00.008Z", 253402300800000},
        {{9999, 12, 31, 23, 59, 59, 1}, "9999-12-31T23:59:59.001Z", 253402300799000},
        // Readings within one second share its calendar part; the next second, minute or day does not.
        {{2026, 3, 9, 4, 5, 6, 0}, "2026-03-09T04:05:06.000Z", 1773029106000},
        {{2026, 3, 9, 4, 5, 6, 999}, "2026-03-09T04:05:06.999Z", 1773029106000},
        {{2026, 3, 9, 4, 5, 7, 0}, "2026-03-09T04:05:07.000Z", 1773029107000},
        {{2026, 3, 9, 4, 6, 7, 0}, "2026-03-09T04:06:07.000Z", 1773029167000},
        {{2026, 3, 10, 4, 6, 7, 0}, "2026-03-10T04:06:07.000Z", 1773115567000},
    };
    for (const Reading &c : cases) {
        dbl::set_utc(c.t.year, c.t.month, c.t.day, c.t.hour, c.t.minute, c.t.second, c.t.msec);
        char text[TIME_TEXT_SIZE];
        uint64_t ms = 1;
        ASSERT_EQ(get_cur_timestamp(text, &ms), 0);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(ms, c.ms) << c.text;
        EXPECT_EQ(ms % 1000, 0u);
    }
}

TEST_F(TimeFormsTest, NumberMatchesTheTextOnEveryDayOfSomeYears) {
    // Walk a day at a time across leap and century years; the C library's gmtime is the reference.
    for (int64_t day = 0; day < 366 * 4; day++) {
        const int64_t secs = 946684800 + day * 86400 + 3661;  // from 2000-01-01T01:01:01Z
        dbl::state().now_ms = static_cast<uint64_t>(secs) * 1000 + 250;
        char text[TIME_TEXT_SIZE];
        uint64_t ms = 0;
        get_cur_timestamp(text, &ms);
        struct tm tm {};
        ASSERT_EQ(os_gmtime(secs, &tm), 0);
        char expected[64];
        snprintf(expected, sizeof expected, "%04d-%02d-%02dT%02d:%02d:%02d.250Z", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        EXPECT_STREQ(text, expected);
        EXPECT_EQ(static_cast<int64_t>(ms), secs * 1000);
    }
}

TEST_F(TimeFormsTest, NumberDoesNotDependOnTheTimeZone) {
    const char *const zones[] = {"UTC0", "EST5EDT", "IST-5:30", "NZST-12NZDT", "AEST-10AEDT"};
    dbl::set_utc(2026, 7, 1, 12, 0, 0, 0);  // daylight saving in force in the northern zones
    uint64_t first = 0;
    for (const char *zone : zones) {
        ScopedTz tz(zone);
        char text[TIME_TEXT_SIZE];
        uint64_t ms = 0;
        get_cur_timestamp(text, &ms);
        if (first == 0) first = ms;
        EXPECT_EQ(ms, first) << zone;
        EXPECT_STREQ(text, "2026-07-01T12:00:00.000Z") << zone;
    }
}

TEST_F(TimeFormsTest, EachThreadGetsTheTextOfItsOwnReading) {
    // A reading on another thread between two of this one's: each text is that of its own reading.
    dbl::set_utc(2026, 5, 4, 3, 2, 1, 500);
    char main_text[TIME_TEXT_SIZE];
    uint64_t main_ms = 0;
    ASSERT_EQ(get_cur_timestamp(main_text, &main_ms), 0);
    dbl::set_utc(2027, 6, 5, 4, 3, 2, 600);
    char other_text[TIME_TEXT_SIZE] = "";
    uint64_t other_ms = 0;
    std::thread([&] { get_cur_timestamp(other_text, &other_ms); }).join();
    EXPECT_STREQ(other_text, "2027-06-05T04:03:02.600Z");
    ASSERT_EQ(get_cur_timestamp(main_text, &main_ms), 0);
    EXPECT_STREQ(main_text, "2027-06-05T04:03:02.600Z");
    EXPECT_EQ(main_ms, other_ms);
}

TEST_F(TimeFormsTest, ReadersOnManyThreadsNeverMixTheTextOfTwoSeconds) {
    // The clock jumps between seconds, minutes and days while four threads read it: every text must be
    // the one of its own reading, whose number says which second that was.
    std::atomic<bool> done{false};
    std::atomic<int> mixed{0};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++)
        readers.emplace_back([&] {
            while (!done.load() || reads.load() < 1000) {
                char text[TIME_TEXT_SIZE];
                uint64_t ms = 0;
                if (get_cur_timestamp(text, &ms) != 0) continue;
                struct tm tm {};
                if (os_gmtime(static_cast<int64_t>(ms / 1000), &tm) != 0) continue;
                char expected[64];
                snprintf(expected, sizeof expected, "%04d-%02d-%02dT%02d:%02d:%02d.", tm.tm_year + 1900,
                         tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
                if (std::string(text, 20) != expected || text[23] != 'Z' || text[24] != '\0') mixed++;
                reads++;
            }
        });
    // Bounded in time, not in steps: long enough for the readers to meet every change many times.
    const uint64_t steps[] = {999, 1, 1000, 60000, 86400000, 3600000, 7};
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    for (int i = 0; std::chrono::steady_clock::now() < until; i++) dbl::state().now_ms += steps[i % 7];
    done.store(true);
    for (std::thread &t : readers) t.join();
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_GE(reads.load(), 1000);
}

TEST_F(TimeFormsTest, UnreadableClockIsAFailureNotAMadeUpTime) {
    dbl::state().utc_now_result = -1;
    char text[TIME_TEXT_SIZE] = "untouched";
    uint64_t ms = 42;
    EXPECT_EQ(get_cur_timestamp(text, &ms), -1);
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(ms, 42u);
}

}  // namespace
