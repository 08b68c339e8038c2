/* The client for the agent's programs (agent host, control tool, tests): one connection, one request, one
 * answer, all within one deadline. The answer's lengths are checked before anything is allocated. */
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "ipc_runtime.h"
#include "ipc_transport.h"
#include "ipc_wire.h"
#include "wyr_runtime.h"

namespace {

using namespace wyr_ipc;

constexpr size_t kRootSize = 4096;

// A heap copy with a zero byte after its len bytes; null when it cannot be had.
char *read_block(Connection &conn, uint32_t len, int64_t deadline, Io *io) {
    char *p = static_cast<char *>(std::malloc(static_cast<size_t>(len) + 1));
    if (p == nullptr) {
        *io = Io::failed;
        return nullptr;
    }
    *io = len > 0 ? conn.read_exact(p, len, deadline, nullptr) : Io::ok;
    if (*io != Io::ok) {
        std::free(p);
        return nullptr;
    }
    p[len] = '\0';
    return p;
}

int io_result(Io io) {
    return io == Io::timeout ? -4 : -5;
}

int call(const char *root, const char *handler, uint32_t kind, int32_t cmd, const char *msg, uint32_t len,
         int timeout_ms, wyr_ipc_answer *out) {
    const size_t name_len = bounded_length(handler, WYR_IPC_NAME_SIZE);
    if (name_len == 0 || name_len >= WYR_IPC_NAME_SIZE) return -1;
    if (kind != IPC_REQ_STATUS && kind != IPC_REQ_RUN_STATUS && kind != IPC_REQ_COMMAND) return -1;
    if ((msg == nullptr && len > 0) || len > WYR_IPC_MAX_MESSAGE) return -1;

    std::string agent_root;
    if (root != nullptr) {
        agent_root = root;
    } else {
        char buf[kRootSize];
        if (wyr_get_agent_root(buf, sizeof buf) != 0) return -1;
        agent_root = buf;
    }
    if (agent_root.empty()) return -1;

    const int64_t deadline = deadline_after(timeout_ms);
    std::unique_ptr<Connection> conn;
    switch (connect_endpoint(agent_root, deadline, &conn)) {
        case Connect::ok:
            break;
        case Connect::no_agent:
            return -2;
        case Connect::no_access:
            return -3;
        case Connect::timeout:
            return -4;
        case Connect::bad_address:
            return -1;
        default:  // no socket or descriptor to be had here: the agent cannot be reached
            return -2;
    }

    RequestHeader h;
    h.kind = kind;
    h.cmd = cmd;
    h.flags = msg != nullptr ? WYR_IPC_FLAG_MESSAGE : 0u;
    h.msg_len = len;
    std::memcpy(h.name, handler, name_len);
    std::string request(WYR_IPC_REQUEST_HEADER_SIZE, '\0');
    encode_request(h, reinterpret_cast<unsigned char *>(&request[0]));
    if (len > 0) request.append(msg, len);
    Io io = conn->write_all(request.data(), request.size(), deadline, nullptr);
    if (io == Io::timeout) return -4;
    // A write cut short may still have an answer behind it: the endpoint refuses some peers before it reads.

    unsigned char raw[WYR_IPC_ANSWER_HEADER_SIZE];
    Io rio = conn->read_exact(raw, sizeof raw, deadline, nullptr);
    if (rio != Io::ok) return io != Io::ok && rio == Io::closed ? -2 : io_result(rio);
    const AnswerHeader a = decode_answer(raw);
    if (a.magic != WYR_IPC_ANSWER_MAGIC || a.version != WYR_IPC_VERSION || a.reserved != 0) return -5;
    if (static_cast<uint64_t>(a.output_len) + a.text_len > WYR_IPC_MAX_ANSWER) return -5;

    char *output = read_block(*conn, a.output_len, deadline, &rio);
    if (output == nullptr) return io_result(rio);
    char *text = read_block(*conn, a.text_len, deadline, &rio);
    if (text == nullptr) {
        std::free(output);
        return io_result(rio);
    }
    out->status = a.status;
    out->code = a.code;
    out->req_id = a.req_id;
    out->output = output;
    out->output_len = a.output_len;
    out->text = text;
    out->text_len = a.text_len;
    return a.status == WYR_IPC_ST_REFUSED ? -3 : 0;
}

}  // namespace

int wyr_ipc_call(const char *root, const char *handler, uint32_t kind, int32_t cmd, const char *msg,
                 uint32_t len, int timeout_ms, wyr_ipc_answer *out) {
    if (out == nullptr) return -1;
    std::memset(out, 0, sizeof *out);
    if (handler == nullptr) return -1;
    try {
        return call(root, handler, kind, cmd, msg, len, timeout_ms, out);
    } catch (const std::exception &) {
        wyr_ipc_answer_free(out);
        return -5;
    }
}

void wyr_ipc_answer_free(wyr_ipc_answer *a) {
    if (a == nullptr) return;
    std::free(a->output);
    std::free(a->text);
    std::memset(a, 0, sizeof *a);
}
