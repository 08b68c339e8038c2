// Process MD5 enrichment of an asset document before it is wrapped for upload. A file whose digest cannot
// be had keeps its old value and the walk goes on; an entry that cannot take a digest at all ends the walk,
// since the entries of one document share one shape.

#include "md5_enrich.h"

#include "plugins/cap_process_utils.h"
#include "wyrbase.h"

namespace {

// Puts the new digest item in place of the entry's "process_md5" (which cJSON releases). The entry is known
// to hold that member, so the replacement only fails on a broken tree; the item is not leaked then.
void replace_md5(cJSON *obj, cJSON *item) {
    if (!cJSON_ReplaceItemInObject(obj, "process_md5", item)) cJSON_Delete(item);
}

// The entry's file path, or null when "process_path" is missing or not cJSON text.
const char *process_path_of(cJSON *obj) {
    cJSON *path = cJSON_GetObjectItem(obj, "process_path");
    if (!wyr_json_is_string(path) || path->valuestring == nullptr) return nullptr;
    return path->valuestring;
}

}  // namespace

int fill_obj_md5(cJSON *obj) {
    if (!cJSON_HasObjectItem(obj, "process_md5")) return -1;
    const char *path = process_path_of(obj);
    if (path == nullptr) {
        WYR_LOG(LOG_DEBUG, "process_path error");
        return -1;
    }
    char digest[HS_MD5_TEXT_SIZE] = {0};
    const int32_t ret = get_file_md5(path, digest);
    if (ret != 0) {
        WYR_LOG(LOG_DEBUG, "[host-state] %s file get md5 failed, ret: %d !", path, ret);
        return 1;
    }
    digest[sizeof digest - 1] = '\0';  // the plug-in promised a terminated text; never trust it further
    cJSON *item = cJSON_CreateString(digest);
    if (item == nullptr) {
        WYR_LOG(LOG_CRIT, "cJSON_CreateString md5_obj failed");
        return -1;
    }
    replace_md5(obj, item);
    return 0;
}

void fill_process_md5(cJSON *doc) {
    cJSON *list = cJSON_GetObjectItem(doc, "list");
    if (list == nullptr) {
        fill_obj_md5(doc);
        return;
    }
    const int count = cJSON_GetArraySize(list);
    // The entry at each index, walked with a cursor rather than fetched from the front each time (which
    // would make a long list quadratic); only members inside an entry are replaced, so the cursor holds.
    cJSON *obj = nullptr;
    for (int i = 0; i < count; ++i) {
        obj = i == 0 ? cJSON_GetArrayItem(list, 0) : obj->next;
        if (obj == nullptr) {
            WYR_LOG(LOG_ERR, "get arr item failed !");
            return;
        }
        // A file without a digest keeps its old value; an entry that cannot take one ends the walk.
        if (fill_obj_md5(obj) < 0) {
            WYR_LOG(LOG_DEBUG, "this obj needn't fill md5");
            return;
        }
    }
}
