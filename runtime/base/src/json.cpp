// The JSON library of the agent: cJSON, built into this library, with the agent's node layout and its two
// creators. Every node carries its allocation context right after cJSON's own fields: cJSON's allocation
// hook gives each node-sized block room for it and stores the context there, so readers find it where
// wyr_json_alloc_ctx looks. This runtime has one heap, so every node shares one context, and blocks come
// from malloc as they are (printed texts are released with free).

#include <stdlib.h>
#include <string.h>

#include "wyrbase.h"

namespace {

// Its address is the context; nothing is stored in it.
char g_alloc_ctx;

void set_ctx(cJSON *item, void *ctx) {
    memcpy(reinterpret_cast<char *>(item) + sizeof(cJSON), &ctx, sizeof ctx);
}

// cJSON asks for sizeof(cJSON) bytes for every node (and for other blocks of their own sizes).
void *node_malloc(size_t size) {
    if (size != sizeof(cJSON)) return malloc(size);
    void *block = malloc(sizeof(cJSON) + sizeof(void *));
    if (block != nullptr) set_ctx(static_cast<cJSON *>(block), &g_alloc_ctx);
    return block;
}

// Installed before any code of the process can make a node: at the library's load.
struct HookInstaller {
    HookInstaller() {
        cJSON_Hooks hooks{node_malloc, free};
        cJSON_InitHooks(&hooks);
    }
};
const HookInstaller g_hook_installer;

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
