// Crash test of the sequence number save on real files: a child process saves ever higher numbers and
// reports each completed save through a pipe; the parent kills it at random moments and then loads the
// file, which must always load and never hold less than the last save the child reported complete.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "plugin_test.h"

namespace {

namespace fs = std::filesystem;

class SeqCrashTest : public PluginTest {
  protected:
    void SetUp() override {
        PluginTest::SetUp();
        char tmpl[] = "/tmp/nox_seq_crash.XXXXXX";
        const char *dir = mkdtemp(tmpl);
        ASSERT_NE(dir, nullptr);
        root_ = dir;
        // "@" is ROOT/bin, and the path goes through it, so it must exist.
        fs::create_directories(root_ / "bin");
        fs::create_directories(root_ / "var" / "data");
        dbl::state().bin_dir = (root_ / "bin").string();
        file_ = root_ / "var" / "data" / "seq_temp.log";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
        PluginTest::TearDown();
    }
    std::string content() const {
        std::ifstream in(file_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path root_;
    fs::path file_;
};

// The child: the start-up load, then saves of the next numbers for ever, each completed one reported.
[[noreturn]] void saver(int report_fd) {
    host_state_reset_for_tests();
    load_seq_at_startup(&g_host_state_ctx);
    uint64_t seq = g_host_state_ctx.seq_id;
    for (;;) {
        seq++;
        if (backup_seq_into_file(seq) == 0 && write(report_fd, &seq, sizeof seq) != sizeof seq) _exit(3);
        if (seq % 64 == 0) dbl::state().logs.clear();
    }
}

TEST_F(SeqCrashTest, KilledSavesNeverLeaveABadOrOlderFile) {
    {
        std::ofstream seed(file_, std::ios::binary);
        seed << "1";
    }
    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    std::uniform_int_distribution<long> delay_us(0, 6000);
    SCOPED_TRACE("seed " + std::to_string(seed));

    constexpr int kRounds = 200;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    uint64_t reported_ever = 1;  // the seed counts as a completed save
    uint64_t previous_load = 1;
    int rounds = 0;
    int rounds_with_saves = 0;
    for (; rounds < kRounds && std::chrono::steady_clock::now() < deadline; rounds++) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            saver(fds[1]);
        }
        close(fds[1]);
        const long us = delay_us(rng);
        struct timespec ts {
            0, us * 1000
        };
        nanosleep(&ts, nullptr);
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saver ended by itself, status " << status;

        // Every report in the pipe is a save that had completed before the kill.
        uint64_t last = 0;
        bool any = false;
        uint64_t v = 0;
        while (read(fds[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
            last = v;
            any = true;
        }
        close(fds[0]);
        if (any) {
            rounds_with_saves++;
            reported_ever = std::max(reported_ever, last);
        }

        dbl::state().logs.clear();
        const std::string text = content();
        ASSERT_FALSE(text.empty()) << "round " << rounds;
        ASSERT_EQ(text.find_first_not_of("0123456789"), std::string::npos)
            << "round " << rounds << ": " << text;
        uint64_t loaded = 0;
        ASSERT_EQ(read_seq_from_file(&loaded), 0) << "round " << rounds << ": " << text;
        ASSERT_GE(loaded, reported_ever) << "round " << rounds;
        // At most the one save that finished after its last report.
        ASSERT_LE(loaded, (any ? last : previous_load) + 1) << "round " << rounds;
        previous_load = loaded;
    }
    EXPECT_GE(rounds, 50);
    EXPECT_GT(rounds_with_saves, 0);
    std::printf("%d rounds, %d with completed saves, last number %llu\n", rounds, rounds_with_saves,
                static_cast<unsigned long long>(previous_load));
}

}  // namespace
