/* The fixture set shipped with the agent: every document loads, and the members the plug-in reads have the
 * shapes it expects, consistently across documents of the one sample host. */
#include <set>
#include <string>

#include "test_support.h"

namespace ac_test {
namespace {

class ShippedFixtures : public AssetCollectionTest {
  protected:
    void SetUp() override {
        AssetCollectionTest::SetUp();
        // The build tree's copy, which is where an agent run from the build tree finds them.
        ASSERT_FALSE(g_default_root.empty());
        const fs::path shipped = fs::u8path(g_default_root) / "share" / "host_state" / "fixtures";
        ASSERT_EQ(asset_collection_set_source(utf8(shipped).c_str()), 0);
    }

    json_ptr load(int32_t type, const char *option = nullptr) {
        cJSON *raw = nullptr;
        EXPECT_EQ(get_assetinfo(type, &raw, option, 600, 5, nullptr), 0) << type;
        return json_ptr(raw);
    }

    static bool is_text(const cJSON *obj, const char *name) { return cJSON_IsString(member(obj, name)); }
};

TEST_F(ShippedFixtures, EveryCollectedTypeHasADocument) {
    for (int32_t type = 1; type <= 14; ++type) {
        SCOPED_TRACE(type);
        cJSON *raw = nullptr;
        const int rc = get_assetinfo(type, &raw, nullptr, 600, 5, nullptr);
        json_ptr doc(raw);
        if (type == 6) {  // HOST_CRON: never collected on this platform
            EXPECT_EQ(rc, -2);
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_TRUE(cJSON_IsObject(doc.get()));
    }
}

TEST_F(ShippedFixtures, MembersThePlugInReadsHaveTheirShapes) {
    json_ptr ip = load(13);
    ASSERT_TRUE(is_text(ip.get(), "host_ip"));
    json_ptr ips = load(14);
    ASSERT_TRUE(is_text(ips.get(), "ip_list"));
    EXPECT_EQ(std::string(member(ips.get(), "ip_list")->valuestring)
                  .rfind(member(ip.get(), "host_ip")->valuestring, 0),
              0u)
        << "the primary address leads the list";

    json_ptr procs = load(3);
    const cJSON *list = member(procs.get(), "list");
    ASSERT_TRUE(cJSON_IsArray(list));
    EXPECT_GE(cJSON_GetArraySize(list), 30);
    std::set<double> pids;
    const cJSON *entry = nullptr;
    cJSON_ArrayForEach(entry, list) {
        EXPECT_TRUE(is_text(entry, "process_path"));
        EXPECT_NE(member(entry, "process_md5"), nullptr);
        EXPECT_TRUE(is_text(entry, "name"));
        pids.insert(cJSON_GetNumberValue(member(entry, "pid")));
    }

    json_ptr simple = load(3, "simple_level");
    cJSON_ArrayForEach(entry, member(simple.get(), "list")) {
        EXPECT_EQ(member(entry, "process_md5"), nullptr);
        EXPECT_TRUE(is_text(entry, "process_path"));
    }

    json_ptr sites = load(10);
    list = member(sites.get(), "list");
    ASSERT_TRUE(cJSON_IsArray(list));
    EXPECT_EQ(cJSON_GetArraySize(list), 3);
    cJSON_ArrayForEach(entry, list) {
        EXPECT_TRUE(is_text(entry, "domain"));
        const cJSON *dirs = member(entry, "virtual_path_list");
        ASSERT_TRUE(cJSON_IsArray(dirs));
        EXPECT_GE(cJSON_GetArraySize(dirs), 1);
        const cJSON *dir = nullptr;
        cJSON_ArrayForEach(dir, dirs) {
            ASSERT_TRUE(cJSON_IsObject(dir));
            EXPECT_TRUE(is_text(dir, "physical_path"));
        }
    }

    // Every listening socket belongs to a process of the inventory.
    json_ptr ports = load(5);
    cJSON_ArrayForEach(entry, member(ports.get(), "list")) {
        const double pid = cJSON_GetNumberValue(member(entry, "pid"));
        EXPECT_EQ(pids.count(pid), 1u) << "pid " << pid;
        EXPECT_TRUE(is_text(entry, "process_path"));
    }
}

TEST_F(ShippedFixtures, NoDocumentOtherThanProcessesAsksForDigests) {
    // The plug-in's enrichment runs on every type in full mode and stops at the first entry without
    // "process_md5"; only the process inventory carries it.
    for (int32_t type : {1, 2, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14}) {
        SCOPED_TRACE(type);
        json_ptr doc = load(type);
        const cJSON *list = member(doc.get(), "list");
        const cJSON *first = cJSON_IsArray(list) ? cJSON_GetArrayItem(list, 0) : doc.get();
        EXPECT_EQ(member(first, "process_md5"), nullptr);
    }
}

}  // namespace
}  // namespace ac_test
