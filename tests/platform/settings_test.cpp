// The settings dialect every settings file shares (settings_file.h): what a comment is, how keys and values
// are cut, how a table of keys is applied and what it reports, and the one reader's answers.

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "settings_file.h"

namespace fs = std::filesystem;

namespace {

// The lines of `text` as "number:key=value" (or "number:text" for a line without '=').
std::string lines_of(const std::string &text) {
    std::string out;
    nox_settings::for_each_line(text, [&](const nox_settings::Line &l) {
        if (!out.empty()) out += "|";
        out += std::to_string(l.number) + ":" + (l.has_value ? l.key + "=" + l.value : l.text);
        return true;
    });
    return out;
}

TEST(SettingsDialect, CommentsStartAtALineOrAfterABlankAndKeysAreTakenInAnyCase) {
    const struct {
        const char *text;
        const char *lines;
    } cases[] = {
        {"# a comment\nkey = v\n", "2:key=v"},
        {"   # an indented comment\n", ""},
        {"key = v # after a blank\n", "1:key=v"},
        {"key = v\t# after a tab\n", "1:key=v"},
        {"key = v#inside a word\n", "1:key=v#inside a word"},
        {"url = https://h/p#frag\n", "1:url=https://h/p#frag"},
        {"key = #\n", "1:key="},
        {"key=v\r\n\r\nother =  w x  \n", "1:key=v|3:other=w x"},
        {"KEY = Value\n", "1:key=Value"},
        {"  just words  \n", "1:just words"},
        {"a = b = c\n", "1:a=b = c"},
        {"last = line without end", "1:last=line without end"},
        {"", ""},
        {"\n\n\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lines_of(c.text), c.lines);
    }
}

struct Record {
    uint64_t size = 7;
    uint64_t count = 7;
};

const nox_settings::Key kKeys[] = {
    {"size", nox_settings::parse_size_key, 1024, uint64_t{1} << 30, nox_settings::member<&Record::size>,
     "wants a size from 1K to 1G"},
    {"count", nox_settings::parse_count_key, 0, 10, nox_settings::member<&Record::count>,
     "wants a number from 0 to 10"},
};

// Every problem as "line:kind:why", the kinds as letters (n: no key = value, u: unknown, t: twice, b: bad).
std::string problems_of(const std::string &text, Record *r, bool go_on, bool *all) {
    std::string out;
    *all = nox_settings::parse_settings_text(text, kKeys, 2, r, nullptr, [&](const nox_settings::Problem &p) {
        static const char kKinds[] = "nutb";
        if (!out.empty()) out += "|";
        out += std::to_string(p.line->number) + ":" + kKinds[p.kind];
        if (p.kind == nox_settings::Problem::kTwice) out += ":" + std::to_string(p.first_line);
        if (p.kind == nox_settings::Problem::kBadValue) out += ":" + p.why;
        return go_on;
    });
    return out;
}

TEST(SettingsDialect, ATableOfKeysFillsItsMembersAndTellsEachLineItCannotUse) {
    const struct {
        const char *text;
        bool go_on;
        const char *problems;
        uint64_t size, count;
    } cases[] = {
        {"size = 4K\ncount = 3\n", true, "", 4096, 3},
        {"Size = 1 MiB\n", true, "", 1u << 20, 7},
        {"size = 1K\nsize = 2K\n", true, "2:t:1", 2048, 7},  // the last one holds
        {"size = 1K\nsize = 2K\n", false, "2:t:1", 1024, 7},
        {"count = 3x\n", true, "1:b:wants a number from 0 to 10", 7, 7},
        {"size = 17179869185G\n", true, "1:b:wants a size from 1K to 1G", 7, 7},
        {"size = 1023\n", true, "1:b:wants a size from 1K to 1G", 7, 7},
        {"colour = red\nno equals\ncount = 2\n", true, "1:u|2:n", 7, 2},
        {"colour = red\ncount = 2\n", false, "1:u", 7, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Record r;
        bool all = true;
        EXPECT_EQ(problems_of(c.text, &r, c.go_on, &all), c.problems);
        EXPECT_EQ(all, std::string(c.problems).empty());
        EXPECT_EQ(r.size, c.size);
        EXPECT_EQ(r.count, c.count);
    }
}

class SettingsReader : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        root_ = fs::temp_directory_path() / ("nox_settings_test." + std::to_string(stamp));
        fs::remove_all(root_);
        fs::create_directories(root_ / "etc");
    }
    void TearDown() override { fs::remove_all(root_); }
    void write(const std::string &text) const {
        std::FILE *f = std::fopen(conf().string().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    fs::path conf() const { return root_ / "etc" / "x.conf"; }
    nox_settings::Opened read(size_t max, std::string *out) const {
        return nox_settings::read_settings_file(root_.u8string(), conf().u8string(), max, out);
    }
    fs::path root_;
};

TEST_F(SettingsReader, AFileIsReadWholeWithinItsLimitAndALargerOneIsToldByItsStart) {
    std::string out = "old";
    EXPECT_EQ(read(10, &out), nox_settings::Opened::kMissing);
    EXPECT_EQ(out, "");
    write("level = 1\n");
    EXPECT_EQ(read(10, &out), nox_settings::Opened::kOk);
    EXPECT_EQ(out, "level = 1\n");
    EXPECT_EQ(read(4, &out), nox_settings::Opened::kTooLarge);
    EXPECT_EQ(out, "leve");
    EXPECT_EQ(nox_settings::opened_why(nox_settings::Opened::kTooLarge, 4), "is larger than 4 bytes");
    fs::remove(conf());
    fs::create_directory(conf());
    EXPECT_EQ(read(10, &out), nox_settings::Opened::kNotRegular);
}

#ifndef _WIN32
// A FIFO put where a settings file belongs is refused at once, never waited on.
TEST_F(SettingsReader, AFifoIsRefusedWithoutWaitingForAWriter) {
    ASSERT_EQ(mkfifo(conf().c_str(), 0600), 0);
    std::string out;
    EXPECT_EQ(read(10, &out), nox_settings::Opened::kNotRegular);
}
#endif

}  // namespace
