/* The agent's asset collection library (libasset_collection): the host inventory, one asset type at a
 * time, as cJSON documents; the upload flags; and the table of asset tasks that are due. */
#ifndef ASSET_COLLECTION_H
#define ASSET_COLLECTION_H

#include <stdint.h>

#include <cjson/cJSON.h>

#include "nox_export.h"

#ifdef ASSET_COLLECTION_BUILDING
#define ASSET_COLLECTION_API NOX_EXPORT
#else
#define ASSET_COLLECTION_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Asset type codes: what get_assetinfo collects, the bits of the upload flags, the type of a task. */
enum asset_type
#ifdef __cplusplus
    : int32_t
#endif
{
    E_HOST_ALL = 0, /* every collectable type, in requests only */
    E_HOST_INFO = 1,
    E_HOST_STATUS = 2,
    E_HOST_PROCESS = 3,
    E_HOST_USER = 4,
    E_HOST_PORT_LISTENING = 5,
    E_HOST_CRON = 6,
    E_HOST_SOFTWARE = 7,
    E_HOST_DATABASE = 8,
    E_HOST_WEB_SERVICE = 9,
    E_HOST_WEB_SITE = 10,
    E_HOST_WEB_FRAME = 11,
    E_HOST_WEB_APP = 12,
    E_HOST_IP = 13,
    E_IP_LIST = 14,
    E_PROC_TYPE = 15,
};

#define ASSET_TYPE_COUNT 16 /* codes 0 to 15 */

/* The type names, indexed by the code: what the logs, the run-status report and the envelopes'
 * "event_id" say, and the file names of the fixture documents. The one place they are spelled; a table
 * that needs them as an array is made of this list. */
#define ASSET_TYPE_NAME_LIST                                                                                 \
    "HOST_ALL", "HOST_INFO", "HOST_STATUS", "HOST_PROCESS", "HOST_USER", "HOST_PORT_LISTENING", "HOST_CRON", \
        "HOST_SOFTWARE", "HOST_DATABASE", "HOST_WEB_SERVICE", "HOST_WEB_SITE", "HOST_WEB_FRAME",             \
        "HOST_WEB_APP", "HOST_IP", "IP_LIST", "PROC_TYPE"

/* The type name of a code, or null for a code outside 0 to 15. */
static inline const char *asset_type_name(int32_t type) {
    static const char *const names[ASSET_TYPE_COUNT] = {ASSET_TYPE_NAME_LIST};
    return type >= 0 && type < ASSET_TYPE_COUNT ? names[type] : 0;
}

/* Called while the library works, at least once per hundred items. */
typedef void (*asset_progress_fn)(void);

/* One entry of the task table: 24 bytes, asset type at byte 0, pending flag at byte 8. */
typedef struct asset_task {
    int32_t type;      /* 0: asset type code */
    int32_t reserved0; /* 4: the library's */
    int32_t pending;   /* 8: non-zero when the task is due */
    int32_t reserved1; /* 12: the library's */
    int64_t last_run;  /* 16: the library's: when the task last ran (epoch seconds) */
} asset_task;

#define ASSET_TASK_COUNT 15

/* 0 when the library is ready. */
ASSET_COLLECTION_API int initialize_asset_mutex(void);

/* Collects one asset type. 0: *out holds a document that now belongs to the caller (cJSON_Delete); -2:
 * nothing found; other values: failure. With out null no document is returned, and a pending task of that
 * type is cleared. `option` is null or "simple_level"; `time_limit` in seconds; `five` is always 5. */
ASSET_COLLECTION_API int get_assetinfo(int32_t type, cJSON **out, const char *option, int32_t time_limit,
                                       int32_t five, asset_progress_fn progress);

/* Bit k set: asset type k is to be collected and uploaded now. */
ASSET_COLLECTION_API uint32_t get_upload_asset_flag(void);

/* Stores a pointer to the library's task table of ASSET_TASK_COUNT entries; it stays valid and the library
 * updates it in place. 0, or -1 for a null location. */
ASSET_COLLECTION_API int get_asset_task_list(asset_task **out);

#ifdef __cplusplus
}
#endif

#endif
