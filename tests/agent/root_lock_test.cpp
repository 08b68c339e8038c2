// One agent per root: the hold is on the root folder itself, so that a second hold is refused, naming the
// holder's process, even after var/run was removed (where the system lets it be removed) and made again;
// and a hold goes with the process that took it. Each hold is taken in a child process of its own, so that
// it ends with the child.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

#include "agent_os.h"

namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::string text;
    char buf[64];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) text.append(buf, static_cast<size_t>(in.gcount()));
    return text;
}

class RootLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("nox_root_lock_" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir_ / "var" / "run");
        dir_ = fs::canonical(dir_);
        root_ = dir_.u8string();
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path dir_;
    std::string root_;
};

// Exits 0 when every step holds; another code names the step that did not.
void hold_then_try_again(const std::string &root, const fs::path &run) {
    long pid = -1;
    std::string why;
    if (agent::lock_root(root, &pid, &why) != agent::RootLock::held) std::exit(2);
    const long own = std::strtol(read_text(run / "agent.lock").c_str(), nullptr, 10);
    if (own <= 0) std::exit(3);
    if (agent::lock_root(root, &pid, &why) != agent::RootLock::taken || pid != own) std::exit(4);
    // Where var/run can be removed under the holder (POSIX), it is; where it cannot (Windows keeps the
    // holder's id file open without delete sharing), it stays. Either way a second hold is refused.
    std::error_code ec;
    fs::remove_all(run, ec);
    fs::create_directories(run, ec);
    if (agent::lock_root(root, &pid, &why) != agent::RootLock::taken) std::exit(5);
    if (pid != 0 && pid != own) std::exit(6);
    std::exit(0);
}

void hold_once(const std::string &root) {
    long pid = -1;
    std::string why;
    std::exit(agent::lock_root(root, &pid, &why) == agent::RootLock::held ? 0 : 2);
}

TEST_F(RootLockTest, ASecondHoldIsRefusedWhateverIsRemovedBelowTheRoot) {
    EXPECT_EXIT(hold_then_try_again(root_, dir_ / "var" / "run"), ::testing::ExitedWithCode(0), "");
}

TEST_F(RootLockTest, AHoldGoesWithItsProcess) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EXIT(hold_once(root_), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
