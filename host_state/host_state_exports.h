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

/* The web site list handed to other plug-ins. These records cross the library boundary and are laid out to
 * the byte for a 64-bit process (8-byte little-endian pointers, natural alignment). Lists are circular and
 * doubly linked; an empty list is a head pointing at itself both ways. Links point at the link field inside
 * the neighbouring record, so a record is its link's address minus the link's offset in it (144 for a
 * web_site, 256 for a web_dir). */
typedef struct list_head {
    struct list_head *next; /* 0: the next record's link, or the head after the last record */
    struct list_head *prev; /* 8: the previous record's link, or the head before the first record */
} list_head;

typedef struct web_site {
    char domain[128];    /*   0: the site's domain, terminated (longer texts are cut at 127) */
    list_head dir_list;  /* 128: head of the site's web_dir records */
    list_head site_link; /* 144: this site's link in the caller's list */
} web_site;              /* 160 bytes */

typedef struct web_dir {
    char physical_path[256]; /*   0: one physical directory of the site, terminated (cut at 255) */
    list_head dir_link;      /* 256: this directory's link in its site's dir_list */
} web_dir;                   /* 272 bytes */

/* Fills *web_list with a fresh inventory of the host's web sites, newest-inserted first: walking next gives
 * the sites (and each site's directories) in the reverse of the inventory's order. timeout goes to the asset
 * library unchanged. 0 filled; -1 web_list null or the inventory unusable; otherwise the asset library's
 * result (-2: nothing found). On failure the list is left empty. The records belong to the caller until it
 * hands the head to _clean_weblist. */
HOST_STATE_API int32_t _get_web_site_list(list_head *web_list, int32_t timeout) HOST_STATE_NOEXCEPT;
/* Releases every record of a list filled by _get_web_site_list and leaves the head empty; null is allowed.
 * Always 0. */
HOST_STATE_API int32_t _clean_weblist(list_head *web_list) HOST_STATE_NOEXCEPT;

/* The type of a process as text into type_out (size bytes). Not supported on this platform: reads none of
 * its arguments, writes nothing, and answers -1. */
HOST_STATE_API int32_t _get_proc_type(int32_t pid, char *type_out, uint32_t size) HOST_STATE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
