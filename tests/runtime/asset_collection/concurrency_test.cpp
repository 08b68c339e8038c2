/* Calls from many threads at once, as the plug-in's worker, its IPC threads and other plug-ins make them:
 * documents stay whole, a request is handed to exactly one caller, and the run is clean under TSan. */
#include <thread>
#include <vector>

#include "test_support.h"

namespace ac_test {
namespace {

class Concurrency : public AssetCollectionTest {};

void keep_clock_moving() {
    advance_ms(50);
}  // makes the callers look at the settings file now and then

TEST_F(Concurrency, ManyCallersShareTheLibrary) {
    write_document("HOST_PROCESS", process_document(250));
    write_document("HOST_IP", "{\"host_ip\":\"10.20.30.40\"}");
    write_settings("upload_mask = 0x80\npending = HOST_PROCESS\n");

    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    std::atomic<int> bad_documents{0};
    std::atomic<int> masks_seen{0};
    std::atomic<uint32_t> mask_bits{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                const uint32_t mask = get_upload_asset_flag();
                if (mask != 0) {
                    masks_seen.fetch_add(1);
                    mask_bits.fetch_or(mask);
                }
                cJSON *raw = nullptr;
                const int32_t type = (t + round) % 2 == 0 ? 3 : 13;
                const char *option = type == 3 && t % 4 == 0 ? "simple_level" : nullptr;
                if (get_assetinfo(type, &raw, option, 600, 5, &keep_clock_moving) != 0) {
                    bad_documents.fetch_add(1);
                    continue;
                }
                json_ptr doc(raw);
                const cJSON *list = cJSON_GetObjectItemCaseSensitive(doc.get(), "list");
                if (type == 3 ? cJSON_GetArraySize(list) != 250
                              : !cJSON_IsString(cJSON_GetObjectItemCaseSensitive(doc.get(), "host_ip"))) {
                    bad_documents.fetch_add(1);
                }
                // The due-task path and the plug-in's way of reading the table, side by side.
                (void)get_assetinfo(3, nullptr, nullptr, 600, 5, nullptr);
                asset_task *tasks = nullptr;
                if (get_asset_task_list(&tasks) != 0 ||
                    __atomic_load_n(&tasks[2].type, __ATOMIC_RELAXED) != 3) {
                    bad_documents.fetch_add(1);
                }
            }
        });
    }
    for (std::thread &th : threads) th.join();

    EXPECT_EQ(bad_documents.load(), 0);
    EXPECT_EQ(masks_seen.load(), 1);  // one change, one request, one caller gets it
    EXPECT_EQ(mask_bits.load(), 0x80u);
    EXPECT_EQ(pending_of(3), 0);
}

}  // namespace
}  // namespace ac_test
