/* Files only POSIX systems put where a document belongs: a named pipe must fail at once, never block the
 * caller waiting for a writer. */
#include <sys/stat.h>

#include "test_support.h"

namespace ac_test {
namespace {

class SpecialFiles : public AssetCollectionTest {};

TEST_F(SpecialFiles, APipeFailsWithoutBlocking) {
    ASSERT_EQ(::mkfifo((fixtures_ / "HOST_SOFTWARE.json").c_str(), 0600), 0);
    cJSON *doc = nullptr;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(get_assetinfo(7, &doc, nullptr, 0, 5, nullptr), -1);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(doc, nullptr);
    EXPECT_NE(log.find("not a regular file"), std::string::npos) << log;
}

}  // namespace
}  // namespace ac_test
