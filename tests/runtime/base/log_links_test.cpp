// The log folder below the agent root is opened without following links: a folder on the way that is a
// link (or junction) to somewhere outside the root is refused with a line that names it, and nothing is
// written or created through it. Links above the root are the installation's business and are followed.

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"
#include "wyr_runtime.h"

namespace {

using wyrtest::TempDir;
using wyrtest::fs::path;

// Makes `link` a link to the folder `target`; false with the reason when this system cannot.
bool make_dir_link(const path &target, const path &link, std::string *why) {
    std::error_code ec;
    wyrtest::fs::create_directory_symlink(target, link, ec);
    if (ec) *why = ec.message();
    return !ec;
}

TEST(LogLinks, AFolderLinkBelowTheRootIsRefusedAndNamed) {
    const char *const kParts[] = {"var", "var/log", "var/log/agent", "var/log/agent/host_state"};
    TempDir logs;  // where the refusals are logged
    ASSERT_EQ(autolog_init(wyrtest::utf8(logs.path()).c_str(), 3), 0);
    for (const char *linked : kParts) {
        SCOPED_TRACE(linked);
        TempDir top;
        const path root = top.path() / "root";
        const path outside = top.path() / "outside";
        wyrtest::fs::create_directories(root / linked);
        wyrtest::fs::create_directories(outside);
        wyrtest::fs::remove(root / linked);
        std::string why;
        if (!make_dir_link(outside, root / linked, &why)) GTEST_SKIP() << "no folder links here: " << why;
        wyrtest::RootGuard guard;
        ASSERT_EQ(wyr_set_agent_root(wyrtest::utf8(root).c_str()), 0);
        const path dir = root / "var" / "log" / "agent" / "host_state";

        EXPECT_NE(autolog_init(wyrtest::utf8(dir).c_str(), 3), 0);
        const std::string log = wyrtest::read_file(logs.path() / "host_state.log");
        EXPECT_NE(
            log.find("log folder refused: " + wyrtest::utf8((root / linked).make_preferred()) + " is a link"),
            std::string::npos)
            << log;
        EXPECT_TRUE(wyrtest::fs::is_empty(outside)) << "nothing made through the link";
    }
}

TEST(LogLinks, ALinkAboveTheRootIsFollowedAndMissingFoldersAreMade) {
    TempDir top;
    wyrtest::fs::create_directories(top.path() / "real");
    std::string why;
    if (!make_dir_link(top.path() / "real", top.path() / "via", &why))
        GTEST_SKIP() << "no folder links: " << why;
    wyrtest::RootGuard guard;
    ASSERT_EQ(wyr_set_agent_root(wyrtest::utf8(top.path() / "via").c_str()), 0);
    const path dir = top.path() / "via" / "var" / "log" / "agent" / "host_state";
    ASSERT_EQ(autolog_init(wyrtest::utf8(dir).c_str(), 3), 0);
    error_output(LOG_INFO, "f.cpp", 1, "through the root's own link");
    EXPECT_NE(
        wyrtest::read_file(top.path() / "real" / "var" / "log" / "agent" / "host_state" / "host_state.log")
            .find("through the root's own link"),
        std::string::npos);
    // Back to a folder of its own, so that the temporary one can go.
    TempDir after;
    ASSERT_EQ(autolog_init(wyrtest::utf8(after.path()).c_str(), 3), 0);
}

}  // namespace
