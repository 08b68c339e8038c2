/* wyr_get_hostid: the configured id in ROOT/etc/host_id, and the fallback derived from the machine. */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ipc_runtime.h"
#include "ipc_test_raw.h"
#include "ipc_test_support.h"

namespace ipc_test {
namespace {

class IpcHostIdTest : public IpcTest {
  protected:
    void write_host_id(const std::string &content) {
        // Creating folders that already exist is no error, so a test can call this once per case.
        // Truncation drops the previous content, and the temporary stream is closed before the
        // function returns, so the next read sees the whole file.
        std::filesystem::create_directories(root_ / "etc");
        std::ofstream(root_ / "etc" / "host_id", std::ios::binary | std::ios::trunc) << content;
    }
};

TEST_F(IpcHostIdTest, FallbackIsStableAndNeverZero) {
    const uint32_t first = wyr_get_hostid();
    EXPECT_NE(first, 0u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(wyr_get_hostid(), first);
}

TEST_F(IpcHostIdTest, FallbackDerivesFromTheMachineId) {
    const std::string id = os_machine_identity();
    if (id.empty()) GTEST_SKIP() << "this machine keeps no id of its own";
    // Recomputes the expected id independently: xor the byte in, then multiply, with the product
    // wrapping at 32 bits.
    uint32_t h = 2166136261u;  // FNV-1a, 32 bits
    for (unsigned char c : id) {
        h ^= c;
        h *= 16777619u;
    }
    // A hash of 0 becomes 1, which keeps the fallback from ever being zero.
    EXPECT_EQ(wyr_get_hostid(), h == 0 ? 1u : h);
}

TEST_F(IpcHostIdTest, ConfiguredIdWinsWhenValid) {
    // This has to be read before the loop writes the first file, or it would be a configured id.
    const uint32_t fallback = wyr_get_hostid();
    struct Case {
        const char *label;
        std::string content;
        bool valid;
        uint32_t id;
    } cases[] = {
        {"plain", "12345", true, 12345},
        {"surrounding white space", " \t 42 \r\n", true, 42},
        {"leading zeros", "0007", true, 7},
        {"largest", "4294967295", true, 4294967295u},
        {"one too big", "4294967296", false, 0},
        {"far too big", "99999999999999999999999", false, 0},
        {"letters", "abc", false, 0},
        {"digits then letters", "12ab", false, 0},
        {"two numbers", "1 2", false, 0},
        {"sign", "-5", false, 0},
        {"plus sign", "+5", false, 0},
        {"empty", "", false, 0},
        {"only white space", "  \n", false, 0},
        {"embedded zero byte", std::string("12\0", 3), false, 0},
        {"longer than any id", std::string(300, ' ') + "1", false, 0},
    };
    for (const Case &c : cases) {
        write_host_id(c.content);
        // New content must show on the next call, so the id may not be kept from an earlier case.
        // "0007" gives 7, while 4294967296 is one more than 32 bits hold and gives the fallback.
        EXPECT_EQ(wyr_get_hostid(), c.valid ? c.id : fallback) << c.label;
        EXPECT_EQ(wyr_get_hostid(), c.valid ? c.id : fallback) << c.label << " (asked again)";
    }
}

TEST_F(IpcHostIdTest, FolderInPlaceOfTheFileIsIgnored) {
    const uint32_t fallback = wyr_get_hostid();
    std::filesystem::create_directories(root_ / "etc" / "host_id");
    EXPECT_EQ(wyr_get_hostid(), fallback);
}

}  // namespace
}  // namespace ipc_test
