/* What the IPC libraries offer the agent's own programs beyond the plug-in's imports: control of the local
 * endpoint (libipc_handler), a client that sends one request and reads its answer (libwyripc), and the wire
 * format both sides speak. */
#ifndef IPC_RUNTIME_H
#define IPC_RUNTIME_H

#include <stddef.h>
#include <stdint.h>

#include "ipc_handler.h"
#include "wyripc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- wire format -------------------------------------------------------------------------------------
 * One connection carries one request and its one answer. Every integer is little-endian.
 *
 * Request: a 56-byte header, then msg_len message bytes.
 *   offset size  field
 *        0    4  magic     WYR_IPC_REQUEST_MAGIC (the bytes "WIPC")
 *        4    2  version   WYR_IPC_VERSION
 *        6    2  reserved  0
 *        8    4  kind      IPC_REQ_STATUS (1), IPC_REQ_RUN_STATUS (2) or IPC_REQ_COMMAND (4)
 *       12    4  cmd       signed command code (kind 4; ignored otherwise)
 *       16    4  flags     bit 0 (WYR_IPC_FLAG_MESSAGE): a message is present; other bits 0
 *       20    4  msg_len   message length, at most WYR_IPC_MAX_MESSAGE; 0 unless bit 0 is set
 *       24   32  handler   handler name, 1 to 31 bytes, zero-padded (at least one zero byte)
 *
 * Answer: a 32-byte header, then output_len bytes of status output, then text_len bytes of answer text.
 *   offset size  field
 *        0    4  magic       WYR_IPC_ANSWER_MAGIC (the bytes "WIPA")
 *        4    2  version     WYR_IPC_VERSION
 *        6    2  reserved    0
 *        8    4  status      WYR_IPC_ST_ANSWERED (0), or a negative WYR_IPC_ST_* the endpoint found
 *       12    4  code        the handler's answer code (0 for the endpoint's own answers)
 *       16    8  req_id      the request's number, 0 when no request was admitted
 *       24    4  output_len  bytes of status output that follow
 *       28    4  text_len    bytes of answer text after the output (an error text when status < 0)
 * output_len + text_len is at most WYR_IPC_MAX_ANSWER. */

#define WYR_IPC_REQUEST_MAGIC 0x43504957u /* "WIPC" */
#define WYR_IPC_ANSWER_MAGIC 0x41504957u  /* "WIPA" */
#define WYR_IPC_VERSION 1u
#define WYR_IPC_REQUEST_HEADER_SIZE 56u
#define WYR_IPC_ANSWER_HEADER_SIZE 32u
#define WYR_IPC_NAME_SIZE 32u
#define WYR_IPC_FLAG_MESSAGE 1u
#define WYR_IPC_MAX_MESSAGE 65536u
#define WYR_IPC_MAX_ANSWER (16u * 1024u * 1024u)

/* Answer status values. */
enum {
    WYR_IPC_ST_ANSWERED = 0,     /* a handler ran; code, output and text are its own */
    WYR_IPC_ST_BAD_REQUEST = -1, /* bad magic, version, kind, flags, name or length */
    WYR_IPC_ST_TRUNCATED = -2,   /* the connection ended before the whole request arrived */
    WYR_IPC_ST_TIMEOUT = -3,     /* the request did not arrive within the read timeout */
    WYR_IPC_ST_NO_HANDLER = -4,  /* no handler of that name is registered */
    WYR_IPC_ST_NO_SLOT = -5,     /* the handler has no slot for that kind */
    WYR_IPC_ST_REFUSED = -6,     /* the peer's user may not talk to this agent */
    WYR_IPC_ST_BUSY = -7,        /* the endpoint handles as many requests as it can */
    WYR_IPC_ST_STOPPING = -8     /* the endpoint is stopping */
};

/* ---- the endpoint (libipc_handler) --------------------------------------------------------------------
 * POSIX: the Unix domain socket ROOT/var/run/agent.sock (folder 0700, socket 0600), ROOT being the agent
 * root at start. Only the agent's own user and root may talk to it.
 * Windows: the local named pipe \\.\pipe\nox-agent-<16 hex digits of the 64-bit FNV-1a of the absolute,
 * lower-cased root>, whose DACL admits only the agent's user and SYSTEM; ROOT\var\run\agent.pipe (a
 * folder open to the same two only) holds the pipe's name for people while the endpoint listens. Clients
 * derive the name themselves and only talk to a pipe whose server runs as their own user or SYSTEM.
 * One I/O thread takes every connection and reads its request, all connections at once, each within the
 * read timeout from its acceptance (WYR_IPC_ST_TIMEOUT when the request is not whole by then); a connection
 * holds no handler place while its request arrives. A whole request is served on a thread of its own, at
 * most 16 at once; a whole request beyond those is answered WYR_IPC_ST_BUSY at once. At most 256
 * connections may be delivering their requests at the same time: a further one makes room by ending the
 * one that has been at it longest with WYR_IPC_ST_BUSY. A handler that returns without answering gets the
 * endpoint's "done" answer (status 0, code 0, its status output, no text), so every admitted request has
 * exactly one answer. */

/* Starts listening. 0 when listening (also when already started); -1 when the endpoint cannot be set up
 * (folder, socket, threads); -3 when another live agent answers on the socket (Windows: when the pipe's
 * name is taken). */
IPC_HANDLER_API int ipc_endpoint_start(void);

/* Stops accepting, answers requests still being read with WYR_IPC_ST_STOPPING, waits for running handlers
 * up to the stop wait, removes the socket file (Windows: agent.pipe) and joins the endpoint's threads. A
 * handler still running after the wait finishes on its own thread. Registrations are kept. Idempotent. */
IPC_HANDLER_API void ipc_endpoint_stop(void);

/* 1 while the endpoint is started, else 0. */
IPC_HANDLER_API int ipc_endpoint_running(void);

/* The time a connection has to deliver its whole request (default 5000 ms), and the time stop waits for
 * running handlers (default 5000 ms). A value <= 0 restores the default. Read by each new connection and
 * each stop. */
IPC_HANDLER_API void ipc_endpoint_set_read_timeout_ms(int ms);
IPC_HANDLER_API void ipc_endpoint_set_stop_wait_ms(int ms);

/* Removes a registration: 0, or -1 when the name is not registered. A handler already called runs on. */
IPC_HANDLER_API int ipc_handler_unregister(const char *name);

/* The endpoint's side of wyr_ipc_response (libwyripc forwards to it); same arguments and results. */
IPC_HANDLER_API int ipc_request_answer(void *req, uint64_t req_id, uint32_t req_kind, int code,
                                       const char *text, uint32_t len);

/* ---- the client (libwyripc) --------------------------------------------------------------------------- */

/* One answer as it arrived. output and text are heap copies with a terminating zero byte beyond their
 * lengths (null when no answer was read); release them with wyr_ipc_answer_free. */
typedef struct wyr_ipc_answer {
    int status;          /* WYR_IPC_ST_* */
    int code;            /* the handler's answer code */
    uint64_t req_id;     /* the request's number at the endpoint, 0 if none was admitted */
    char *output;        /* status output */
    uint32_t output_len; /* its length */
    char *text;          /* answer text, or the endpoint's error text */
    uint32_t text_len;   /* its length */
} wyr_ipc_answer;

/* Sends one request to the agent under `root` (null: this process's agent root) and reads its answer into
 * *out. handler: 1 to 31 characters; kind: 1, 2 or 4; msg: null for no message (len 0), else len bytes,
 * len at most WYR_IPC_MAX_MESSAGE. timeout_ms bounds the whole call; <= 0 waits without limit.
 * 0 an answer arrived (out->status tells endpoint errors); -1 bad arguments; -2 no agent running (no
 * socket, connection refused; Windows: no pipe, or only busy instances of an agent that is stopping); -3
 * refused by the endpoint (no access to the socket or pipe, a pipe whose server runs as neither this user
 * nor SYSTEM, or a WYR_IPC_ST_REFUSED answer, which is then in *out); -4 timeout; -5 protocol error (a
 * malformed, oversized or cut-off answer). *out holds no allocation unless the result is 0 or -3. */
WYRIPC_API int wyr_ipc_call(const char *root, const char *handler, uint32_t kind, int32_t cmd,
                            const char *msg, uint32_t len, int timeout_ms, wyr_ipc_answer *out);

/* Releases the copies of an answer and clears it; null is allowed. */
WYRIPC_API void wyr_ipc_answer_free(wyr_ipc_answer *a);

#ifdef __cplusplus
}
#endif

#endif
