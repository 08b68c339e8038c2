/* The endpoint seen through raw Unix socket code: malformed and cut-off requests, the read timeout, the
 * socket's permissions, stale and live sockets at start, and peers of another user. */
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ipc_runtime.h"
#include "ipc_test_support.h"

namespace ipc_test {
namespace {

constexpr uid_t kNobody = 65534;

void put(std::string *s, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint64_t get(const std::string &s, size_t off, int bytes) {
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

// Blocking socket connected to path, or -1 with errno set. Only async-signal-safe calls: a forked child
// of this multi-threaded test uses it too.
int raw_connect(const char *path) {
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

bool send_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Reads up to cap bytes until the peer closes or nothing arrives for timeout_ms. Async-signal-safe.
size_t read_some(int fd, char *buf, size_t cap, int timeout_ms) {
    size_t got = 0;
    while (got < cap) {
        pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        ssize_t r = recv(fd, buf + got, cap - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

RawAnswer parse_answer(const std::string &s) {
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

RawAnswer read_answer(int fd) {
    std::string buf(64 * 1024, '\0');
    buf.resize(read_some(fd, &buf[0], buf.size(), 10000));
    return parse_answer(buf);
}

using IpcRawEndpointTest = IpcTest;

TEST_F(IpcRawEndpointTest, MalformedRequestsNeverReachAHandler) {
    ASSERT_EQ(register_handler("probe", &kTestOps), 0);
    {
        // The same encoding, well formed, is served: every case below differs from it by its defect only.
        int fd = raw_connect(socket_path().c_str());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, Header().bytes().data(), WYR_IPC_REQUEST_HEADER_SIZE));
        RawAnswer a = read_answer(fd);
        close(fd);
        ASSERT_TRUE(a.got);
        EXPECT_EQ(a.status, WYR_IPC_ST_ANSWERED);
        ASSERT_EQ(probe().count(), 1u);
        probe().reset();
    }
    struct Case {
        const char *label;
        Header h;
        std::string body;     // sent after the header
        size_t header_bytes;  // how much of the header is sent
        bool close_write;     // half-close after sending, so only the answer can come back
        int status;
    };
    auto with = [](auto change) {
        Header h;
        change(h);
        return h;
    };
    const size_t full = WYR_IPC_REQUEST_HEADER_SIZE;
    const Case cases[] = {
        {"bad magic", with([](Header &h) { h.magic = 0x12345678; }), "", full, false, WYR_IPC_ST_BAD_REQUEST},
        {"bad version", with([](Header &h) { h.version = 2; }), "", full, false, WYR_IPC_ST_BAD_REQUEST},
        {"reserved set", with([](Header &h) { h.reserved = 1; }), "", full, false, WYR_IPC_ST_BAD_REQUEST},
        {"kind 0", with([](Header &h) { h.kind = 0; }), "", full, false, WYR_IPC_ST_BAD_REQUEST},
        {"kind 3", with([](Header &h) { h.kind = 3; }), "", full, false, WYR_IPC_ST_BAD_REQUEST},
        {"kind 8", with([](Header &h) { h.kind = 8; }), "", full, false, WYR_IPC_ST_BAD_REQUEST},
        {"unknown flag", with([](Header &h) { h.flags = 2; }), "", full, false, WYR_IPC_ST_BAD_REQUEST},
        {"length without flag", with([](Header &h) { h.len = 4; }), "abcd", full, false,
         WYR_IPC_ST_BAD_REQUEST},
        {"length over 64 KiB", with([](Header &h) { h.flags = 1, h.len = WYR_IPC_MAX_MESSAGE + 1; }), "",
         full, false, WYR_IPC_ST_BAD_REQUEST},
        {"empty name", with([](Header &h) { h.name.assign(32, '\0'); }), "", full, false,
         WYR_IPC_ST_BAD_REQUEST},
        {"name without terminator", with([](Header &h) { h.name.assign(32, 'p'); }), "", full, false,
         WYR_IPC_ST_BAD_REQUEST},
        {"half a header", Header(), "", full / 2, true, WYR_IPC_ST_TRUNCATED},
        {"message cut short", with([](Header &h) { h.flags = 1, h.len = 100; }), "only ten b", full, true,
         WYR_IPC_ST_TRUNCATED},
    };
    for (const Case &c : cases) {
        int fd = raw_connect(socket_path().c_str());
        ASSERT_GE(fd, 0) << c.label;
        std::string bytes = c.h.bytes().substr(0, c.header_bytes) + c.body;
        ASSERT_TRUE(send_all(fd, bytes.data(), bytes.size())) << c.label;
        if (c.close_write) shutdown(fd, SHUT_WR);
        RawAnswer a = read_answer(fd);
        close(fd);
        ASSERT_TRUE(a.got) << c.label;
        EXPECT_EQ(a.status, c.status) << c.label;
        EXPECT_FALSE(a.text.empty()) << c.label;
    }
    EXPECT_EQ(probe().count(), 0u);
}

TEST_F(IpcRawEndpointTest, ConnectionClosedInsideTheHeaderLeavesTheEndpointServing) {
    ASSERT_EQ(register_handler("probe", &kTestOps), 0);
    for (int i = 0; i < 3; ++i) {
        int fd = raw_connect(socket_path().c_str());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, Header().bytes().data(), WYR_IPC_REQUEST_HEADER_SIZE / 2));
        close(fd);
    }
    wyr_ipc_answer a{};
    EXPECT_EQ(call("probe", IPC_REQ_STATUS, 0, nullptr, 0, &a), 0);
    EXPECT_EQ(a.status, WYR_IPC_ST_ANSWERED);
    wyr_ipc_answer_free(&a);
    EXPECT_EQ(probe().count(), 1u) << "only the whole request reaches the handler";
}

TEST_F(IpcRawEndpointTest, RequestNotSentInTimeIsAnsweredWithTimeout) {
    ipc_endpoint_set_read_timeout_ms(100);
    ASSERT_EQ(register_handler("probe", &kTestOps), 0);
    struct Case {
        const char *label;
        size_t header_bytes;
    } cases[] = {{"nothing sent", 0}, {"part of the header", 10}};
    for (const Case &c : cases) {
        int fd = raw_connect(socket_path().c_str());
        ASSERT_GE(fd, 0) << c.label;
        ASSERT_TRUE(send_all(fd, Header().bytes().data(), c.header_bytes)) << c.label;
        RawAnswer a = read_answer(fd);  // the connection stays open: only the endpoint's timeout ends it
        close(fd);
        ASSERT_TRUE(a.got) << c.label;
        EXPECT_EQ(a.status, WYR_IPC_ST_TIMEOUT) << c.label;
    }
    EXPECT_EQ(probe().count(), 0u);
}

TEST_F(IpcRawEndpointTest, RequestBeingReadAtStopIsAnsweredWithStopping) {
    ASSERT_EQ(register_handler("probe", &kTestOps), 0);
    int fd = raw_connect(socket_path().c_str());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, Header().bytes().data(), 10));
    // Connections are accepted in order: once this call is served, the one above is being read.
    wyr_ipc_answer a{};
    ASSERT_EQ(call("probe", IPC_REQ_STATUS, 0, nullptr, 0, &a), 0);
    wyr_ipc_answer_free(&a);

    ipc_endpoint_stop();
    RawAnswer r = read_answer(fd);
    close(fd);
    ASSERT_TRUE(r.got);
    EXPECT_EQ(r.status, WYR_IPC_ST_STOPPING);
    EXPECT_EQ(probe().count(), 1u);
}

TEST_F(IpcRawEndpointTest, FolderAndSocketAreOwnerOnly) {
    const mode_t old_mask = ::umask(0);  // even a permissive process umask must not widen them
    const int started = ipc_endpoint_start();
    ::umask(old_mask);
    ASSERT_EQ(started, 0);
    struct stat st;
    ASSERT_EQ(stat((root_ / "var" / "run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(lstat(socket_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(IpcRawEndpointTest, ExistingFolderIsNarrowedToOwnerOnly) {
    std::filesystem::create_directories(root_ / "var" / "run");
    ASSERT_EQ(chmod((root_ / "var" / "run").c_str(), 0777), 0);
    ASSERT_EQ(ipc_endpoint_start(), 0);
    struct stat st;
    ASSERT_EQ(stat((root_ / "var" / "run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A socket bound at the endpoint's path by the test itself; closed without unlinking, it is stale.
int bind_socket_at(const std::string &path) {
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(IpcRawEndpointTest, StaleSocketIsReplaced) {
    std::filesystem::create_directories(root_ / "var" / "run");
    int fd = bind_socket_at(socket_path());
    ASSERT_GE(fd, 0);
    close(fd);  // a dead agent's socket file stays behind
    ASSERT_TRUE(std::filesystem::exists(socket_path()));

    ASSERT_EQ(register_handler("probe", &kTestOps), 0);
    wyr_ipc_answer a{};
    EXPECT_EQ(call("probe", IPC_REQ_STATUS, 0, nullptr, 0, &a), 0);
    EXPECT_EQ(a.status, WYR_IPC_ST_ANSWERED);
    wyr_ipc_answer_free(&a);
}

TEST_F(IpcRawEndpointTest, LiveAgentOnTheSocketBlocksTheStart) {
    std::filesystem::create_directories(root_ / "var" / "run");
    int fd = bind_socket_at(socket_path());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ipc_endpoint_start(), -3);
    EXPECT_EQ(register_handler("probe", &kTestOps), -3);
    EXPECT_TRUE(std::filesystem::exists(socket_path())) << "another agent's socket was removed";
    close(fd);
}

TEST_F(IpcRawEndpointTest, NonSocketFileAtTheSocketPathIsNotReplaced) {
    std::filesystem::create_directories(root_ / "var" / "run");
    std::ofstream(socket_path()) << "keep me";
    EXPECT_EQ(ipc_endpoint_start(), -1);
    std::ifstream in(socket_path());
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "keep me");
}

struct ChildResult {
    int connect_errno = -1;  // 0 when connected
    std::string answer;      // raw answer bytes
};

// Forks a child that becomes uid/gid `uid`, connects to path, sends request and passes back what came.
// After fork only async-signal-safe calls: the test process has other threads.
ChildResult connect_as(uid_t uid, const std::string &path, const std::string &request) {
    ChildResult res;
    int pfd[2];
    if (pipe(pfd) != 0) return res;
    pid_t pid = fork();
    if (pid == 0) {
        close(pfd[0]);
        int err = 0;
        char buf[4096];
        size_t got = 0;
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
            err = 255;
        } else {
            int fd = raw_connect(path.c_str());
            if (fd < 0) {
                err = errno;
            } else {
                (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                got = read_some(fd, buf, sizeof buf, 10000);
                close(fd);
            }
        }
        unsigned char e = static_cast<unsigned char>(err);
        if (write(pfd[1], &e, 1) == 1 && got > 0) (void)!write(pfd[1], buf, got);
        _exit(0);
    }
    close(pfd[1]);
    if (pid < 0) {
        close(pfd[0]);
        return res;
    }
    unsigned char e = 0;
    if (read(pfd[0], &e, 1) == 1) {
        res.connect_errno = e;
        char buf[4096];
        ssize_t r;
        while ((r = read(pfd[0], buf, sizeof buf)) > 0) res.answer.append(buf, static_cast<size_t>(r));
    }
    close(pfd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return res;
}

TEST_F(IpcRawEndpointTest, AnotherUsersConnectionIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ASSERT_EQ(register_handler("probe", &kTestOps), 0);
    Header h;
    h.kind = IPC_REQ_STATUS;
    const std::string request = h.bytes();

    // The socket's own permissions stop the other user first.
    ChildResult first = connect_as(kNobody, socket_path(), request);
    if (first.connect_errno == 255) GTEST_SKIP() << "cannot switch to uid " << kNobody;
    EXPECT_EQ(first.connect_errno, EACCES);

    // With the file system opened up, the endpoint's own credential check still refuses the peer.
    for (const auto &dir : {root_, root_ / "var", root_ / "var" / "run"})
        ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
    ASSERT_EQ(chmod(socket_path().c_str(), 0666), 0);
    ChildResult second = connect_as(kNobody, socket_path(), request);
    chmod(socket_path().c_str(), 0600);
    chmod((root_ / "var" / "run").c_str(), 0700);
    ASSERT_EQ(second.connect_errno, 0) << "could not reach the socket as uid " << kNobody;
    RawAnswer a = parse_answer(second.answer);
    ASSERT_TRUE(a.got);
    EXPECT_EQ(a.status, WYR_IPC_ST_REFUSED);
    EXPECT_EQ(a.text, "refused: peer uid 65534 is not allowed");
    EXPECT_EQ(probe().count(), 0u);

    // The agent's own user is still served.
    wyr_ipc_answer own{};
    EXPECT_EQ(call("probe", IPC_REQ_STATUS, 0, nullptr, 0, &own), 0);
    EXPECT_EQ(own.status, WYR_IPC_ST_ANSWERED);
    wyr_ipc_answer_free(&own);
}

std::string answer_bytes(uint32_t magic, int32_t status, uint32_t out_len, uint32_t text_len,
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

TEST_F(IpcRawEndpointTest, ClientJudgesWhatTheEndpointSends) {
    // A fake endpoint in the agent's place sends each reply, then waits for the client to hang up.
    const std::string why = "refused: peer uid 1 is not allowed";
    struct Case {
        const char *label;
        std::string reply;
        int rc;
    } cases[] = {
        {"a refusal", answer_bytes(WYR_IPC_ANSWER_MAGIC, WYR_IPC_ST_REFUSED, 0, why.size(), why), -3},
        {"an error answer", answer_bytes(WYR_IPC_ANSWER_MAGIC, WYR_IPC_ST_BUSY, 0, 4, "busy"), 0},
        {"bad magic", answer_bytes(0x11223344, 0, 0, 0, ""), -5},
        {"lengths over 16 MiB", answer_bytes(WYR_IPC_ANSWER_MAGIC, 0, WYR_IPC_MAX_ANSWER, 1, ""), -5},
        {"lengths that overflow 32 bits", answer_bytes(WYR_IPC_ANSWER_MAGIC, 0, 0xFFFFFFFFu, 2, ""), -5},
        {"answer cut short", answer_bytes(WYR_IPC_ANSWER_MAGIC, 0, 10, 10, "12345"), -5},
        {"half a header", answer_bytes(WYR_IPC_ANSWER_MAGIC, 0, 0, 0, "").substr(0, 9), -5},
        {"nothing, then close", "", -5},
    };
    std::filesystem::create_directories(root_ / "var" / "run");
    int lfd = bind_socket_at(socket_path());
    ASSERT_GE(lfd, 0);
    for (const Case &c : cases) {
        std::thread server([&] {
            int cfd = accept(lfd, nullptr, nullptr);
            if (cfd < 0) return;
            char buf[256];
            (void)read_some(cfd, buf, WYR_IPC_REQUEST_HEADER_SIZE, 5000);
            send_all(cfd, c.reply.data(), c.reply.size());
            close(cfd);
        });
        wyr_ipc_answer a{};
        EXPECT_EQ(call("probe", IPC_REQ_STATUS, 0, nullptr, 0, &a, 10000), c.rc) << c.label;
        if (c.rc == -3) {
            EXPECT_EQ(std::string(a.text ? a.text : "", a.text_len), why) << c.label;
        }
        if (c.rc == -5) {
            EXPECT_EQ(a.text, nullptr) << c.label;
        }
        wyr_ipc_answer_free(&a);
        server.join();
    }
    // An endpoint that accepts but never answers: the client's own timeout ends the call.
    std::thread silent([&] {
        int cfd = accept(lfd, nullptr, nullptr);
        if (cfd < 0) return;
        char buf[256];
        (void)read_some(cfd, buf, sizeof buf, 10000);  // until the client hangs up
        close(cfd);
    });
    wyr_ipc_answer a{};
    EXPECT_EQ(call("probe", IPC_REQ_STATUS, 0, nullptr, 0, &a, 200), -4);
    silent.join();
    close(lfd);
}

}  // namespace
}  // namespace ipc_test
