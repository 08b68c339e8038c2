// The agent root and "@" path expansion: the default root, overriding it, lexical normalisation, and
// results that do not fit.

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "test_support.h"
#include "wyr_runtime.h"

namespace {

using wyrtest::fs::path;

std::string root() {
    char buf[4096];
    EXPECT_EQ(wyr_get_agent_root(buf, sizeof buf), 0);
    return buf;
}

TEST(AgentRootTest, DefaultsToTheFolderAboveTheLibrary) {
    wyrtest::RootGuard guard;  // computes the default before any test here replaces it
    const path lib = path(WYRBASE_LIB_PATH).lexically_normal();
    EXPECT_EQ(root(), lib.parent_path().parent_path().string());
}

TEST(AgentRootTest, SetMakesTheRootAbsoluteAndNormal) {
    wyrtest::RootGuard guard;
    ASSERT_EQ(wyr_set_agent_root("/opt//agent/./x/../"), 0);
    EXPECT_EQ(root(), "/opt/agent");

    ASSERT_EQ(wyr_set_agent_root("rel/dir"), 0);
    EXPECT_EQ(root(), (wyrtest::fs::current_path() / "rel" / "dir").string());

    EXPECT_EQ(wyr_set_agent_root(nullptr), -1);
    EXPECT_EQ(wyr_set_agent_root(""), -1);
    EXPECT_EQ(root(), (wyrtest::fs::current_path() / "rel" / "dir").string());
}

TEST(AgentRootTest, GetRefusesABufferTooSmall) {
    wyrtest::RootGuard guard;
    ASSERT_EQ(wyr_set_agent_root("/opt/agent"), 0);
    char buf[10];
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(wyr_get_agent_root(buf, sizeof buf), -1);  // "/opt/agent" needs 11 bytes
    EXPECT_EQ(buf[0], '\0');
    char fits[11];
    EXPECT_EQ(wyr_get_agent_root(fits, sizeof fits), 0);
    EXPECT_STREQ(fits, "/opt/agent");
    EXPECT_EQ(wyr_get_agent_root(nullptr, 10), -1);
}

TEST(PathTransformTest, ExpandsAtToTheBinFolder) {
    wyrtest::RootGuard guard;
    ASSERT_EQ(wyr_set_agent_root("/opt/agent"), 0);
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"@/../var/log", "/opt/agent/var/log"},
        {"@/../var/log/agent/host_state", "/opt/agent/var/log/agent/host_state"},
        {"@/../var/data/seq_temp.log", "/opt/agent/var/data/seq_temp.log"},
        {"@\\x", "/opt/agent/bin/x"},
        {"@\\..\\etc\\a.conf", "/opt/agent/etc/a.conf"},
        {"@//a/./b/../c", "/opt/agent/bin/a/c"},
        {"@", "/opt/agent/bin"},
        {"@/", "/opt/agent/bin"},
        {"@x", "/opt/agent/bin/x"},
        {"@/../../../../..", "/"},
    };
    for (const auto &c : cases) {
        char out[260];
        EXPECT_EQ(dirutils_path_transform(c.in, out, sizeof out), 0) << c.in;
        EXPECT_STREQ(out, c.out) << c.in;
    }
}

TEST(PathTransformTest, RefusesInputWithoutAtAndResultsThatDoNotFit) {
    wyrtest::RootGuard guard;
    ASSERT_EQ(wyr_set_agent_root("/opt/agent"), 0);
    const std::string expected = "/opt/agent/bin/abc";  // 18 characters

    const struct {
        const char *in;
        size_t size;
        int result;
    } cases[] = {
        {"var/x", 260, -1},
        {"/abs/@", 260, -1},
        {"", 260, -1},
        {nullptr, 260, -1},
        {"@/abc", expected.size(), -1},
        {"@/abc", 1, -1},
        {"@/abc", expected.size() + 1, 0},
    };
    for (const auto &c : cases) {
        char out[260];
        memset(out, '#', sizeof out);
        EXPECT_EQ(dirutils_path_transform(c.in, out, c.size), c.result)
            << (c.in ? c.in : "null") << " " << c.size;
        if (c.result == 0) {
            EXPECT_EQ(out, expected);
        } else {
            EXPECT_EQ(out[0], '\0') << (c.in ? c.in : "null") << " " << c.size;
        }
    }
    char untouched = '#';
    EXPECT_EQ(dirutils_path_transform("@/abc", &untouched, 0), -1);
    EXPECT_EQ(untouched, '#');
    EXPECT_EQ(dirutils_path_transform("@/abc", nullptr, 260), -1);
}

}  // namespace
