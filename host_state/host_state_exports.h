/* The entries the host state plug-in exports to the agent and to other plug-ins: plain C, undecorated. */
#ifndef HOST_STATE_EXPORTS_H
#define HOST_STATE_EXPORTS_H

#include <stdint.h>

#include "nox_export.h"

#ifdef HOST_STATE_BUILDING
#define HOST_STATE_API NOX_EXPORT
#else
#define HOST_STATE_API
#endif

#ifdef __cplusplus
extern "C" {
#define HOST_STATE_NOEXCEPT noexcept
#else
#define HOST_STATE_NOEXCEPT
#endif

/* Starts the plug-in's worker once and waits up to about five seconds for its start-up. 0 when the worker
 * was created (or had been already), otherwise the thread creation's status. */
HOST_STATE_API int32_t nox_host_state_init(void) HOST_STATE_NOEXCEPT;
/* Stops nothing: always -1. */
HOST_STATE_API int32_t nox_host_state_uninit(void) HOST_STATE_NOEXCEPT;
/* Progress callback for every collection: reports the module alive on the first call and every 100th. */
HOST_STATE_API void feed_keepalive(void) HOST_STATE_NOEXCEPT;

/* A snapshot of the host header, shared with other plug-ins: 80 bytes, 64-bit pointers, natural alignment.
 * The three texts are the live header fields, not copies: they stay valid for the life of the process and
 * the plug-in's refresh may rewrite the two IP texts while a caller reads them (each stays terminated
 * within its field: host_uuid 37, host_ip 32, ip_list 4096 bytes). */
typedef struct log_qor_header {
    uint64_t seq_id;       /*  0: the sequence number this snapshot took */
    char time_str[32];     /*  8: UTC time text, "YYYY-MM-DDTHH:MM:SS.mmmZ" */
    const char *host_uuid; /* 40: decimal host id */
    const char *host_ip;   /* 48: primary IP address */
    const char *ip_list;   /* 56: every address, as the asset library gives them */
    int64_t tz_seconds;    /* 64: standard-time offset from UTC in seconds, east positive */
    uint64_t time_ms;      /* 72: epoch milliseconds of the same clock reading as time_str */
} log_qor_header;

/* Fills *out and takes the next sequence number. 0 filled; -103 out is null; -102 start-up has not
 * finished (no number taken); -1 the clock could not be read (no number taken). */
HOST_STATE_API int32_t get_log_qor_header_util(log_qor_header *out) HOST_STATE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
