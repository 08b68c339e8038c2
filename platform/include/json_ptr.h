// Ownership of a cJSON tree for C++ code: the tree is deleted with cJSON_Delete when the pointer goes.
#ifndef NOX_JSON_PTR_H
#define NOX_JSON_PTR_H

#include <memory>

#include <cjson/cJSON.h>

namespace nox {

struct json_deleter {
    void operator()(cJSON *json) const { cJSON_Delete(json); }
};
using json_ptr = std::unique_ptr<cJSON, json_deleter>;

}  // namespace nox

#endif
