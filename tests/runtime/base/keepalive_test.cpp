// Liveness: registration checks, and reports matched to the module of the caller's own library image
// (this test program, or the test library loaded from a temporary agent root).

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "wyr_runtime.h"

namespace {

namespace fs = wyrtest::fs;

std::vector<wyr_module_state> modules() {
    std::vector<wyr_module_state> out(64);
    const int n = wyr_keepalive_list(out.data(), static_cast<int>(out.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// The named module as the table holds it now; a failure (and an empty record) when it is not there.
wyr_module_state module(const std::string &name) {
    for (const wyr_module_state &m : modules()) {
        if (name == m.name) return m;
    }
    ADD_FAILURE() << "module " << name << " is not registered";
    return wyr_module_state{};
}

// Registers nothing, so it holds whatever order the tests run in.
TEST(KeepaliveTest, RegistrationRefusesBadNamesAndLimits) {
    ASSERT_EQ(load_keepalive_resource(), 0);
    const int before = wyr_keepalive_list(nullptr, 0);
    const std::string too_long(64, 'n');
    const struct {
        const char *name;
        int limit;
    } cases[] = {{nullptr, 1800}, {"", 1800}, {too_long.c_str(), 1800}, {"m", 0}, {"m", -5}};
    for (const auto &c : cases) EXPECT_EQ(reg_module(c.name, c.limit), -1) << (c.name ? c.name : "null");
    EXPECT_EQ(wyr_keepalive_list(nullptr, 0), before);
}

using RegisterFn = int (*)(const char *, int);
using ReportFn = int (*)(void);

// The only test that registers modules: the table has no unregister, so the whole story of the table
// runs here in order, starting from an empty table.
TEST(KeepaliveTest, ReportsReachTheModuleOfTheCallersImage) {
    wyrtest::RootGuard guard;
    wyrtest::TempDir root;
    fs::create_directories(root.path() / "bin");
    const fs::path sib_file(WYRBASE_TEST_SIB_PATH);
    fs::copy_file(sib_file, root.path() / "bin" / sib_file.filename());
    ASSERT_EQ(wyr_set_agent_root(wyrtest::utf8(root.path()).c_str()), 0);
    void *sib = dll_open("nox_test_sib.1.dll");
    ASSERT_NE(sib, nullptr);
    auto sib_register = reinterpret_cast<RegisterFn>(dll_get_addr(sib, "nox_test_sib_register"));
    auto sib_report = reinterpret_cast<ReportFn>(dll_get_addr(sib, "nox_test_sib_report"));
    ASSERT_NE(sib_register, nullptr);
    ASSERT_NE(sib_report, nullptr);

    ASSERT_EQ(load_keepalive_resource(), 0);
    if (wyr_keepalive_list(nullptr, 0) != 0) {
        // Only a repeated run in one process (--gtest_repeat) gets here; ctest runs each test afresh.
        dll_close(sib);
        GTEST_SKIP() << "the liveness table can be followed from empty only once per process";
    }
    EXPECT_EQ(update_module_time(), -1);  // nothing registered at all

    // One module, registered by the library: a report from any image can only mean that one.
    ASSERT_EQ(sib_register("sib_a", 600), 0);
    const wyr_module_state a = module("sib_a");
    EXPECT_EQ(a.limit_seconds, 600);
    EXPECT_GT(a.registered_ms, 0);
    EXPECT_EQ(a.last_report_ms, 0);
    EXPECT_EQ(update_module_time(), 0);
    EXPECT_GE(module("sib_a").last_report_ms, a.registered_ms);

    // Two modules, neither from this program: its report matches none.
    ASSERT_EQ(sib_register("sib_b", 600), 0);
    EXPECT_EQ(update_module_time(), -1);
    EXPECT_EQ(module("sib_b").last_report_ms, 0);
    EXPECT_EQ(sib_report(), 0);
    EXPECT_GT(module("sib_b").last_report_ms, 0);

    // A module of this program's own: its reports stamp it and leave the library's alone.
    ASSERT_EQ(reg_module("host_state", 1800), 0);
    ASSERT_EQ(sib_register("sib_c", 600), 0);
    EXPECT_EQ(update_module_time(), 0);
    EXPECT_GT(module("host_state").last_report_ms, 0);
    EXPECT_EQ(module("sib_c").last_report_ms, 0);

    // Registering a name again changes its limit, not the table's size.
    ASSERT_EQ(reg_module("host_state", 60), 0);
    EXPECT_EQ(module("host_state").limit_seconds, 60);
    EXPECT_EQ(wyr_keepalive_list(nullptr, 0), 4);

    // A short listing still tells how many there are.
    wyr_module_state one[1];
    EXPECT_EQ(wyr_keepalive_list(one, 1), 4);
    EXPECT_STREQ(one[0].name, "sib_a");
    ASSERT_EQ(reg_module(std::string(63, 'n').c_str(), 1), 0);  // the longest name that fits

    // Reports from many threads at once, with the table read alongside.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                if ((t % 2 == 0 ? update_module_time() : sib_report()) != 0) ++failures;
                if (i % 100 == 0) modules();
            }
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(module("sib_c").last_report_ms, 0);

    EXPECT_EQ(dll_close(sib), 0);
}

}  // namespace
