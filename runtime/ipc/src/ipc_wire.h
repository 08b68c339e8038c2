/* The request and answer frames of the agent's IPC as byte arrays: encoding, decoding and the checks the
 * endpoint makes before a request may reach a handler. The layout is documented in ipc_runtime.h. */
#ifndef WYR_IPC_WIRE_H
#define WYR_IPC_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "ipc_runtime.h"

namespace wyr_ipc {

struct RequestHeader {
    uint32_t magic = WYR_IPC_REQUEST_MAGIC;
    uint16_t version = WYR_IPC_VERSION;
    uint16_t reserved = 0;
    uint32_t kind = 0;
    int32_t cmd = 0;
    uint32_t flags = 0;
    uint32_t msg_len = 0;
    char name[WYR_IPC_NAME_SIZE] = {};
};

struct AnswerHeader {
    uint32_t magic = WYR_IPC_ANSWER_MAGIC;
    uint16_t version = WYR_IPC_VERSION;
    uint16_t reserved = 0;
    int32_t status = 0;
    int32_t code = 0;
    uint64_t req_id = 0;
    uint32_t output_len = 0;
    uint32_t text_len = 0;
};

void encode_request(const RequestHeader &h, unsigned char out[WYR_IPC_REQUEST_HEADER_SIZE]);
RequestHeader decode_request(const unsigned char in[WYR_IPC_REQUEST_HEADER_SIZE]);
void encode_answer(const AnswerHeader &h, unsigned char out[WYR_IPC_ANSWER_HEADER_SIZE]);
AnswerHeader decode_answer(const unsigned char in[WYR_IPC_ANSWER_HEADER_SIZE]);

// WYR_IPC_ST_ANSWERED when the header may be served, else WYR_IPC_ST_BAD_REQUEST with the reason in *why.
int check_request(const RequestHeader &h, std::string *why);

// Whole answer frame: header, output, text. Lengths must already fit the limits.
std::string answer_frame(int32_t status, int32_t code, uint64_t req_id, const std::string &output,
                         const char *text, uint32_t text_len);

// A peer-supplied text made safe for a log line or an answer: bytes outside printable ASCII become '?'.
std::string printable(const char *s, size_t n);

const char *kind_name(uint32_t kind);

// Length of s, counting at most max characters (strnlen is not in ISO C++).
size_t bounded_length(const char *s, size_t max);

}  // namespace wyr_ipc

#endif
