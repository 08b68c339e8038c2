// The sequence store on real files (the OS bindings, not their doubles) when its folder is unusable: the
// folder missing, or a file where the folder should be. Numbers go on in memory, none twice, none
// refused; the status answer says since when; once the folder is back, the next save stores a mark above
// every number handed out meanwhile. And when a folder or a FIFO stands where the file should be: the
// start-up load refuses it at once.

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "plugin_test.h"
#include "time_forms.h"

namespace {

namespace fs = std::filesystem;

class SeqStoreFilesTest : public PluginTest {
  protected:
    void SetUp() override {
        PluginTest::SetUp();
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        root_ = fs::temp_directory_path() / ("nox_seq_files." + std::to_string(stamp));
        fs::create_directories(root_ / "bin");
        // "@" is ROOT/bin, and the path goes through it, so it must exist.
        dbl::state().bin_dir = (root_ / "bin").string();
        data_ = root_ / "var" / "data";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
        PluginTest::TearDown();
    }
    // The number the file holds, or 0 when there is none that loads.
    uint64_t stored() const {
        std::ifstream in(data_ / "seq_temp.log", std::ios::binary);
        std::string text;
        std::getline(in, text);
        return text.empty() ? 0 : std::strtoull(text.c_str(), nullptr, 10);
    }
    fs::path root_;
    fs::path data_;
};

TEST_F(SeqStoreFilesTest, UnusableFolderHoldsNoNumberBackAndTheFirstSaveThatWorksCoversThemAll) {
    struct Case {
        const char *name;
        bool file_in_its_place;
    };
    for (const Case c : {Case{"folder missing", false}, Case{"a file in its place", true}}) {
        SCOPED_TRACE(c.name);
        host_state_reset_for_tests();
        dbl::state().logs.clear();
        dbl::state().status_outputs.clear();
        std::error_code ec;
        fs::remove_all(root_ / "var", ec);
        if (c.file_in_its_place) {
            fs::create_directories(root_ / "var");
            std::ofstream(data_) << "not a folder";
        }
        load_seq_at_startup(&g_host_state_ctx);
        g_host_state_ctx.init_done.store(1);
        // The load's first mark could not be stored: numbering starts at 1 all the same, and goes on far
        // past a block.
        ASSERT_TRUE(seq_store_failing(nullptr, 0, nullptr));
        const uint64_t count = 3 * kSeqBlockMin;
        for (uint64_t n = 1; n <= count; n++) {
            log_qor_header snap{};
            ASSERT_EQ(get_log_qor_header_util(&snap), 0) << n;
            ASSERT_EQ(snap.seq_id, n);
        }
        EXPECT_EQ(dbl::logs_with("sequence store failing since ").size(), 1u);
        int req = 0;
        EXPECT_EQ(host_state_status_handler(&req, 1, IPC_REQ_STATUS), 0);
        ASSERT_EQ(dbl::state().status_outputs.size(), 1u);
        EXPECT_EQ(dbl::state().status_outputs[0].text.rfind("sequence store failing since ", 0), 0u);

        // The folder is back: the minute's save stores a mark above everything that went out.
        fs::remove_all(root_ / "var", ec);
        fs::create_directories(data_);
        EXPECT_EQ(backup_seq_into_file(seq_id_load(&g_host_state_ctx)), 0);
        EXPECT_GT(stored(), count);
        EXPECT_FALSE(seq_store_failing(nullptr, 0, nullptr));
        EXPECT_EQ(dbl::logs_with("sequence store works again").size(), 1u);
        dbl::state().status_outputs.clear();
        EXPECT_EQ(host_state_status_handler(&req, 2, IPC_REQ_STATUS), 0);
        EXPECT_TRUE(dbl::state().status_outputs.empty());
    }
}

TEST_F(SeqStoreFilesTest, FolderInTheFilesPlaceIsRefusedAndNumbersGoOn) {
    fs::create_directories(data_ / "seq_temp.log");
    load_seq_at_startup(&g_host_state_ctx);
    g_host_state_ctx.init_done.store(1);
    const auto refused = dbl::logs_with("not a regular file");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].text.rfind("read file[", 0), 0u) << refused[0].text;
    EXPECT_EQ(refused[0].severity, LOG_ERR);
    EXPECT_EQ(dbl::count_logs("read_seq_from_file suc [1]\n"), 1u);
    // The folder cannot be replaced by the store: numbering goes on in memory from 1.
    EXPECT_TRUE(seq_store_failing(nullptr, 0, nullptr));
    for (uint64_t n = 1; n <= 2 * kSeqBlockMin; n++) {
        log_qor_header snap{};
        ASSERT_EQ(get_log_qor_header_util(&snap), 0) << n;
        ASSERT_EQ(snap.seq_id, n);
    }
    EXPECT_TRUE(fs::is_directory(data_ / "seq_temp.log"));
}

#ifndef _WIN32
// A FIFO in the file's place: opened plainly, it would hold the start-up load until a writer came.
TEST_F(SeqStoreFilesTest, StartUpLoadRefusesAFifoWithoutWaitingForAWriter) {
    fs::create_directories(data_);
    const fs::path file = data_ / "seq_temp.log";
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    auto load = std::async(std::launch::async, [] { load_seq_at_startup(&g_host_state_ctx); });
    if (load.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the start-up load waits at the FIFO";
        // A writer that opens and closes at once lets a blocked reader go on, so the test ends.
        const int w = open(file.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) close(w);
    }
    load.get();
    EXPECT_EQ(g_host_state_ctx.seq_id, 1u);
    const auto refused = dbl::logs_with("not a regular file");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].severity, LOG_ERR);
    EXPECT_EQ(dbl::count_logs("read_seq_from_file failed, set seq_id = 1"), 1u);
    // The FIFO is gone; the first mark is a regular file, a block ahead of 1.
    ASSERT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(stored(), 1 + kSeqBlockMin);
    EXPECT_FALSE(seq_store_failing(nullptr, 0, nullptr));
}
#endif

}  // namespace
