/* The library's watches on Windows against the system they run on (under Wine in CI): a write to an
 * Uninstall key of the registry flags HOST_SOFTWARE, a change of IIS's configuration folder under a host
 * root flags the web types. The notifications arrive on their own time: each test waits for its outcome
 * with a deadline, moving the library's manual clock past the quiet period at each look. */
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "test_support.h"

namespace ac_test {
namespace {

constexpr uint32_t bit(int32_t type) {
    return 1u << type;
}

const wchar_t kTestKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\NoxWatchTest";

class WatchWindows : public AssetCollectionTest {
  protected:
    void SetUp() override {
        AssetCollectionTest::SetUp();
        host_ = root_ / "host";
        fs::create_directories(host_);
        ASSERT_EQ(asset_collection_set_source(nullptr), 0);
        ASSERT_EQ(asset_collection_set_host_root(utf8(host_).c_str()), 0);
    }
    void TearDown() override {
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kTestKey, KEY_WOW64_64KEY, 0);
        // The watches let go of the folders before they are removed: documents from the fixture folder
        // again, and a look.
        EXPECT_EQ(asset_collection_set_source(utf8(fixtures_).c_str()), 0);
        (void)get_upload_asset_flag();
        asset_collection_set_host_root(nullptr);
        AssetCollectionTest::TearDown();
    }

    uint32_t tick(int64_t ms) {
        advance_ms(ms);
        return get_upload_asset_flag();
    }
    // The flags of `types` once they come, looking every 20 ms for at most 10 s of real time.
    uint32_t wait_for(uint32_t types) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        uint32_t flags = 0;
        while ((flags & types) == 0 && std::chrono::steady_clock::now() < deadline) {
            flags |= tick(10001);
            if ((flags & types) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return flags;
    }

    fs::path host_;
};

TEST_F(WatchWindows, ARegistryWriteToAnUninstallKeyFlagsSoftware) {
    write_settings("watch_types = HOST_SOFTWARE\n");
    EXPECT_EQ(tick(60000), 0u);
    EXPECT_EQ(tick(60000), 0u) << "nothing changed";

    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kTestKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const wchar_t name[] = L"Watched Program";
    EXPECT_EQ(
        RegSetValueExW(key, L"DisplayName", 0, REG_SZ, reinterpret_cast<const BYTE *>(name), sizeof name),
        ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(wait_for(bit(E_HOST_SOFTWARE)), bit(E_HOST_SOFTWARE));
    EXPECT_EQ(tick(60000), 0u) << "flagged once";

    // Watched again after the first notification: the removal is a change too.
    ASSERT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kTestKey, KEY_WOW64_64KEY, 0), ERROR_SUCCESS);
    EXPECT_EQ(wait_for(bit(E_HOST_SOFTWARE)), bit(E_HOST_SOFTWARE));
    EXPECT_EQ(tick(60000), 0u);
}

TEST_F(WatchWindows, AChangeOfIisConfigurationFolderFlagsTheWebTypes) {
    constexpr uint32_t kWeb = bit(E_HOST_WEB_SITE) | bit(E_HOST_WEB_SERVICE);
    wchar_t windows[MAX_PATH];
    const UINT n = GetSystemWindowsDirectoryW(windows, MAX_PATH);
    ASSERT_GT(n, 2u);
    // <root>\C\Windows\System32\inetsrv\config for C:\Windows\System32\inetsrv\config.
    const fs::path config = host_ / std::wstring(1, windows[0]) / fs::path(std::wstring(windows + 3, n - 3)) /
                            "System32" / "inetsrv" / "config";
    write_settings("watch_types = HOST_WEB_SITE, HOST_WEB_SERVICE\n");
    EXPECT_EQ(tick(60000), 0u) << "no IIS yet";
    fs::create_directories(config);
    EXPECT_EQ(wait_for(kWeb), kWeb) << "the folder appeared";
    EXPECT_EQ(tick(60000), 0u);
    write_text(config / "applicationHost.config", "<configuration/>\n");
    EXPECT_EQ(wait_for(kWeb), kWeb);
    EXPECT_EQ(tick(60000), 0u);
}

}  // namespace
}  // namespace ac_test
