// The JSON library of the agent: cJSON, built into this library, with the agent's node layout and its two
// creators. Every node carries its allocation context right after cJSON's own fields: cJSON's allocator
// (json_alloc.c) gives each node-sized block room for it and stores the default context there, so readers
// find it where wyr_json_alloc_ctx looks; the creators below store the context they are given.

#include <string.h>

#include "wyr_runtime.h"
#include "wyrbase.h"

extern "C" unsigned long long wyr_json_block_failures(void);  // json_alloc.c

namespace {

void set_ctx(cJSON *item, void *ctx) {
    memcpy(reinterpret_cast<char *>(item) + sizeof(cJSON), &ctx, sizeof ctx);
}

}  // namespace

extern "C" cJSON *cJSON_CreateString2(const char *string, void *ctx) {
    if (string == nullptr) return nullptr;
    cJSON *item = cJSON_CreateString(string);
    if (item != nullptr && ctx != nullptr) set_ctx(item, ctx);
    return item;
}

extern "C" cJSON *cJSON_CreateNumber2(double number, void *ctx) {
    cJSON *item = cJSON_CreateNumber(number);
    if (item != nullptr && ctx != nullptr) set_ctx(item, ctx);
    return item;
}

extern "C" unsigned long long wyr_json_alloc_failures(void) {
    return wyr_json_block_failures();
}
