// A FIFO in the sequence file's place, on real files: the start-up load refuses it at once, as a file that
// cannot be read, instead of waiting for a writer that never comes; the FIFO is removed and the first
// mark stored as a regular file in its place.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "plugin_test.h"

namespace {

namespace fs = std::filesystem;

class SeqFifoTest : public PluginTest {
  protected:
    void SetUp() override {
        PluginTest::SetUp();
        char tmpl[] = "/tmp/nox_seq_fifo.XXXXXX";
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
    fs::path root_;
    fs::path file_;
};

TEST_F(SeqFifoTest, StartUpLoadRefusesAFifoWithoutWaitingForAWriter) {
    ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0);
    auto load = std::async(std::launch::async, [] { load_seq_at_startup(&g_host_state_ctx); });
    if (load.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the start-up load waits at the FIFO";
        // A writer that opens and closes at once lets a blocked reader go on, so the test ends.
        const int w = open(file_.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) close(w);
    }
    load.get();
    EXPECT_EQ(g_host_state_ctx.seq_id, 1u);
    const auto refused = dbl::logs_with("not a regular file");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].severity, LOG_ERR);
    EXPECT_EQ(dbl::count_logs("read_seq_from_file failed, set seq_id = 1"), 1u);
    // The FIFO is gone; the first mark is a regular file, a block ahead of 1.
    ASSERT_TRUE(fs::is_regular_file(file_));
    std::ifstream in(file_, std::ios::binary);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, std::to_string(1 + kSeqBlockMin));
    EXPECT_FALSE(seq_store_failing(nullptr, 0, nullptr));
}

}  // namespace
