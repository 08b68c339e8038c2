/* libwyripc's answer call: the plug-in answers through this library, the endpoint that owns the request
 * lives in libipc_handler, so the answer is handed over as it is. */
#include "ipc_runtime.h"
#include "wyripc.h"

int wyr_ipc_response(void *req, uint64_t req_id, uint32_t req_kind, int code, const char *text,
                     uint32_t len) {
    return ipc_request_answer(req, req_id, req_kind, code, text, len);
}
