// The agent root and "@" path expansion: the default root, overriding it, lexical normalisation, and
// results that do not fit. The cases are spelled in this OS's path forms (paths_cases_*.cpp).

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <system_error>

#include "paths_cases.h"
#include "test_support.h"
#include "wyr_runtime.h"

namespace {

namespace fs = wyrtest::fs;

// Reads the root back through the library's own getter. A refusal is recorded with EXPECT because
// ASSERT needs a function that returns void; the caller then goes on with whatever text the buffer
// holds.
std::string root() {
    char buf[4096];
    EXPECT_EQ(wyr_get_agent_root(buf, sizeof buf), 0);
    return buf;
}

// The test programs live in BUILD/tests and the libraries in BUILD/bin, so the build tree is the root.
TEST(AgentRootTest, DefaultsToTheFolderAboveTheLibrary) {
    wyrtest::RootGuard guard;  // computes the default before any test here replaces it
    const fs::path program = wyrtest::program_path();
    ASSERT_FALSE(program.empty());
    // Two steps up: BUILD/tests/program loses its file name, then "tests", which leaves BUILD.
    const fs::path expected = program.parent_path().parent_path();
    // Checks the folder layout first, so that a mismatch below speaks about the library's answer
    // and not about where the build put things.
    ASSERT_TRUE(fs::exists(expected / "bin" / fs::path(WYRBASE_LIB_PATH).filename()));

    const std::string got = root();
    const fs::path got_path = wyrtest::from_utf8(got);
    EXPECT_TRUE(got_path.is_absolute()) << got;
    // A path that equals its own lexically normal form has no "." or removable ".." left in it.
    // The comparison is on UTF-8 text, so it covers the separators as well.
    EXPECT_EQ(got, wyrtest::utf8(got_path.lexically_normal()));
    std::error_code ec;
    // Compares the folders themselves, not their spelling, so a build tree reached through a
    // symbolic link still matches. With an error code, a missing path gives false instead of an
    // exception.
    EXPECT_TRUE(fs::equivalent(got_path, expected, ec)) << got << " is not " << expected;
}

TEST(AgentRootTest, SetMakesTheRootAbsoluteAndNormal) {
    wyrtest::RootGuard guard;
    for (const wyrtest::RootCase &c : wyrtest::root_cases()) {
        SCOPED_TRACE(c.in);
        // Each case starts from the sample root, so a refused input can be seen to leave the
        // previous root in place.
        ASSERT_EQ(wyr_set_agent_root(wyrtest::sample_root().c_str()), 0);
        // An empty expected output marks an input that must be refused.
        if (c.out.empty()) {
            EXPECT_EQ(wyr_set_agent_root(c.in.c_str()), -1);
            EXPECT_EQ(root(), wyrtest::sample_root());
        } else {
            EXPECT_EQ(wyr_set_agent_root(c.in.c_str()), 0);
            EXPECT_EQ(root(), c.out);
        }
    }
    // The loop does not set the sample root again after its last case, so the check below relies
    // on that case leaving it in place. Keep this in mind when adding to or reordering
    // root_cases().
    EXPECT_EQ(wyr_set_agent_root(nullptr), -1);
    EXPECT_EQ(root(), wyrtest::sample_root());
}

TEST(AgentRootTest, GetRefusesABufferTooSmall) {
    wyrtest::RootGuard guard;
    const std::string sample = wyrtest::sample_root();
    ASSERT_EQ(wyr_set_agent_root(sample.c_str()), 0);
    char buf[4096];
    // The filler shows that the zero byte checked below was written by the call.
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(wyr_get_agent_root(buf, sample.size()), -1);  // no room for the terminator
    EXPECT_EQ(buf[0], '\0');
    // One byte more than the text is the smallest size that fits: a root of 5 bytes needs 6.
    EXPECT_EQ(wyr_get_agent_root(buf, sample.size() + 1), 0);
    EXPECT_EQ(buf, sample);
    EXPECT_EQ(wyr_get_agent_root(nullptr, 10), -1);
}

TEST(PathTransformTest, ExpandsAtToTheBinFolder) {
    wyrtest::RootGuard guard;
    for (const wyrtest::TransformCase &c : wyrtest::transform_cases()) {
        SCOPED_TRACE(c.root + " " + c.in);
        // The expansion depends on the current root, so each case brings its own and sets it
        // first.
        ASSERT_EQ(wyr_set_agent_root(c.root.c_str()), 0);
        char out[260];
        EXPECT_EQ(dirutils_path_transform(c.in.c_str(), out, sizeof out), 0);
        EXPECT_EQ(out, c.out);
    }
}

TEST(PathTransformTest, RefusesInputWithoutAtAndResultsThatDoNotFit) {
    wyrtest::RootGuard guard;
    ASSERT_EQ(wyr_set_agent_root(wyrtest::sample_root().c_str()), 0);
    const std::string expected = wyrtest::sample_abc();

    // The first four inputs do not begin with "@"; "/abs/@" shows that one further along does not
    // count. The last three share one valid input and vary only the size, on both sides of the
    // exact fit.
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
        // The sizes in the table are promises about this buffer, so none may exceed 260, the exact
        // fit included.
        char out[260];
        memset(out, '#', sizeof out);
        EXPECT_EQ(dirutils_path_transform(c.in, out, c.size), c.result)
            << (c.in ? c.in : "null") << " " << c.size;
        if (c.result == 0) {
            EXPECT_EQ(out, expected);
        } else {
            // A refusal leaves an empty string, even with size 1, where the terminator takes the
            // whole buffer.
            EXPECT_EQ(out[0], '\0') << (c.in ? c.in : "null") << " " << c.size;
        }
    }
    char untouched = '#';
    // With size 0 there is no room even for a terminator, so the byte must stay as it was.
    EXPECT_EQ(dirutils_path_transform("@/abc", &untouched, 0), -1);
    EXPECT_EQ(untouched, '#');
    EXPECT_EQ(dirutils_path_transform("@/abc", nullptr, 260), -1);
}

}  // namespace
