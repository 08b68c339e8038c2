/* The collectors' JSON adders, the same on every OS. A failed allocation throws std::bad_alloc, which the
 * library's entry turns into a failure; an item that cannot be attached is released first. */
#ifndef AC_LIVE_JSON_BUILD_H
#define AC_LIVE_JSON_BUILD_H

#include <string_view>

#include <cjson/cJSON.h>

#include "json_ptr.h"

namespace asset_collection {
namespace live {

using nox::json_ptr;

void add_text(cJSON *obj, const char *name, std::string_view value);
void add_number(cJSON *obj, const char *name, double value);
void add_bool(cJSON *obj, const char *name, bool value);
cJSON *add_array(cJSON *obj, const char *name);
// A new object appended to `array`.
cJSON *add_object(cJSON *array);
void push_text(cJSON *array, std::string_view value);
json_ptr new_object();
json_ptr new_array();
// A new document {"count": n, "list": [...]} from `list`, which it takes; with "truncated": true after
// them when a limit left the list incomplete.
json_ptr list_document(json_ptr list, bool truncated = false);

}  // namespace live
}  // namespace asset_collection

#endif
