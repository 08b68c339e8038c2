/* The agent's IPC answer library (libwyripc): answers to IPC requests, and the host id. */
#ifndef WYRIPC_H
#define WYRIPC_H

#include <stdint.h>

#include "nox_export.h"

#ifdef WYRIPC_BUILDING
#define WYRIPC_API NOX_EXPORT
#else
#define WYRIPC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Sends the answer of a request: the handler's three request arguments unchanged, an answer code, and
 * `len` bytes of text. The status output added while handling the request travels with it. 0 when sent,
 * -1 for a bad or already answered request, -2 when the requester is gone. */
WYRIPC_API int wyr_ipc_response(void *req, uint64_t req_id, uint32_t req_kind, int code, const char *text,
                                uint32_t len);

/* The agent's host id: the decimal number in ROOT/etc/host_id when present, otherwise a stable number
 * derived from the machine's identity. */
WYRIPC_API uint32_t wyr_get_hostid(void);

#ifdef __cplusplus
}
#endif

#endif
