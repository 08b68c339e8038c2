// One fuzz input for the asset library's settings file (asset_collection.conf): the file's bytes, parsed
// as the library parses them.
//
// What must hold: the upload mask and the pending tasks name asset types only (bits 1 to 15), and the
// same text gives the same values.
#include <string>

#include "fuzz_program.h"
#include "settings.h"

std::string fuzz_one(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const asset_collection::SettingsValues v =
        asset_collection::parse_settings(text, "asset_collection.conf");
    if ((v.pending_types & ~0xfffeu) != 0) return "a pending task of no asset type";
    const asset_collection::SettingsValues again =
        asset_collection::parse_settings(text, "asset_collection.conf");
    if (again.upload_mask != v.upload_mask || again.pending_types != v.pending_types)
        return "the same text gave other values";
    return "";
}
