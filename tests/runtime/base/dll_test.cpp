// Dynamic loading: libraries are found by bare file name in ROOT/bin and nowhere else, whatever the
// name tries; the last error code tells why an open or a lookup failed.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "test_support.h"
#include "wyrbase.h"

namespace {

namespace fs = wyrtest::fs;
using wyrtest::last_error;
using wyrtest::load_errors;

// The platform's own library suffix: the test library is built as nox_test_sib.1.so or .dll.
const std::string kSuffix = fs::path(WYRBASE_TEST_SIB_PATH).extension().u8string();

class DllTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root_.path() / "bin");
        fs::copy_file(WYRBASE_TEST_SIB_PATH, root_.path() / "bin" / ("nox_test_sib.1" + kSuffix));
        // The same library one folder up, where no crafted name may reach it.
        fs::copy_file(WYRBASE_TEST_SIB_PATH, root_.path() / ("outside" + kSuffix));
        std::ofstream(root_.path() / "bin" / ("junk" + kSuffix)) << "not a library\n";
        ASSERT_EQ(wyr_set_agent_root(wyrtest::utf8(root_.path()).c_str()), 0);
    }

    wyrtest::RootGuard guard_;  // declared first: restores the root after root_ is gone
    wyrtest::TempDir root_;
};

using ValueFn = int (*)(void);

TEST_F(DllTest, OpensALibraryFromBinByItsWindowsOrOwnName) {
    const std::string own = "nox_test_sib.1" + kSuffix;
    for (const char *name : {"nox_test_sib.1.dll", "nox_test_sib.1.DLL", own.c_str()}) {
        void *h = dll_open(name);
        ASSERT_NE(h, nullptr) << name;
        auto fn = reinterpret_cast<ValueFn>(dll_get_addr(h, "nox_test_sib_value"));
        ASSERT_NE(fn, nullptr) << name;
        EXPECT_EQ(fn(), 42);
        EXPECT_EQ(dll_close(h), 0);
    }
}

// The name is used as given: no suffix is added to a name without one.
TEST_F(DllTest, ANameWithoutSuffixIsTakenExactly) {
    fs::copy_file(WYRBASE_TEST_SIB_PATH, root_.path() / "bin" / "plain");
    void *h = dll_open("plain");
    ASSERT_NE(h, nullptr);
    EXPECT_NE(dll_get_addr(h, "nox_test_sib_value"), nullptr);
    EXPECT_EQ(dll_close(h), 0);

    wyrtest::set_last_error(0);
    EXPECT_EQ(dll_open("nox_test_sib"), nullptr);  // only nox_test_sib.1.* exists
    EXPECT_EQ(last_error(), load_errors().not_found);
}

TEST_F(DllTest, MissingSymbolAndNullArguments) {
    void *h = dll_open("nox_test_sib.1.dll");
    ASSERT_NE(h, nullptr);
    const struct {
        const char *label;
        void *handle;
        const char *symbol;
        int error;
    } cases[] = {
        {"missing symbol", h, "no_such_symbol", load_errors().no_symbol},
        {"null symbol", h, nullptr, load_errors().bad_argument},
        {"null handle", nullptr, "nox_test_sib_value", load_errors().bad_argument},
    };
    for (const auto &c : cases) {
        wyrtest::set_last_error(0);
        void *addr = dll_get_addr(c.handle, c.symbol);
        const int err = last_error();
        EXPECT_EQ(addr, nullptr) << c.label;
        EXPECT_EQ(err, c.error) << c.label;
    }
    EXPECT_EQ(dll_close(h), 0);
    EXPECT_EQ(dll_close(nullptr), -1);
}

TEST_F(DllTest, NamesThatAreNotBareFileNamesAreRefused) {
    const std::string absolute = wyrtest::utf8(root_.path() / "bin" / ("nox_test_sib.1" + kSuffix));
    const std::string up = "../outside" + kSuffix;
    const char *names[] = {
        nullptr,
        "",
        ".",
        "..",
        up.c_str(),
        "..\\outside.dll",
        "bin/nox_test_sib.1.so",
        "sub\\nox_test_sib.1.dll",
        absolute.c_str(),
        "C:outside.dll",
        "x..so",
    };
    for (const char *name : names) {
        wyrtest::set_last_error(0);
        void *h = dll_open(name);
        const int err = last_error();
        EXPECT_EQ(h, nullptr) << (name ? name : "null");
        EXPECT_EQ(err, load_errors().bad_name) << (name ? name : "null");
    }
}

TEST_F(DllTest, OnlyBinIsSearched) {
    // outside.* lies in ROOT, and the current folder is ROOT: neither is searched.
    const fs::path cwd = fs::current_path();
    fs::current_path(root_.path());
    const std::string own = "outside" + kSuffix;
    for (const char *name : {own.c_str(), "outside.dll", "missing.dll"}) {
        wyrtest::set_last_error(0);
        void *h = dll_open(name);
        const int err = last_error();
        EXPECT_EQ(h, nullptr) << name;
        EXPECT_EQ(err, load_errors().not_found) << name;
    }
    fs::current_path(cwd);
}

TEST_F(DllTest, AFileThatIsNotALibraryFailsWithTheLoadersError) {
    wyrtest::set_last_error(0);
    void *h = dll_open("junk.dll");
    const int err = last_error();
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(err, load_errors().not_a_library);
}

}  // namespace
