// One fuzz input for the documents of --assets DIR: the folder's files (fuzz_files.h; an input that is no
// container is HOST_INFO.json alone), each asset type collected from it as the library serves it.
//
// What must hold: each type gives a stored object, nothing found or a failure, and a stored document
// prints and parses back to the same text.
#include <cjson/cJSON.h>

#include <string>

#include "asset_collection.h"
#include "asset_source.h"
#include "fuzz_files.h"
#include "fuzz_program.h"

namespace {

fuzz_files::Scratch &scratch() {
    static fuzz_files::Scratch s;
    return s;
}

}  // namespace

std::string fuzz_one(const uint8_t *data, size_t size) {
    scratch().fill(fuzz_files::split(data, size, "HOST_INFO.json"));
    const auto source = asset_collection::make_fixture_source(scratch().path());
    for (int32_t type = 1; type < ASSET_TYPE_COUNT; ++type) {
        for (auto level : {asset_collection::CollectLevel::kFull, asset_collection::CollectLevel::kSimple}) {
            asset_collection::CollectContext ctx(asset_type_name(type), nullptr, 0);
            cJSON *doc = nullptr;
            const int r = source->collect(type, level, ctx, &doc);
            if (r != 0 && r != -1 && r != -2) return "collect answered " + std::to_string(r);
            if ((r == 0) != (doc != nullptr)) return "a document set for other than 0, or missing for 0";
            if (doc == nullptr) continue;
            std::string fault;
            char *text = cJSON_PrintUnformatted(doc);
            cJSON *again = text == nullptr ? nullptr : cJSON_Parse(text);
            char *text2 = again == nullptr ? nullptr : cJSON_PrintUnformatted(again);
            if (!cJSON_IsObject(doc)) fault = "a stored document that is no object";
            if (text2 == nullptr || std::string(text) != text2) fault = "a document that does not parse back";
            cJSON_free(text2);
            cJSON_Delete(again);
            cJSON_free(text);
            cJSON_Delete(doc);
            if (!fault.empty()) return fault + " (" + asset_type_name(type) + ")";
        }
    }
    return "";
}
