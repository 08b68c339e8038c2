/* The collectors' JSON adders (json_build.h). */
#include "json_build.h"

#include <new>
#include <string>

namespace asset_collection {
namespace live {

namespace {
// Builds cJSON trees in which a failed step throws std::bad_alloc: a null item is caught on
// creation, and attaching either hands the item to its parent or deletes it. Pointers returned for
// nested arrays and objects are therefore borrowed and live only as long as the tree that holds
// them.
cJSON *checked(cJSON *item) {
    if (item == nullptr) throw std::bad_alloc();
    return item;
}
void attach(cJSON *obj, const char *name, cJSON *item) {
    if (!cJSON_AddItemToObject(obj, name, item)) {
        cJSON_Delete(item);
        throw std::bad_alloc();
    }
}
void append(cJSON *array, cJSON *item) {
    if (!cJSON_AddItemToArray(array, item)) {
        cJSON_Delete(item);
        throw std::bad_alloc();
    }
}
}  // namespace

void add_text(cJSON *obj, const char *name, std::string_view value) {
    // The copy supplies the terminating NUL that a view may lack; a NUL inside the value ends the
    // text there.
    attach(obj, name, checked(cJSON_CreateString(std::string(value).c_str())));
}

void add_number(cJSON *obj, const char *name, double value) {
    attach(obj, name, checked(cJSON_CreateNumber(value)));
}

void add_bool(cJSON *obj, const char *name, bool value) {
    attach(obj, name, checked(cJSON_CreateBool(value ? 1 : 0)));
}

cJSON *add_array(cJSON *obj, const char *name) {
    cJSON *a = checked(cJSON_CreateArray());
    attach(obj, name, a);
    return a;
}

cJSON *add_object(cJSON *array) {
    cJSON *o = checked(cJSON_CreateObject());
    append(array, o);
    return o;
}

void push_text(cJSON *array, std::string_view value) {
    append(array, checked(cJSON_CreateString(std::string(value).c_str())));
}

json_ptr new_object() {
    return json_ptr(checked(cJSON_CreateObject()));
}

json_ptr new_array() {
    return json_ptr(checked(cJSON_CreateArray()));
}

json_ptr list_document(json_ptr list, bool truncated) {
    json_ptr doc = new_object();
    // Counted before release() below, which empties list.
    add_number(doc.get(), "count", cJSON_GetArraySize(list.get()));
    // From here attach owns the array and deletes it on failure, so it is not freed twice.
    attach(doc.get(), "list", list.release());
    if (truncated) add_bool(doc.get(), "truncated", true);
    return doc;
}

}  // namespace live
}  // namespace asset_collection
