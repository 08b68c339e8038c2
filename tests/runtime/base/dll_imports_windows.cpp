// Loading rules of Windows beyond the portable ones: a library's own imports resolve from ROOT\bin and
// System32 only, never from the current folder or PATH, and names that the Win32 path rules would rewrite
// or take for a device are refused before anything is looked up.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"
#include "wyrbase.h"

namespace {

namespace fs = wyrtest::fs;

std::wstring get_path_variable() {
    const DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (n == 0) return std::wstring();
    std::wstring value(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(L"PATH", &value[0], n);
    value.resize(got < n ? got : 0);
    return value;
}

class DllImportsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root_.path() / "bin");
        fs::create_directories(root_.path() / "on_path");
        // The build's paths are absolute on the build machine; under Wine they lie on the current drive.
        dep_ = fs::absolute(NOX_TEST_DEP_PATH);
        fs::copy_file(NOX_TEST_USER_PATH, root_.path() / "bin" / "nox_test_user.dll");
        ASSERT_EQ(wyr_set_agent_root(wyrtest::utf8(root_.path()).c_str()), 0);
        saved_cwd_ = fs::current_path();
        saved_path_ = get_path_variable();
    }
    void TearDown() override {
        fs::current_path(saved_cwd_);
        SetEnvironmentVariableW(L"PATH", saved_path_.c_str());
    }

    wyrtest::RootGuard guard_;
    wyrtest::TempDir root_;
    fs::path dep_;
    fs::path saved_cwd_;
    std::wstring saved_path_;
};

using ValueFn = int (*)(void);

TEST_F(DllImportsTest, ImportsResolveFromBinOnly) {
    // The import lies in the current folder and in a folder on PATH, both searched by the system's
    // default order, and not in bin.
    fs::copy_file(dep_, root_.path() / "nox_test_dep.dll");
    fs::copy_file(dep_, root_.path() / "on_path" / "nox_test_dep.dll");
    fs::current_path(root_.path());
    ASSERT_TRUE(SetEnvironmentVariableW(L"PATH",
                                        ((root_.path() / "on_path").wstring() + L";" + saved_path_).c_str()));
    SetLastError(0);
    void *h = dll_open("nox_test_user.dll");
    const DWORD err = GetLastError();
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(err, static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    if (h != nullptr) dll_close(h);

    // Beside it in bin, the import is found.
    fs::copy_file(dep_, root_.path() / "bin" / "nox_test_dep.dll");
    h = dll_open("nox_test_user.dll");
    ASSERT_NE(h, nullptr);
    auto fn = reinterpret_cast<ValueFn>(dll_get_addr(h, "nox_test_user_value"));
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(), 42);
    EXPECT_EQ(dll_close(h), 0);
}

TEST_F(DllImportsTest, NamesWindowsWouldRewriteOrTakeForADeviceAreRefused) {
    // x.dll exists: the names with a trailing dot or space would reach it through the path rules.
    fs::copy_file(WYRBASE_TEST_SIB_PATH, root_.path() / "bin" / "x.dll");
    const char *names[] = {
        "NUL",      "nul.dll", "CON",    "con.txt.dll", "com1.dll", "LPT9",     "AUX.dll",
        "PRN",      "CONOUT$", "x.dll.", "x.dll ",      "x.dll...", "a<b.dll",  "a>b.dll",
        "a\"b.dll", "a|b.dll", "a?.dll", "*.dll",       "a\tb.dll", "\xff.dll",
    };
    for (const char *name : names) {
        SetLastError(0);
        void *h = dll_open(name);
        const DWORD err = GetLastError();
        EXPECT_EQ(h, nullptr) << name;
        EXPECT_EQ(err, static_cast<DWORD>(ERROR_INVALID_NAME)) << name;
        if (h != nullptr) dll_close(h);
    }
    // Names that only look alike are ordinary names.
    for (const char *name : {"x.dll", "console.dll", "com10.dll"}) {
        SetLastError(0);
        void *h = dll_open(name);
        const DWORD err = GetLastError();
        if (std::string(name) == "x.dll") {
            EXPECT_NE(h, nullptr);
        } else {
            EXPECT_EQ(h, nullptr) << name;
            EXPECT_EQ(err, static_cast<DWORD>(ERROR_MOD_NOT_FOUND)) << name;
        }
        if (h != nullptr) {
            EXPECT_EQ(dll_close(h), 0);
        }
    }
}

}  // namespace
