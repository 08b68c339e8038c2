/* The allocator that cJSON, as built into the base library, takes for the C library's malloc: cJSON's own
 * references to malloc are bound to wyr_json_block_alloc when it is compiled (cmake/cjson.cmake). cJSON
 * asks for sizeof(cJSON) bytes for every node and for other blocks of their own sizes; a node-sized block
 * gets room for the allocation context right after cJSON's fields, with the context stored there, where
 * wyr_json_alloc_ctx looks. Every other block comes from malloc as it is. Because cJSON sees its default
 * allocator, it keeps its default free and realloc as well, so a print buffer grows in place where the
 * heap allows instead of by a fresh block and a copy at every doubling; printed texts are released with
 * free. This runtime has one heap, so every node shares one context. */

#include <stdlib.h>
#include <string.h>

#include <cjson/cJSON.h>

void *wyr_json_block_alloc(size_t size);
unsigned long long wyr_json_block_failures(void);

/* Its address is the context; nothing is stored in it. */
static char g_alloc_ctx;

/* Allocations that failed on this thread: a parse that returns null tells a text it could not hold from
 * one that is not JSON by looking at this before and after. */
static _Thread_local unsigned long long g_failures;

void *wyr_json_block_alloc(size_t size) {
    if (size != sizeof(cJSON)) {
        void *p = malloc(size);
        if (p == NULL) ++g_failures;
        return p;
    }
    void *block = malloc(sizeof(cJSON) + sizeof(void *));
    if (block != NULL) {
        void *ctx = &g_alloc_ctx;
        memcpy((char *)block + sizeof(cJSON), &ctx, sizeof ctx);
    } else {
        ++g_failures;
    }
    return block;
}

unsigned long long wyr_json_block_failures(void) {
    return g_failures;
}
