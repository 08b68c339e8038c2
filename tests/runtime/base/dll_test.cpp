// Dynamic loading: libraries are found by bare file name in ROOT/bin and nowhere else, whatever the
// name tries; errno tells why an open or a lookup failed.

#include <errno.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "test_support.h"
#include "wyrbase.h"

namespace {

namespace fs = wyrtest::fs;

class DllTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root_.path() / "bin");
        fs::copy_file(WYRBASE_TEST_SIB_PATH, root_.path() / "bin" / "nox_test_sib.1.so");
        // The same library one folder up, where no crafted name may reach it.
        fs::copy_file(WYRBASE_TEST_SIB_PATH, root_.path() / "outside.so");
        std::ofstream(root_.path() / "bin" / "junk.so") << "not a library\n";
        ASSERT_EQ(wyr_set_agent_root(root_.path().string().c_str()), 0);
    }

    wyrtest::RootGuard guard_;  // declared first: restores the root after root_ is gone
    wyrtest::TempDir root_;
};

using ValueFn = int (*)(void);

TEST_F(DllTest, OpensALibraryFromBinByItsWindowsOrOwnName) {
    for (const char *name : {"nox_test_sib.1.dll", "nox_test_sib.1.DLL", "nox_test_sib.1.so"}) {
        void *h = dll_open(name);
        ASSERT_NE(h, nullptr) << name;
        auto fn = reinterpret_cast<ValueFn>(dll_get_addr(h, "nox_test_sib_value"));
        ASSERT_NE(fn, nullptr) << name;
        EXPECT_EQ(fn(), 42);
        EXPECT_EQ(dll_close(h), 0);
    }
}

TEST_F(DllTest, MissingSymbolAndNullArguments) {
    void *h = dll_open("nox_test_sib.1.dll");
    ASSERT_NE(h, nullptr);
    errno = 0;
    EXPECT_EQ(dll_get_addr(h, "no_such_symbol"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(dll_get_addr(h, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(dll_get_addr(nullptr, "nox_test_sib_value"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(dll_close(h), 0);
    EXPECT_EQ(dll_close(nullptr), -1);
}

TEST_F(DllTest, NamesThatAreNotBareFileNamesAreRefused) {
    const std::string absolute = (root_.path() / "bin" / "nox_test_sib.1.so").string();
    const char *names[] = {
        nullptr,
        "",
        ".",
        "..",
        "../outside.so",
        "..\\outside.dll",
        "bin/nox_test_sib.1.so",
        "sub\\nox_test_sib.1.dll",
        absolute.c_str(),
        "C:outside.dll",
        "x..so",
    };
    for (const char *name : names) {
        errno = 0;
        EXPECT_EQ(dll_open(name), nullptr) << (name ? name : "null");
        EXPECT_EQ(errno, EINVAL) << (name ? name : "null");
    }
}

TEST_F(DllTest, OnlyBinIsSearched) {
    // outside.so lies in ROOT, and the current folder is ROOT: neither is searched.
    const fs::path cwd = fs::current_path();
    fs::current_path(root_.path());
    for (const char *name : {"outside.so", "outside.dll", "missing.dll"}) {
        errno = 0;
        EXPECT_EQ(dll_open(name), nullptr) << name;
        EXPECT_EQ(errno, ENOENT) << name;
    }
    fs::current_path(cwd);
}

TEST_F(DllTest, AFileThatIsNotALibraryFailsWithEnoexec) {
    errno = 0;
    EXPECT_EQ(dll_open("junk.dll"), nullptr);
    EXPECT_EQ(errno, ENOEXEC);
}

}  // namespace
