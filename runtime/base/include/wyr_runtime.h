/* What the base library offers the agent's own programs and libraries beyond the plug-in's imports:
 * the agent root, formatting helpers shared with the other runtime libraries, log settings and the
 * liveness table the agent host watches. */
#ifndef WYR_RUNTIME_H
#define WYR_RUNTIME_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "wyrbase.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The agent root: by default the folder above the one that holds this library (an installed
 * ROOT/bin/libwyrbase.so gives ROOT). wyr_set_agent_root replaces it with an absolute, normalised form of
 * `root` (0, or -1 when it cannot be made absolute). wyr_get_agent_root copies it (0, or -1 when it does
 * not fit). */
WYRBASE_API int wyr_set_agent_root(const char *root);
WYRBASE_API int wyr_get_agent_root(char *out, size_t size);

/* The folder dll_open loads from: by default ROOT/bin. An installation whose programs live apart from
 * its data root (binaries under Program Files, etc/ and var/ under ProgramData) sets the programs' folder
 * here; "@" keeps standing for ROOT/bin. 0, or -1 when `dir` cannot be made absolute. */
WYRBASE_API int wyr_set_library_dir(const char *dir);

/* Formatting with the conversions of error_output (%I64u, %I32u, ...). wyr_vsnprintf is str_snprintf with
 * a va_list; wyr_vasprintf returns the whole text in a heap buffer released with free (null on failure). */
WYRBASE_API int wyr_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap);
WYRBASE_API char *wyr_vasprintf(const char *fmt, va_list ap);

/* Locking a mutex made by th_mutex_init: 0 on success, non-zero on failure (a null handle, or a lock
 * already held by the calling thread). */
WYRBASE_API int th_mutex_lock(th_mutex_t m);
WYRBASE_API int th_mutex_unlock(th_mutex_t m);

/* How many of the JSON library's allocations have failed on the calling thread so far: a cJSON_Parse that
 * returned null while this grew ran out of memory, rather than met a text that is not JSON. */
WYRBASE_API unsigned long long wyr_json_alloc_failures(void);

/* Log file size at which the log is rotated (default 10 MiB). */
WYRBASE_API void wyr_autolog_set_limit(uint64_t bytes);
/* Lines with a severity above max_severity are dropped (default LOG_DEBUG: every line is written). */
WYRBASE_API void wyr_autolog_set_level(int max_severity);
/* Opens the log file again by its name (after logrotate renamed it): 0 when the new file is open; -1 when
 * no log file was set up or the new one cannot be opened, and lines go on to the file open before. */
WYRBASE_API int wyr_autolog_reopen(void);

/* Milliseconds of a monotonic clock, the clock of the liveness table. */
WYRBASE_API int64_t wyr_monotonic_ms(void);

/* One registered module as the liveness table holds it. */
typedef struct wyr_module_state {
    char name[64];
    int limit_seconds;
    int64_t registered_ms;  /* wyr_monotonic_ms() at registration */
    int64_t last_report_ms; /* wyr_monotonic_ms() at the last report, or 0 before the first */
} wyr_module_state;

/* Copies up to `cap` registered modules into out and returns how many are registered. */
WYRBASE_API int wyr_keepalive_list(wyr_module_state *out, int cap);

#ifdef __cplusplus
}
#endif

#endif
