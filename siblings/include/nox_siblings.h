/* The exports of the agent's sibling plug-ins that the host state plug-in opens by file name: the upload
 * plug-in (nox_upload2mgr.2), the process capture plug-in (nox_cap_process.4) and the module switch plug-in
 * (nox_module_switch.1). Each plug-in defines only its own names; tests and benchmarks look them up with
 * dll_get_addr. */
#ifndef NOX_SIBLINGS_H
#define NOX_SIBLINGS_H

#include <stdint.h>

#include "nox_export.h"

#ifdef NOX_SIBLING_BUILDING
#define NOX_SIBLING_API NOX_EXPORT
#else
#define NOX_SIBLING_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- upload (nox_upload2mgr.2) ---------------------------------------------------------------------- */

enum {
    NOX_UPLOAD_BAD_ARGUMENT = -1, /* null text, or `one`/`one2` other than 1 */
    NOX_UPLOAD_NO_OUTBOX = -2,    /* agent root unknown, or the outbox cannot be created or opened */
    NOX_UPLOAD_REFUSED = -3, /* empty text, or a '\n', '\r' or NUL within len: one envelope is one line */
    NOX_UPLOAD_WRITE_FAILED = -4, /* the line could not be written whole; nothing of it is left behind */
    NOX_UPLOAD_SYNC_FAILED = -5   /* the line could not be made durable; it was taken out again */
};

/* Appends `len` bytes of `text` and a '\n' as one line to the outbox (ROOT/var/outbox, segment files
 * "segment-<20 digits>.jsonl") and answers 0 once the line is on disk, or held in memory while the disk
 * refuses writes (full, read-only; up to memory_hold_max_bytes of upload.conf, written in order once it
 * takes them again); it never waits on the network.
 * `one` (envelope format) and `one2` (delivery class) are 1. The text is not kept after the call. The
 * first call starts the sender thread unless nox_upload2mgr_init did. */
NOX_SIBLING_API int32_t _upload2mgr(int32_t one, const char *text, uint32_t len, int32_t one2);
/* Starts the sender thread, which delivers the outbox to the url of ROOT/etc/upload.conf (the agent host
 * calls it at start-up): 0, or -1 when no thread could be started. */
NOX_SIBLING_API int32_t nox_upload2mgr_init(void);
/* Stops the sender thread (a batch in flight is abandoned; the stored position stays right) and keeps it
 * stopped until nox_upload2mgr_init. Appends go on working. */
NOX_SIBLING_API void nox_upload2mgr_uninit(void);

/* ---- process capture (nox_cap_process.4) ------------------------------------------------------------ */

enum {
    NOX_MD5_BAD_ARGUMENT = -1, /* null path or buffer, out_size below 33, flags other than 0 */
    NOX_MD5_CANNOT_OPEN = -2,  /* missing, or not readable */
    NOX_MD5_NOT_REGULAR = -3,  /* a directory, FIFO, device, ... */
    NOX_MD5_READ_FAILED = -4,  /* a read failed, or the file kept changing while it was hashed */
    NOX_MD5_NOT_READY = -100   /* no MD5 engine on this system */
};

/* Writes the MD5 of the file at `path` as 32 lowercase hexadecimal digits and a NUL into `out` (at least
 * 33 bytes). `zero` (flags) is 0. Digests are cached by file identity until the file changes; a path whose
 * identity was checked less than a second ago is answered without checking it again, so a change shows
 * from the first request after that second. */
NOX_SIBLING_API int32_t get_md5_info(const char *path, char *out, uint32_t out_size, int32_t zero);
/* 0 when digests can be made; -100 not yet (no MD5 engine); `one` is 1, else -1. */
NOX_SIBLING_API int32_t _init_process_info(int32_t one);
/* Empties the digest cache and zeroes its counters (tests and benchmarks). */
NOX_SIBLING_API void _md5_cache_clear(void);
/* The cache's counters since load or the last clear: calls answered from it, calls that hashed the file,
 * and the entries it holds now. Any pointer may be null. */
NOX_SIBLING_API void _md5_cache_stats(uint64_t *hits, uint64_t *misses, uint64_t *entries);
/* Puts a monotonic clock in nanoseconds in place of the system's for the window in which a path verified
 * a moment ago is answered without a new look-up (tests and benchmarks); null puts the system's back. */
NOX_SIBLING_API void _md5_set_clock(int64_t (*monotonic_ns)(void));

/* ---- module switch (nox_module_switch.1) ------------------------------------------------------------ */

/* The exported data record `g_ms_conf` (NOX_MS_CONF_SIZE bytes, little-endian), set from
 * ROOT/etc/module_switch.conf ("upload=on" or "upload=off"; no file: uploading is not restricted) and kept
 * up to date while the plug-in is loaded. */
#define NOX_MS_CONF_SIZE 80
#define NOX_MS_MAGIC_OFFSET 0      /* char[8]: "NOXMSW1" */
#define NOX_MS_GENERATION_OFFSET 8 /* uint32: advanced by each change the switch applies */
#define NOX_MS_SELECTOR_OFFSET 24  /* int32: which upload flag applies (this switch keeps it 0) */
#define NOX_MS_IN_FORCE_OFFSET 28  /* uint16: 1 when the settings file restricts uploading */
#define NOX_MS_FLAG0_OFFSET 34     /* int16: uploading allowed when the selector is 0 */
#define NOX_MS_FLAG1_OFFSET 76     /* int16: uploading allowed when the selector is non-zero */

#ifdef __cplusplus
}
#endif

#endif
