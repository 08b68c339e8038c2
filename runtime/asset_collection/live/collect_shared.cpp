/* The collectors' shared steps (collect_shared.h). */
#include "collect_shared.h"

#include "json_build.h"
#include "wyrbase.h"

namespace asset_collection {
namespace live {

int ip_list_document(const std::vector<std::string> &addresses, CollectContext &ctx, cJSON **out) {
    if (addresses.empty()) {
        WYR_LOG(LOG_ERR, "asset %s: the host has no address but loopback", ctx.type_name());
        return -2;
    }
    std::string text;
    for (const std::string &t : addresses) {
        if (!text.empty()) text += ',';
        text += t;
    }
    json_ptr doc = new_object();
    add_text(doc.get(), "ip_list", text);
    *out = doc.release();
    return 0;
}

}  // namespace live
}  // namespace asset_collection
