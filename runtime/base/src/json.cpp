// The two cJSON creators of the agent's own build. This runtime has a single heap, so every item shares
// one allocation context and the items are ordinary cJSON items that cJSON_Delete releases.

#include "wyrbase.h"

namespace {
// Its address is the context; nothing is stored in it.
char g_alloc_ctx;
}  // namespace

extern "C" void *cJSON_GetAllocCtx(const cJSON *item) {
    (void)item;
    return &g_alloc_ctx;
}

extern "C" cJSON *cJSON_CreateString2(const char *string, void *ctx) {
    (void)ctx;
    if (string == nullptr) return nullptr;
    return cJSON_CreateString(string);
}

extern "C" cJSON *cJSON_CreateNumber2(double number, void *ctx) {
    (void)ctx;
    return cJSON_CreateNumber(number);
}
