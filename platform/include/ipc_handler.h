/* The agent's IPC handler library (libipc_handler): handler registration, the agent's status, and the
 * status output that a handler adds to the answer of the request it is handling. Handlers are called on
 * threads of the library. */
#ifndef IPC_HANDLER_H
#define IPC_HANDLER_H

#include <stdint.h>

#include "nox_export.h"

#ifdef IPC_HANDLER_BUILDING
#define IPC_HANDLER_API NOX_EXPORT
#else
#define IPC_HANDLER_API
#endif

#if defined(__GNUC__)
#define IPC_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#else
#define IPC_PRINTF_LIKE(f, a)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The three request arguments every handler receives and hands back unchanged in its answer: the request
 * object, the request's number, and its kind. */
typedef int (*ipc_status_fn)(void *req, uint64_t req_id, uint32_t req_kind);
/* A numbered command with its message (msg may be null; len characters of it are the message, which need
 * not be terminated). Command handlers send no answer. */
typedef void (*ipc_cmd_fn)(void *req, uint64_t req_id, int32_t cmd, const char *msg, uint32_t len);

/* The four-slot record a module registers; its address must stay valid while the module is registered. */
typedef struct ipc_handler_ops {
    ipc_status_fn status;     /* a status request */
    ipc_status_fn run_status; /* a request for the module's run statistics */
    void *reserved;           /* not used, null */
    ipc_cmd_fn command;       /* numbered commands */
} ipc_handler_ops;

/* Request kinds, as handed to the handlers in req_kind. */
enum { IPC_REQ_STATUS = 1, IPC_REQ_RUN_STATUS = 2, IPC_REQ_COMMAND = 4 };

/* 0 when registered; otherwise an error code (-1 bad arguments, -2 name already registered, -3 endpoint
 * not available). */
IPC_HANDLER_API int reg_ipc_handler(const char *name, const ipc_handler_ops *ops);

IPC_HANDLER_API int get_wyr_status(void);
IPC_HANDLER_API int set_wyr_status(int status);

/* Adds one formatted block to the status output of the request the calling thread is handling (outside a
 * handler it goes to the log). %I64u and %I32u are understood as in error_output. 0, or -1. */
IPC_HANDLER_API int status_output(const char *module, const char *fmt, ...);

#ifdef __cplusplus
}
#endif

#endif
