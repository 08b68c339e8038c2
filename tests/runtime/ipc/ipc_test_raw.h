/* The wire as the raw tests see it: request headers with every field under the test's control, answers
 * parsed by hand, and connections made without the client library; also the machine id as the OS keeps
 * it. The OS parts: ipc_test_os_posix.cpp (Unix sockets), ipc_test_os_windows.cpp (named pipes). */
#ifndef IPC_TEST_RAW_H
#define IPC_TEST_RAW_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ipc_runtime.h"
#include "ipc_test_support.h"

namespace ipc_test {

inline void put(std::string *s, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

inline uint64_t get(const std::string &s, size_t off, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[off + i]);
    return v;
}

// A request header as the documented layout has it, with every field under the test's control.
struct Header {
    uint32_t magic = WYR_IPC_REQUEST_MAGIC;
    uint16_t version = WYR_IPC_VERSION;
    uint16_t reserved = 0;
    uint32_t kind = IPC_REQ_COMMAND;
    int32_t cmd = kCmdRecord;
    uint32_t flags = 0;
    uint32_t len = 0;
    std::string name = std::string("probe") + std::string(27, '\0');  // exactly 32 bytes

    std::string bytes() const {
        std::string s;
        put(&s, magic, 4);
        put(&s, version, 2);
        put(&s, reserved, 2);
        put(&s, kind, 4);
        put(&s, static_cast<uint32_t>(cmd), 4);
        put(&s, flags, 4);
        put(&s, len, 4);
        s += name;
        return s;
    }
};

struct RawAnswer {
    bool got = false;
    int32_t status = 0;
    int32_t code = 0;
    std::string output;
    std::string text;
};

// One whole answer frame, or got == false.
inline RawAnswer parse_answer(const std::string &s) {
    RawAnswer a;
    if (s.size() < WYR_IPC_ANSWER_HEADER_SIZE || get(s, 0, 4) != WYR_IPC_ANSWER_MAGIC) return a;
    const size_t out_len = get(s, 24, 4);
    const size_t text_len = get(s, 28, 4);
    if (s.size() != WYR_IPC_ANSWER_HEADER_SIZE + out_len + text_len) return a;
    a.got = true;
    a.status = static_cast<int32_t>(get(s, 8, 4));
    a.code = static_cast<int32_t>(get(s, 12, 4));
    a.output = s.substr(WYR_IPC_ANSWER_HEADER_SIZE, out_len);
    a.text = s.substr(WYR_IPC_ANSWER_HEADER_SIZE + out_len);
    return a;
}

inline std::string answer_bytes(uint32_t magic, int32_t status, uint32_t out_len, uint32_t text_len,
                                const std::string &body) {
    std::string f;
    put(&f, magic, 4);
    put(&f, WYR_IPC_VERSION, 2);
    put(&f, 0, 2);
    put(&f, static_cast<uint32_t>(status), 4);
    put(&f, 0, 4);
    put(&f, 0, 8);
    put(&f, out_len, 4);
    put(&f, text_len, 4);
    return f + body;
}

// One end of a connection, driven byte by byte.
class RawConn {
  public:
    virtual ~RawConn() = default;
    virtual bool send(const std::string &bytes) = 0;
    // Ends the sending direction only, so that just the answer can still come; false where the transport
    // has no such thing (a Windows pipe).
    virtual bool close_write() = 0;
    // Up to cap bytes, until the peer closes or nothing arrives for timeout_ms.
    virtual std::string read_some(size_t cap, int timeout_ms) = 0;
    // Whether bytes of an answer are waiting, or the peer has closed, at this moment; waits for and takes
    // nothing.
    virtual bool answer_arrived() = 0;

    // Everything up to the peer's close (bounded), parsed as one answer.
    RawAnswer read_answer() { return parse_answer(read_some(64 * 1024, 10000)); }
};

// A connection to the endpoint of the agent under root; null when none can be made.
std::unique_ptr<RawConn> open_raw(const std::string &root);

// A stand-in listening in the agent's place, for the client's side of the wire.
class FakeEndpoint {
  public:
    virtual ~FakeEndpoint() = default;
    // The next client's connection; null when none came within a generous bound.
    virtual std::unique_ptr<RawConn> accept() = 0;
};

std::unique_ptr<FakeEndpoint> open_fake_endpoint(const std::string &root);

// The machine's own identity as the OS keeps it (POSIX: /etc/machine-id; Windows: MachineGuid), read
// here independently of the library; empty when there is none.
std::string os_machine_identity();

}  // namespace ipc_test

#endif
