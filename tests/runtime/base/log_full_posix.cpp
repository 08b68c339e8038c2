// The log on a disk that fills up: a line that does not fit whole is taken back, so the file holds whole
// lines only. A file size limit (RLIMIT_FSIZE) stands in for the full disk: writes past it are cut short
// the same way, in a child process of its own.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <string>

#include "test_support.h"
#include "wyr_runtime.h"

namespace {

using wyrtest::TempDir;

// Logs whole lines, then lowers the size limit so that the next line fits only in part, logs it and a
// short one that fits nowhere either, and exits 0 only when the file holds the whole lines and nothing
// else. (The cut lines go to standard error, which the limit cuts too, so it is not looked at.)
void log_past_the_limit(const std::string &dir) {
    if (autolog_init(dir.c_str(), 3) != 0) exit(2);
    for (int i = 0; i < 3; ++i) error_output(LOG_INFO, "f.cpp", 1, "whole line %d", i);
    const wyrtest::fs::path file = wyrtest::from_utf8(dir) / "host_state.log";
    const auto before = wyrtest::fs::file_size(file);
    signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG instead of killing us
    struct rlimit lim;
    lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(before + 40);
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
    exit(lines == 3 ? 0 : 7);
}

TEST(LogFullDiskDeathTest, ALineThatDoesNotFitIsTakenBackWhole) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;  // the child's own, made when it runs this test again
    EXPECT_EXIT(log_past_the_limit(wyrtest::utf8(dir.path())), ::testing::ExitedWithCode(0), "");
}

}  // namespace
