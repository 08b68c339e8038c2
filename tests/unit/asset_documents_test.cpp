// A document the asset library hands back with a failure status still belongs to the caller: every caller
// of get_assetinfo releases it on that path too, and takes nothing from it. The cJSON blocks are counted
// through the doubles' hooks, and AddressSanitizer's leak check sees the same in the asan preset.

#include <cstring>
#include <functional>
#include <string>

#include "plugin_test.h"

namespace {

// Members every caller looks at, so that using the document on a failure would show in the results.
const char kDocument[] =
    "{\"host_ip\":\"10.9.9.9\",\"ip_list\":\"10.9.9.9,fe80::9\","
    "\"list\":[{\"domain\":\"site.example\",\"virtual_path_list\":[{\"physical_path\":\"/srv/www\"}]}]}";

class AssetDocumentsTest : public PluginTest {};

TEST_F(AssetDocumentsTest, ADocumentWithAFailureStatusIsReleasedAndNotUsed) {
    struct Caller {
        const char *name;
        int32_t type;
        // Runs the caller; false when it took anything from the document.
        std::function<bool(int status)> run;
    };
    const Caller callers[] = {
        {"coll_run full", E_HOST_INFO,
         [](int status) {
             const int r = coll_run(E_HOST_INFO, COLL_MODE_FULL);
             EXPECT_EQ(r, status == -2 ? 0 : status);
             return dbl::bridges().uploads.empty();
         }},
        {"coll_run simple", E_HOST_PROCESS,
         [](int status) {
             const int r = coll_run(E_HOST_PROCESS, COLL_MODE_SIMPLE);
             EXPECT_EQ(r, status == -2 ? 0 : status);
             return dbl::bridges().uploads.empty();
         }},
        {"get_host_ip", E_HOST_IP,
         [](int status) {
             char buf[32] = "1.2.3.4";
             EXPECT_EQ(get_host_ip(buf), status);
             return std::strcmp(buf, "0.0.0.0") == 0;
         }},
        {"get_ip_list", E_IP_LIST,
         [](int status) {
             char buf[4096] = "1.2.3.4";
             EXPECT_EQ(get_ip_list(buf), status);
             return std::strcmp(buf, "1.2.3.4") == 0;
         }},
        {"_get_web_site_list", E_HOST_WEB_SITE,
         [](int status) {
             list_head head;
             EXPECT_EQ(_get_web_site_list(&head, 600), status);
             const bool empty = head.next == &head && head.prev == &head;
             _clean_weblist(&head);
             return empty;
         }},
    };
    for (const Caller &c : callers) {
        for (const int status : {-1, -2, 7}) {
            SCOPED_TRACE(std::string(c.name) + ", status " + std::to_string(status));
            dbl::reset();
            host_state_reset_for_tests();
            dbl::state().asset_results[c.type] = status;
            dbl::state().asset_documents[c.type] = kDocument;
            dbl::state().asset_document_on_failure = true;
            dbl::fail_cjson_alloc(0);  // count, never fail
            EXPECT_TRUE(c.run(status)) << "the document of a failed call was used";
            EXPECT_EQ(dbl::cjson_live(), 0) << "the document of a failed call was not released";
        }
    }
}

}  // namespace
