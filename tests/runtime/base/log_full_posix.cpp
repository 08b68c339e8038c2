// The log on a disk that fills up: a line that does not fit whole is taken back, so the file holds whole
// lines only, and once lines fit again the first one is preceded by a line that counts those lost. A file
// size limit (RLIMIT_FSIZE) stands in for the full disk: writes past it are cut short the same way, in a
// child process of its own.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "test_support.h"
#include "wyr_runtime.h"

namespace {

using wyrtest::TempDir;

// Logs whole lines, then lowers the size limit so that the next line fits only in part, logs it and a
// short one that fits nowhere either, and checks that the file holds the whole lines and nothing else.
// Then the limit goes back up: the next line must come right after a line counting the 2 lost. Exits with
// 0 only when all of that holds. (The cut lines go to standard error, which the limit cuts too, so it is
// not looked at.)
void log_past_the_limit(const std::string &dir) {
    if (autolog_init(dir.c_str(), 3) != 0) exit(2);
    for (int i = 0; i < 3; ++i) error_output(LOG_INFO, "f.cpp", 1, "whole line %d", i);
    const wyrtest::fs::path file = wyrtest::from_utf8(dir) / "host_state.log";
    const auto before = wyrtest::fs::file_size(file);
    signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG instead of killing us
    struct rlimit old_lim;
    if (getrlimit(RLIMIT_FSIZE, &old_lim) != 0) exit(3);
    struct rlimit lim = old_lim;
    lim.rlim_cur = static_cast<rlim_t>(before + 40);
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) exit(3);
    error_output(LOG_INFO, "f.cpp", 2, "cut line %s", std::string(200, 'c').c_str());
    error_output(LOG_INFO, "f.cpp", 3, "%s", std::string(60, 'd').c_str());
    if (wyrtest::fs::file_size(file) != before) exit(4);
    const std::string text = wyrtest::read_file(file);
    if (text.empty() || text.back() != '\n' || text.find("cut line") != std::string::npos) exit(5);
    size_t lines = 0;
    for (const std::string &l : wyrtest::read_lines(file)) {
        if (l.find("whole line ") == std::string::npos) exit(6);
        ++lines;
    }
    if (lines != 3) exit(7);

    // Room again: the count comes first, once, with what the system said.
    if (setrlimit(RLIMIT_FSIZE, &old_lim) != 0) exit(8);
    error_output(LOG_INFO, "f.cpp", 4, "room again");
    error_output(LOG_INFO, "f.cpp", 5, "and again");
    const std::vector<std::string> after = wyrtest::read_lines(file);
    if (after.size() != 6) exit(9);
    static const std::regex kCount(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z LOG_ERR log\.cpp:\d+ 2 log lines dropped \(file too large\)$)");
    if (!std::regex_match(after[3], kCount)) exit(10);
    if (after[4].find("f.cpp:4 room again") == std::string::npos) exit(11);
    if (after[5].find("f.cpp:5 and again") == std::string::npos) exit(12);
    exit(0);
}

TEST(LogFullDiskDeathTest, ALineThatDoesNotFitIsTakenBackWholeAndCountedOnceThereIsRoom) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;  // the child's own, made when it runs this test again
    EXPECT_EXIT(log_past_the_limit(wyrtest::utf8(dir.path())), ::testing::ExitedWithCode(0), "");
}

}  // namespace
