/* The agent's base library (libwyrbase): logging, bounded formatting, path expansion, dynamic loading,
 * keyed tables, locks, an atomic add, liveness, and the JSON library (cJSON with two creators of the
 * agent's own build).
 * Declared once here; implemented by runtime/base, and by the unit-test doubles. Status 0 is success. */
#ifndef WYRBASE_H
#define WYRBASE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <cjson/cJSON.h>

#include "nox_export.h"

#ifdef WYRBASE_BUILDING
#define WYRBASE_API NOX_EXPORT
#else
#define WYRBASE_API
#endif

#if defined(__GNUC__)
#define WYR_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#else
#define WYR_PRINTF_LIKE(f, a)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- logging ---------------------------------------------------------------------------------------- */

enum { LOG_CRIT = 0, LOG_ERR = 1, LOG_INFO = 2, LOG_DEBUG = 3 };

/* Log lines go to DIR/host_state.log from now on; `keep` rotated files are kept when the log passes its
 * size limit. Before the first call lines go to standard error. */
WYRBASE_API int autolog_init(const char *dir, int keep);

/* One log line: UTC time with milliseconds, severity name, file:line, the formatted text. Besides the C
 * conversions, %I64u/%I64d/%I64x (64-bit) and %I32u/%I32d/%I32x (32-bit) are understood on every OS, so
 * the format is not checked by the compiler. */
WYRBASE_API void error_output(int severity, const char *file, int line, const char *fmt, ...);

/* One log line from the calling source file and line: WYR_LOG(LOG_ERR, "open %s failed", path). */
#define WYR_LOG(severity, ...) error_output((severity), __FILE__, __LINE__, __VA_ARGS__)

/* Bounded formatting with the same conversions as error_output: at most size - 1 characters, always
 * terminated (size > 0). Returns the number of characters stored, or -1 for a null buffer or format. */
WYRBASE_API int str_snprintf(char *buf, size_t size, const char *fmt, ...);

/* ---- paths and dynamic loading ---------------------------------------------------------------------- */

/* Expands a path beginning with "@" ("@" is the agent root's bin folder) into an absolute, normalised path
 * of at most size - 1 characters. 0 on success; -1 when the input does not begin with "@", or the result
 * does not fit (out is then an empty text). */
WYRBASE_API int dirutils_path_transform(const char *in, char *out, size_t size);

/* Opens a library by bare file name from the agent root's bin folder only; a name ending in ".dll" is
 * looked up with the platform's own suffix. Null on failure, with the platform's last error code set. */
WYRBASE_API void *dll_open(const char *name);
WYRBASE_API void *dll_get_addr(void *handle, const char *symbol);
WYRBASE_API int dll_close(void *handle);

/* ---- keyed tables ----------------------------------------------------------------------------------- */

typedef struct xhash xhash_t;
typedef void (*xhash_release_fn)(void *value);
/* Called once per entry; a non-zero answer stops the walk. */
typedef int (*xhash_walk_fn)(const void *key, uint32_t key_len, void *value);

WYRBASE_API xhash_t *xhash_create(xhash_release_fn release, int flags);
/* Stores value under a copy of the key, replacing (and releasing) an earlier value. 0, or -1. */
WYRBASE_API int xhash_put(xhash_t *table, const void *key, uint32_t key_len, void *value);
WYRBASE_API void *xhash_get(xhash_t *table, const void *key, uint32_t key_len);
/* Removes and releases one entry: 0, or -1 when there was none. */
WYRBASE_API int xhash_del(xhash_t *table, const void *key, uint32_t key_len);
WYRBASE_API uint32_t xhash_count(const xhash_t *table);
WYRBASE_API void xhash_clear(xhash_t *table);
WYRBASE_API int xhash_walk(xhash_t *table, int flags, xhash_walk_fn fn);
WYRBASE_API void xhash_destroy(xhash_t *table);

/* ---- locks and atomics ------------------------------------------------------------------------------ */

typedef void *th_mutex_t;
typedef void *th_rwlock_t;

/* Each lock call answers 0 on success and non-zero on failure, including a null handle. */
WYRBASE_API int th_mutex_init(th_mutex_t *out);
WYRBASE_API int th_rwlock_init(th_rwlock_t *out);
WYRBASE_API int th_rwlock_rdlock(th_rwlock_t l);
WYRBASE_API int th_rwlock_rdunlock(th_rwlock_t l);
WYRBASE_API int th_rwlock_wrlock(th_rwlock_t l);
WYRBASE_API int th_rwlock_wrunlock(th_rwlock_t l);

/* Adds v to *p atomically and returns the new value. */
WYRBASE_API uint64_t atomic_add_and_fetch_ptr(volatile uint64_t *p, uint64_t v);

/* ---- liveness --------------------------------------------------------------------------------------- */

/* 0 when liveness reporting is ready. */
WYRBASE_API int load_keepalive_resource(void);
/* The agent now watches `name`: it must report at least every `limit_seconds` seconds. 0, or non-zero. */
WYRBASE_API int reg_module(const char *name, int limit_seconds);
/* The calling module counts as alive now. The module is the one registered from the caller's own library
 * image. */
WYRBASE_API int update_module_time(void);

/* ---- JSON ------------------------------------------------------------------------------------------- */

/* The JSON library is cJSON, carried by this library. Every node carries the allocation context it was made
 * in right after cJSON's own fields; wyr_json_alloc_ctx reads it there (null for a null item). */
static inline void *wyr_json_alloc_ctx(const cJSON *item) {
    void *ctx = NULL;
    if (item != NULL) memcpy(&ctx, (const char *)item + sizeof(cJSON), sizeof ctx);
    return ctx;
}
/* Type tests read the node as cJSON_IsString / cJSON_IsObject do, without a call into the library. */
static inline int wyr_json_is_string(const cJSON *item) {
    return item != NULL && (item->type & 0xFF) == cJSON_String;
}
static inline int wyr_json_is_object(const cJSON *item) {
    return item != NULL && (item->type & 0xFF) == cJSON_Object;
}
/* An ordinary string (a copy of the text) or number item, made in the context `ctx`; null on failure. */
WYRBASE_API cJSON *cJSON_CreateString2(const char *string, void *ctx);
WYRBASE_API cJSON *cJSON_CreateNumber2(double number, void *ctx);

#ifdef __cplusplus
}
#endif

#endif
