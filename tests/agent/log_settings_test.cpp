// The agent's log settings text: sizes within 64K..4G whatever their digits (no wrap of a large number into
// a small size), messages naming the line and the key but never the line's text, and the fallback to info.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_settings.h"

namespace {

TEST(LogSettingsTest, SizesAreCheckedBeforeTheyCanWrap) {
    struct Case {
        const char *value;
        bool ok;
        uint64_t bytes;
    } cases[] = {
        {"64K", true, 64ull << 10},
        {"10M", true, 10ull << 20},
        {"4G", true, 4ull << 30},
        {"4096M", true, 4ull << 30},
        {"4294967296", true, 4ull << 30},
        {"4294967297", false, 0},
        {"4097M", false, 0},
        {"5G", false, 0},
        {"17179869185G", false, 0},  // wraps to 1 GiB when shifted unchecked
        {"18014398509481985K", false, 0},
        {"99999999999999999999999", false, 0},
        {"63K", false, 0},
        {"0", false, 0},
        {"10T", false, 0},
        {"-1M", false, 0},
        {"M", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        std::vector<std::string> problems;
        const agent::LogSettings s =
            agent::parse_log_settings(std::string("rotate_size = ") + c.value, &problems);
        EXPECT_EQ(problems.empty(), c.ok);
        EXPECT_EQ(s.rotate_size, c.ok ? c.bytes : agent::LogSettings().rotate_size);
    }
}

TEST(LogSettingsTest, ProblemsNameTheLineNeverItsText) {
    const std::string text =
        "# comment\n"
        "level = loud\n"
        "root:$6$salt$hash:19000:0:99999:7:::\n"
        "\n"
        "colour = crimson\n"
        "rotate_size = 12Q\n";
    std::vector<std::string> problems;
    const agent::LogSettings s = agent::parse_log_settings(text, &problems);
    ASSERT_EQ(problems.size(), 4u);
    EXPECT_EQ(problems[0], "line 2: level is crit, err, info or debug");
    EXPECT_EQ(problems[1], "line 3: not key = value");
    EXPECT_EQ(problems[2], "line 5: unknown setting (the settings are level and rotate_size)");
    EXPECT_EQ(problems[3], "line 6: rotate_size is a size from 64K to 4G, such as 10M");
    for (const std::string &p : problems) {
        for (const char *secret : {"loud", "salt", "colour", "crimson", "12Q"})
            EXPECT_EQ(p.find(secret), std::string::npos) << p;
    }
    EXPECT_EQ(s.level, agent::kFallbackLevel);
    EXPECT_TRUE(s.fell_back);
}

TEST(LogSettingsTest, LevelFallsBackToInfoOnlyWhenTheFileCouldNotSayIt) {
    struct Case {
        const char *text;
        int level;
        bool fell_back;
    } cases[] = {
        {"", 3, false},                              // nothing said: the default, every line
        {"rotate_size = 20M\n", 3, false},           // a good file without a level
        {"level = err\n", 1, false},                 // said
        {"level = crit\nbogus = 1\n", 0, false},     // said, beside a bad line
        {"level = debug\nlevel = nope\n", 2, true},  // the last word on the level is bad
        {"rotate_size = 1\n", 2, true},              // a bad line and no level
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> problems;
        const agent::LogSettings s = agent::parse_log_settings(c.text, &problems);
        EXPECT_EQ(s.level, c.level);
        EXPECT_EQ(s.fell_back, c.fell_back);
    }
}

}  // namespace
