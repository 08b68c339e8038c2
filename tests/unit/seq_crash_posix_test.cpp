// Crash tests of the sequence number file on real files. A child process saves ever higher numbers, or
// takes snapshots on several threads while saves run beside them, and reports through a pipe each save
// completed and each number handed out; the parent kills it at random moments and then loads the file,
// which must always load, never hold less than the last completed save, and always lie above every number
// handed out, so that the next run (the next round's child starts from the file) repeats none.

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
#include <set>
#include <sstream>
#include <thread>
#include <vector>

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
    // The sequence file holding `text`.
    void put(const char *text) {
        std::ofstream out(file_, std::ios::binary);
        out << text;
    }
    // A child process running child(report_fd), its reports readable at *read_fd.
    static void start_child(void (*child)(int), pid_t *pid, int *read_fd) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        *pid = fork();
        ASSERT_GE(*pid, 0);
        if (*pid == 0) {
            close(fds[0]);
            child(fds[1]);
        }
        close(fds[1]);
        *read_fd = fds[0];
    }
    // Kills the child and reaps it; it must not have ended by itself.
    static void kill_child(pid_t pid, const char *who) {
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << who << " ended by itself, status " << status;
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

// The child: the start-up load, then saves of the next numbers for ever (the stop's save, which stores the
// number itself), each completed one reported.
[[noreturn]] void saver(int report_fd) {
    host_state_reset_for_tests();
    load_seq_at_startup(&g_host_state_ctx);
    uint64_t seq = g_host_state_ctx.seq_id;
    for (;;) {
        seq++;
        seq_id_store(&g_host_state_ctx, seq);
        if (backup_seq_at_stop(&g_host_state_ctx) == 0 && write(report_fd, &seq, sizeof seq) != sizeof seq)
            _exit(3);
        if (seq % 64 == 0) dbl::state().logs.clear();
    }
}

TEST_F(SeqCrashTest, KilledSavesNeverLeaveABadOrOlderFile) {
    put("1");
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
        pid_t pid = 0;
        int report = -1;
        ASSERT_NO_FATAL_FAILURE(start_child(saver, &pid, &report));
        const long us = delay_us(rng);
        struct timespec ts {
            0, us * 1000
        };
        nanosleep(&ts, nullptr);
        ASSERT_NO_FATAL_FAILURE(kill_child(pid, "the saver"));

        // Every report in the pipe is a save that had completed before the kill.
        uint64_t last = 0;
        bool any = false;
        uint64_t v = 0;
        while (read(report, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
            last = v;
            any = true;
        }
        close(report);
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
        // At most the one save that finished after its last report, or the load's first mark when the
        // child was killed before its first save.
        ASSERT_LE(loaded, (any ? last + 1 : previous_load + kSeqBlockMin)) << "round " << rounds;
        previous_load = loaded;
    }
    EXPECT_GE(rounds, 50);
    EXPECT_GT(rounds_with_saves, 0);
    std::printf("%d rounds, %d with completed saves, last number %llu\n", rounds, rounds_with_saves,
                static_cast<unsigned long long>(previous_load));
}

// The child: a start of the plug-in over the file, then snapshots on four threads, each number reported
// once it is out, while a fifth thread runs the minute's save and now and then the stop's save.
[[noreturn]] void snapshot_taker(int report_fd) {
    host_state_reset_for_tests();
    load_seq_at_startup(&g_host_state_ctx);
    g_host_state_ctx.init_done.store(1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([report_fd] {
            for (;;) {
                log_qor_header snap{};
                if (get_log_qor_header_util(&snap) != 0) continue;
                // Eight bytes to a pipe go in one piece, never mixed with another thread's.
                if (write(report_fd, &snap.seq_id, sizeof snap.seq_id) != sizeof snap.seq_id) _exit(3);
            }
        });
    for (int i = 1;; i++) {
        if (i % 7 == 0) {
            backup_seq_at_stop(&g_host_state_ctx);
        } else {
            backup_seq_into_file(seq_id_load(&g_host_state_ctx));
        }
        dbl::state().logs.clear();
    }
}

TEST_F(SeqCrashTest, KilledRunsNeverHandOutANumberTwice) {
    put("1");
    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    std::uniform_int_distribution<long> delay_us(0, 8000);
    SCOPED_TRACE("seed " + std::to_string(seed));

    constexpr int kRounds = 100;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    std::set<uint64_t> sent;
    int rounds = 0;
    int rounds_with_numbers = 0;
    for (; rounds < kRounds && std::chrono::steady_clock::now() < deadline; rounds++) {
        pid_t pid = 0;
        int report = -1;
        ASSERT_NO_FATAL_FAILURE(start_child(snapshot_taker, &pid, &report));
        // Read while the child runs, so that a full pipe does not hold its threads back.
        const int flags = fcntl(report, F_GETFL);
        ASSERT_EQ(fcntl(report, F_SETFL, flags | O_NONBLOCK), 0);
        std::vector<uint64_t> got;
        auto drain = [&got, &report] {
            uint64_t buf[512];
            for (;;) {
                const ssize_t n = read(report, buf, sizeof buf);
                if (n <= 0) return;
                got.insert(got.end(), buf, buf + n / static_cast<ssize_t>(sizeof(uint64_t)));
            }
        };
        // Every other round dies at a random moment of its start-up or soon after, the others a random
        // moment after the first number went out (start-up may be slow on a loaded machine).
        if (rounds % 2 == 1) {
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (got.empty() && std::chrono::steady_clock::now() < limit) drain();
        }
        const auto kill_at = std::chrono::steady_clock::now() + std::chrono::microseconds(delay_us(rng));
        while (std::chrono::steady_clock::now() < kill_at) drain();
        ASSERT_NO_FATAL_FAILURE(kill_child(pid, "the child"));
        drain();
        close(report);

        uint64_t highest = 0;
        for (const uint64_t v : got) {
            ASSERT_TRUE(sent.insert(v).second) << "round " << rounds << ": " << v << " handed out again";
            highest = std::max(highest, v);
        }
        if (!got.empty()) rounds_with_numbers++;
        dbl::state().logs.clear();
        const std::string text = content();
        ASSERT_EQ(text.find_first_not_of("0123456789"), std::string::npos)
            << "round " << rounds << ": " << text;
        uint64_t loaded = 0;
        ASSERT_EQ(read_seq_from_file(&loaded), 0) << "round " << rounds << ": " << text;
        ASSERT_GT(loaded, highest) << "round " << rounds;
    }
    EXPECT_GE(rounds, 30);
    EXPECT_GE(rounds_with_numbers, rounds / 2);
    std::printf("%d rounds, %d with numbers handed out, %zu numbers, none twice\n", rounds,
                rounds_with_numbers, sent.size());
}

}  // namespace
