/* What only a Unix socket endpoint has: the folder's and the socket's permissions, stale and live sockets
 * at start, peers of another user, and a process that has no descriptor left for a connection. */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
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
#include <vector>

#include "ipc_runtime.h"
#include "ipc_test_posix.h"
#include "ipc_test_raw.h"
#include "ipc_test_support.h"

namespace ipc_test {
namespace {

constexpr uid_t kNobody = 65534;

using IpcRawEndpointTest = IpcTest;

TEST_F(IpcRawEndpointTest, FolderAndSocketAreOwnerOnly) {
    const mode_t old_mask = ::umask(0);  // even a permissive process umask must not widen them
    const int started = ipc_endpoint_start();
    ::umask(old_mask);
    ASSERT_EQ(started, 0);
    struct stat st;
    ASSERT_EQ(stat((root_ / "var" / "run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(lstat(endpoint_file().c_str(), &st), 0);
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

TEST_F(IpcRawEndpointTest, StaleSocketIsReplaced) {
    std::filesystem::create_directories(root_ / "var" / "run");
    int fd = bind_socket_at(endpoint_file());
    ASSERT_GE(fd, 0);
    close(fd);  // a dead agent's socket file stays behind
    ASSERT_TRUE(std::filesystem::exists(endpoint_file()));

    ASSERT_EQ(register_handler("probe", &kTestOps), 0);
    wyr_ipc_answer a{};
    EXPECT_EQ(call("probe", IPC_REQ_STATUS, 0, nullptr, 0, &a), 0);
    EXPECT_EQ(a.status, WYR_IPC_ST_ANSWERED);
    wyr_ipc_answer_free(&a);
}

TEST_F(IpcRawEndpointTest, LiveAgentOnTheSocketBlocksTheStart) {
    std::filesystem::create_directories(root_ / "var" / "run");
    int fd = bind_socket_at(endpoint_file());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ipc_endpoint_start(), -3);
    EXPECT_EQ(register_handler("probe", &kTestOps), -3);
    EXPECT_TRUE(std::filesystem::exists(endpoint_file())) << "another agent's socket was removed";
    close(fd);
}

TEST_F(IpcRawEndpointTest, NonSocketFileAtTheSocketPathIsNotReplaced) {
    std::filesystem::create_directories(root_ / "var" / "run");
    std::ofstream(endpoint_file()) << "keep me";
    EXPECT_EQ(ipc_endpoint_start(), -1);
    std::ifstream in(endpoint_file());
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
    ChildResult first = connect_as(kNobody, endpoint_file(), request);
    if (first.connect_errno == 255) GTEST_SKIP() << "cannot switch to uid " << kNobody;
    EXPECT_EQ(first.connect_errno, EACCES);

    // With the file system opened up, the endpoint's own credential check still refuses the peer.
    for (const auto &dir : {root_, root_ / "var", root_ / "var" / "run"})
        ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
    ASSERT_EQ(chmod(endpoint_file().c_str(), 0666), 0);
    ChildResult second = connect_as(kNobody, endpoint_file(), request);
    chmod(endpoint_file().c_str(), 0600);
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

// A listener that cannot take a connection (no descriptor left in the process) is tried again by the
// endpoint until it can: the client that connected meanwhile is served once a descriptor frees.
TEST_F(IpcRawEndpointTest, ClientWhileNoDescriptorIsLeftIsServedOnceOneFrees) {
    ASSERT_EQ(register_handler("probe", &kTestOps), 0);
    // The client's socket first: connecting takes no further descriptor of this process.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, endpoint_file().c_str(), sizeof addr.sun_path - 1);
    rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
    // No descriptor left: the limit just above the highest open one (poll's count stays allowed), and
    // every free one below it taken.
    int highest = fd;
    for (int i = 0; i < 4096; ++i) {
        if (fcntl(i, F_GETFD) != -1) highest = i;
    }
    rlimit tight = old_limit;
    tight.rlim_cur = static_cast<rlim_t>(highest + 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> taken;
    for (int d; (d = dup(fd)) >= 0;) taken.push_back(d);
    const int dup_errno = errno;
    const int connected = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    const int connect_errno = errno;
    Header h;
    h.kind = IPC_REQ_STATUS;
    const std::string request = h.bytes();
    const bool sent = connected == 0 && send_all(fd, request.data(), request.size());
    // The endpoint cannot accept it now: nothing comes, whatever time it is given (here a moment in which
    // its accept fails at least once on any machine that is not stalled).
    char early[1];
    const size_t got_early = read_some(fd, early, sizeof early, 300);
    for (int d : taken) close(d);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old_limit), 0);
    ASSERT_EQ(dup_errno, EMFILE);
    ASSERT_EQ(connected, 0) << std::strerror(connect_errno);
    ASSERT_TRUE(sent);
    EXPECT_EQ(got_early, 0u) << "answered without a descriptor for the connection";

    std::string answer(64 * 1024, '\0');
    answer.resize(read_some(fd, &answer[0], answer.size(), 10000));
    close(fd);
    const RawAnswer a = parse_answer(answer);
    ASSERT_TRUE(a.got) << "the endpoint did not take the connection once a descriptor was free";
    EXPECT_EQ(a.status, WYR_IPC_ST_ANSWERED);
    EXPECT_EQ(a.text, kStatusText);
    EXPECT_EQ(probe().count(), 1u);
}

}  // namespace
}  // namespace ipc_test
