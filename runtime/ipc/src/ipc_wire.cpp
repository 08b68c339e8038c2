/* Byte-wise little-endian encoding of the IPC frames, so that the layout does not depend on the compiler's
 * record packing or the host's byte order, and the endpoint's checks of a request header. */
#include "ipc_wire.h"

#include <cstring>

namespace wyr_ipc {
namespace {

// The low byte goes first, so 0x1234 is stored as 34 12. The caller must provide two writable
// bytes.
void put16(unsigned char *p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void put32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void put64(unsigned char *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint16_t get16(const unsigned char *p) {
    // Both bytes are promoted to int before the shift, so the high byte is not lost; the cast then
    // narrows the result back to 16 bits.
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t get32(const unsigned char *p) {
    uint32_t v = 0;
    // Starts at the last byte, the most significant one, and shifts it up as the lower ones join:
    // 78 56 34 12 yields 0x12345678.
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

uint64_t get64(const unsigned char *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

// Writes the fields at fixed offsets without checking them. The offsets must stay in step with
// decode_request, or the two ends read different fields.
void encode_request(const RequestHeader &h, unsigned char out[WYR_IPC_REQUEST_HEADER_SIZE]) {
    put32(out + 0, h.magic);
    put16(out + 4, h.version);
    put16(out + 6, h.reserved);
    put32(out + 8, h.kind);
    // The cast keeps the bit pattern, so a cmd of -1 travels as FF FF FF FF and decode_request
    // turns it back into -1.
    put32(out + 12, static_cast<uint32_t>(h.cmd));
    put32(out + 16, h.flags);
    put32(out + 20, h.msg_len);
    std::memcpy(out + 24, h.name, WYR_IPC_NAME_SIZE);
}

// Takes the bytes as they come. Until check_request has accepted the header, name may lack a
// terminator and msg_len may exceed the limit.
RequestHeader decode_request(const unsigned char in[WYR_IPC_REQUEST_HEADER_SIZE]) {
    RequestHeader h;
    h.magic = get32(in + 0);
    h.version = get16(in + 4);
    h.reserved = get16(in + 6);
    h.kind = get32(in + 8);
    h.cmd = static_cast<int32_t>(get32(in + 12));
    h.flags = get32(in + 16);
    h.msg_len = get32(in + 20);
    std::memcpy(h.name, in + 24, WYR_IPC_NAME_SIZE);
    return h;
}

void encode_answer(const AnswerHeader &h, unsigned char out[WYR_IPC_ANSWER_HEADER_SIZE]) {
    put32(out + 0, h.magic);
    put16(out + 4, h.version);
    put16(out + 6, h.reserved);
    put32(out + 8, static_cast<uint32_t>(h.status));
    put32(out + 12, static_cast<uint32_t>(h.code));
    // This field takes eight bytes, which is why output_len starts at offset 24.
    put64(out + 16, h.req_id);
    put32(out + 24, h.output_len);
    put32(out + 28, h.text_len);
}

AnswerHeader decode_answer(const unsigned char in[WYR_IPC_ANSWER_HEADER_SIZE]) {
    AnswerHeader h;
    h.magic = get32(in + 0);
    h.version = get16(in + 4);
    h.reserved = get16(in + 6);
    h.status = static_cast<int32_t>(get32(in + 8));
    h.code = static_cast<int32_t>(get32(in + 12));
    h.req_id = get64(in + 16);
    h.output_len = get32(in + 24);
    h.text_len = get32(in + 28);
    return h;
}

// The first rule that fails decides the reason, and *why is left untouched when the header passes.
int check_request(const RequestHeader &h, std::string *why) {
    if (h.magic != WYR_IPC_REQUEST_MAGIC) {
        *why = "bad magic";
        return WYR_IPC_ST_BAD_REQUEST;
    }
    if (h.version != WYR_IPC_VERSION) {
        *why = "unsupported version " + std::to_string(h.version);
        return WYR_IPC_ST_BAD_REQUEST;
    }
    if (h.reserved != 0) {
        *why = "reserved header field is not 0";
        return WYR_IPC_ST_BAD_REQUEST;
    }
    if (h.kind != IPC_REQ_STATUS && h.kind != IPC_REQ_RUN_STATUS && h.kind != IPC_REQ_COMMAND) {
        *why = "unknown request kind " + std::to_string(h.kind);
        return WYR_IPC_ST_BAD_REQUEST;
    }
    if ((h.flags & ~WYR_IPC_FLAG_MESSAGE) != 0) {
        *why = "unknown request flags " + std::to_string(h.flags);
        return WYR_IPC_ST_BAD_REQUEST;
    }
    // Only a length without the flag is refused; the flag with a length of 0 passes as an empty
    // message.
    if ((h.flags & WYR_IPC_FLAG_MESSAGE) == 0 && h.msg_len != 0) {
        *why = "message length " + std::to_string(h.msg_len) + " without a message";
        return WYR_IPC_ST_BAD_REQUEST;
    }
    // A length equal to the limit is still accepted.
    if (h.msg_len > WYR_IPC_MAX_MESSAGE) {
        *why = "message of " + std::to_string(h.msg_len) + " bytes is over the limit of " +
               std::to_string(WYR_IPC_MAX_MESSAGE);
        return WYR_IPC_ST_BAD_REQUEST;
    }
    if (h.name[0] == '\0') {
        *why = "empty handler name";
        return WYR_IPC_ST_BAD_REQUEST;
    }
    // The search is bounded by the field size, so it cannot run past name. Once it succeeds, name
    // can be read as a C string.
    if (std::memchr(h.name, '\0', WYR_IPC_NAME_SIZE) == nullptr) {
        *why = "handler name is not terminated";
        return WYR_IPC_ST_BAD_REQUEST;
    }
    return WYR_IPC_ST_ANSWERED;
}

std::string answer_frame(int32_t status, int32_t code, uint64_t req_id, const std::string &output,
                         const char *text, uint32_t text_len) {
    // The magic, version and reserved fields keep the defaults from AnswerHeader.
    AnswerHeader h;
    h.status = status;
    h.code = code;
    h.req_id = req_id;
    h.output_len = static_cast<uint32_t>(output.size());
    h.text_len = text_len;
    std::string frame(WYR_IPC_ANSWER_HEADER_SIZE, '\0');
    // The header is encoded into the string's own storage, which already has the full header size,
    // so the body can simply be appended.
    encode_answer(h, reinterpret_cast<unsigned char *>(&frame[0]));
    frame.reserve(frame.size() + output.size() + text_len);
    frame += output;
    // With a text_len of 0, text is not touched and may be null.
    if (text_len > 0) frame.append(text, text_len);
    return frame;
}

std::string printable(const char *s, size_t n) {
    std::string out(s, n);
    for (char &c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
    }
    return out;
}

const char *kind_name(uint32_t kind) {
    switch (kind) {
        case IPC_REQ_STATUS:
            return "status";
        case IPC_REQ_RUN_STATUS:
            return "run status";
        case IPC_REQ_COMMAND:
            return "command";
        default:
            return "unknown";
    }
}

// The bound is tested before s[n] is read, so an unterminated buffer of max bytes gives max
// without reading beyond it.
size_t bounded_length(const char *s, size_t max) {
    size_t n = 0;
    while (n < max && s[n] != '\0') ++n;
    return n;
}

}  // namespace wyr_ipc
