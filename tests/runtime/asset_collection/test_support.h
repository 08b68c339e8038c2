/* What the asset collection tests share: a temporary agent root with its own fixture folder, a manual clock
 * the library measures time with, helpers that write documents and settings files, and the task table. */
#ifndef AC_TEST_SUPPORT_H
#define AC_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "asset_collection.h"
#include "asset_collection_runtime.h"
#include "json_ptr.h"
#include "nox_test_support.h"
#include "wyr_runtime.h"

namespace ac_test {

namespace fs = std::filesystem;

using nox_test::list_of;
using nox_test::member;
using nox_test::number_of;
using nox_test::text_of;

using nox::json_ptr;

// Paths cross the libraries' C interfaces as UTF-8 text; std::filesystem reads a plain char text in the
// ANSI code page on Windows, so the tests convert with u8path / u8string only.
inline std::string utf8(const fs::path &p) {
    return p.u8string();
}

// The agent root the libraries find on their own, before any test sets one: the build tree, which holds
// the shipped fixtures under share/host_state/fixtures as an installed agent would.
inline const std::string g_default_root = [] {
    char buf[4096];
    return wyr_get_agent_root(buf, sizeof buf) == 0 ? std::string(buf) : std::string();
}();

// Keeps other programs from reading a file while it lives (per OS: test_os_posix.cpp, test_os_windows.cpp);
// null when this process cannot be kept from reading it (POSIX as root).
std::shared_ptr<void> block_reading(const fs::path &file);

// The library's clock during the tests: it moves only when a test moves it.
inline std::atomic<int64_t> g_now_ms{1000000};
inline int64_t manual_now() {
    return g_now_ms.load();
}
inline void advance_ms(int64_t ms) {
    g_now_ms.fetch_add(ms);
}
// Far enough for the library to look at the settings file again.
inline void pass_settings_pause() {
    advance_ms(10000);
}

inline void write_text(const fs::path &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    f.close();
    ASSERT_TRUE(f.good()) << path;
}

inline asset_task *task_table() {
    asset_task *tasks = nullptr;
    EXPECT_EQ(get_asset_task_list(&tasks), 0);
    return tasks;
}

inline int32_t pending_of(int32_t type) {
    return __atomic_load_n(&task_table()[type - 1].pending, __ATOMIC_ACQUIRE);
}

class AssetCollectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("ac_test_" + std::to_string(rd()) + std::to_string(rd()));
        fixtures_ = root_ / "fixtures";
        fs::create_directories(fixtures_);
        fs::create_directories(root_ / "etc");
        ASSERT_EQ(wyr_set_agent_root(utf8(root_).c_str()), 0);
        asset_collection_set_clock(&manual_now);
        ASSERT_EQ(asset_collection_set_source(utf8(fixtures_).c_str()), 0);
        // Start from a clean slate: what earlier tests requested or marked due is served here.
        pass_settings_pause();
        (void)get_upload_asset_flag();
        for (int32_t type = 1; type <= ASSET_TASK_COUNT; ++type) {
            if (pending_of(type) != 0) (void)get_assetinfo(type, nullptr, nullptr, 0, 5, nullptr);
        }
    }

    void TearDown() override {
        asset_collection_set_source(nullptr);
        asset_collection_set_clock(nullptr);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    void write_document(const std::string &type_name, const std::string &text) {
        write_text(fixtures_ / (type_name + ".json"), text);
    }

    // Each version gets its own modification time, so that two writes within one clock tick of the file
    // system, of the same size, still count as two changes.
    void write_settings(const std::string &text) {
        const fs::path path = root_ / "etc" / "asset_collection.conf";
        write_text(path, text);
        fs::last_write_time(path,
                            fs::file_time_type::clock::now() + std::chrono::seconds(++settings_version_));
        pass_settings_pause();
    }

    fs::path root_;
    fs::path fixtures_;
    int settings_version_ = 0;
};

// A document of `count` process entries, all with the full set of members.
inline std::string process_document(int count) {
    std::string text = "{\"count\":" + std::to_string(count) + ",\"list\":[";
    for (int i = 0; i < count; ++i) {
        if (i != 0) text += ",";
        text += "{\"pid\":" + std::to_string(100 + i) +
                ",\"ppid\":4,\"name\":\"svc.exe\",\"user\":\"SYSTEM\",\"cmdline\":\"svc.exe -k x\","
                "\"start_time\":\"2024-05-02T06:14:09Z\",\"process_path\":\"C:\\\\svc.exe\",\"process_md5\":"
                "\"\"}";
    }
    return text + "]}";
}

}  // namespace ac_test

#endif
