/* The module switch's settings step on its own, polled by the test instead of the watcher thread: what it
 * reports, and that a file it cannot use is reported once per change, however often it is polled. */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "switch_record.h"
#include "wyr_runtime.h"

namespace {

namespace fs = std::filesystem;

class SwitchSettings : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("switch_test_" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(root_ / "etc");
        ASSERT_EQ(wyr_set_agent_root(root_.u8string().c_str()), 0);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    void write(const std::string &text) {
        std::ofstream f(root_ / "etc" / "module_switch.conf", std::ios::binary | std::ios::trunc);
        f << text;
    }
    // Polls `times` times and returns the switch's lines logged meanwhile.
    std::string poll(int times) {
        ::testing::internal::CaptureStderr();
        for (int i = 0; i < times; ++i) ms::poll_settings();
        return ::testing::internal::GetCapturedStderr();
    }
    static size_t count(const std::string &log, const std::string &what) {
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    }
    fs::path root_;
};

TEST_F(SwitchSettings, EachChangeIsReportedOnce) {
    const std::string big = "upload=off\n#" + std::string(5000, 'x') + "\n";
    std::string changed_late = big;
    changed_late[4090] = 'y';  // inside what is read: a change
    const struct {
        const char *label;
        std::string text;
        const char *line;  // expected once over all the polls
    } cases[] = {
        {"off", "upload=off\n", "module switch: upload off"},
        {"over the limit", big, "is larger than 4096 bytes; upload stays off"},
        {"over the limit, changed", changed_late, "is larger than 4096 bytes; upload stays off"},
        {"exactly the limit", "upload=on\n#" + std::string(4096 - 12, 'x') + "\n",
         "module switch: upload on"},
        {"one byte over", "upload=on\n#" + std::string(4096 - 11, 'x') + "\n",
         "is larger than 4096 bytes; upload stays on"},
        {"garbage", "upload=of\n", "holds no single upload=on or upload=off line; upload stays on"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        write(c.text);
        const std::string log = poll(20);
        EXPECT_EQ(count(log, "module switch: "), 1u) << log;
        EXPECT_EQ(count(log, c.line), 1u) << log;
    }
}

}  // namespace

namespace {

// The settings file is outside input: a link that leads out of the agent root is refused (the state in
// force stays, and nothing of the file it points at is logged); a link that stays under the root is read.
TEST_F(SwitchSettings, ALinkOutOfTheRootIsRefusedAndOneInsideIsFollowed) {
    const fs::path outside = root_.parent_path() / (root_.filename().u8string() + "_elsewhere.conf");
    {
        std::ofstream f(outside, std::ios::binary | std::ios::trunc);
        f << "upload=off\n";  // what an attacker would want read: it must not take effect
    }
    write("upload=on\n");
    EXPECT_EQ(count(poll(1), "module switch: upload on"), 1u);

    const fs::path conf = root_ / "etc" / "module_switch.conf";
    fs::remove(conf);
    std::error_code ec;
    fs::create_symlink(outside, conf, ec);
    if (ec) {
        fs::remove(outside);
        GTEST_SKIP() << "no symbolic links here: " << ec.message();
    }
    std::string log = poll(5);
    EXPECT_EQ(
        count(log, "leads out of the agent root (a link to a file elsewhere): refused; upload stays on"), 1u)
        << log;
    EXPECT_EQ(count(log, "module switch: "), 1u) << log;
    EXPECT_EQ(g_ms_conf.upload_flag0.load(), 1);

    // The same file moved under the root, linked by a relative name: read and applied.
    fs::create_directories(root_ / "share");
    fs::rename(outside, root_ / "share" / "switch.conf");
    fs::remove(conf);
    fs::create_symlink(fs::path("..") / "share" / "switch.conf", conf);
    log = poll(1);
    EXPECT_EQ(count(log, "module switch: upload off"), 1u) << log;
    EXPECT_EQ(g_ms_conf.upload_flag0.load(), 0);
}

}  // namespace
