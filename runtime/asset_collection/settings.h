/* The settings file of the library (format in asset_collection_runtime.h): parsing its text. Watching the
 * file for changes is the library's own business (asset_collection.cpp). */
#ifndef AC_SETTINGS_H
#define AC_SETTINGS_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "watch.h"

namespace asset_collection {

struct SettingsValues {
    uint32_t upload_mask = 0;
    uint32_t pending_types = 0;  // bit k: the task of type k is to become due (k in 1..15)
    WatchSettings watch;         // watch, watch_types
};

constexpr size_t kMaxSettingsBytes = 64 * 1024;

// A line of the file that cannot be used, or a name on it (pending, watch_types) that is skipped.
struct SettingsProblem {
    int line;
    enum Kind { kNotKeyValue, kUnknownKey, kBadValue, kBadName } kind;
    std::string key;   // "" where it may not be shown (not a short word: maybe a line of another file)
    std::string what;  // kBadValue, kBadName: what is wrong, without the value
};
using SettingsProblemFn = std::function<void(const SettingsProblem &)>;

// Parses the whole text; every line it cannot use goes to `report` and is skipped.
SettingsValues parse_settings(std::string_view text, const SettingsProblemFn &report);
// The same, each problem logged naming `file` and the line number.
SettingsValues parse_settings(std::string_view text, const std::string &file);

}  // namespace asset_collection

#endif
