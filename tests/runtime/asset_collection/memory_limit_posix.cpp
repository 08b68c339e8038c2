/* A document larger than the memory left for it: its parse runs out of memory part way, and the failure
 * is said to be that, not invalid JSON at wherever the parser stopped. An address-space limit
 * (RLIMIT_AS), in a child process of its own, stands in for a host short of memory. */
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "test_support.h"

namespace ac_test {
namespace {

class MemoryLimit : public AssetCollectionTest {};

// The bytes this process has mapped now, from /proc/self/statm; 0 when unknown.
[[maybe_unused]] unsigned long long mapped_bytes() {
    unsigned long long pages = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
    std::fclose(f);
    return pages * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
}

// Serves HOST_STATUS with room for its text but not for its nodes; exits 0 only when the collection
// failed with one line that says out of memory and none that says invalid JSON.
[[maybe_unused]] void collect_under_limit() {
    const unsigned long long now = mapped_bytes();
    if (now == 0) std::exit(2);
    struct rlimit lim;
    if (getrlimit(RLIMIT_AS, &lim) != 0) std::exit(3);
    lim.rlim_cur = static_cast<rlim_t>(now + (256ull << 20));
    ::testing::internal::CaptureStderr();
    if (setrlimit(RLIMIT_AS, &lim) != 0) std::exit(3);
    cJSON *doc = nullptr;
    const int r = get_assetinfo(2, &doc, nullptr, 0, 5, nullptr);
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (r != -1 || doc != nullptr) std::exit(4);
    if (log.find("HOST_STATUS.json cannot be parsed: out of memory") == std::string::npos) std::exit(5);
    if (log.find("invalid JSON") != std::string::npos) std::exit(6);
    std::exit(0);
}

TEST_F(MemoryLimit, ADocumentTooLargeForTheMemoryLeftIsSaidToBeSoNotInvalidJson) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // About 30 MB of small numbers: some 15 million nodes, far more than 256 MB holds.
    std::string text = "{\"list\":[";
    text.reserve(30u << 20);
    while (text.size() < (30u << 20)) text += "0,0,0,0,0,0,0,0,";
    text += "0]}";
    write_document("HOST_STATUS", text);
    EXPECT_EXIT(collect_under_limit(), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace ac_test
