/* The raw connections of the IPC tests over Unix domain sockets, and the machine id as POSIX keeps it. */
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "ipc_test_posix.h"
#include "ipc_test_raw.h"
#include "ipc_transport.h"

namespace ipc_test {

// Returns a descriptor the caller must close, or -1 with errno from the call that failed.
int raw_connect(const char *path) {
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        // close may overwrite errno, so the reason for the failed connect is saved across it.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

bool send_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error return; otherwise SIGPIPE would end the test process.
        ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

size_t read_some(int fd, char *buf, size_t cap, int timeout_ms) {
    size_t got = 0;
    while (got < cap) {
        pollfd p = {fd, POLLIN, 0};
        // The time limit applies to each wait and not to the whole read: with 100 ms, a peer
        // sending a byte every 50 ms is read until cap is reached. Timeout, end of stream and
        // error all end the loop, and what arrived so far is returned.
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

int bind_socket_at(const std::string &path) {
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    // bind fails when something already exists at the path, so a fake endpoint cannot replace a
    // socket file that is there.
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

namespace {

class SocketConn : public RawConn {
  public:
    explicit SocketConn(int fd) : fd_(fd) {}
    ~SocketConn() override { close(fd_); }
    bool send(const std::string &bytes) override { return send_all(fd_, bytes.data(), bytes.size()); }
    // Ends the sending direction only: the peer reads end of stream while its answer can still be
    // received here.
    bool close_write() override { return shutdown(fd_, SHUT_WR) == 0; }
    std::string read_some(size_t cap, int timeout_ms) override {
        std::string buf(cap, '\0');
        // The qualifier is needed because the member of the same name hides the free function. The
        // buffer starts at full size and is cut to what arrived.
        buf.resize(ipc_test::read_some(fd_, &buf[0], cap, timeout_ms));
        return buf;
    }
    bool answer_arrived() override {
        pollfd p = {fd_, POLLIN, 0};
        // A zero timeout makes this a check without waiting. Any event counts, so a hang-up by the
        // peer is reported as well as data.
        return poll(&p, 1, 0) == 1 && p.revents != 0;
    }

  private:
    int fd_;
};

class SocketEndpoint : public FakeEndpoint {
  public:
    explicit SocketEndpoint(int fd) : fd_(fd) {}
    ~SocketEndpoint() override { close(fd_); }
    std::unique_ptr<RawConn> accept() override {
        pollfd p = {fd_, POLLIN, 0};
        // The 20 second bound makes a client that never connects a null result instead of a
        // hanging test.
        if (poll(&p, 1, 20000) != 1) return nullptr;
        int cfd = ::accept(fd_, nullptr, nullptr);
        if (cfd < 0) return nullptr;
        return std::make_unique<SocketConn>(cfd);
    }

  private:
    int fd_;
};

}  // namespace

std::unique_ptr<RawConn> open_raw(const std::string &root) {
    int fd = raw_connect(wyr_ipc::endpoint_address(root).c_str());
    if (fd < 0) return nullptr;
    return std::make_unique<SocketConn>(fd);
}

std::unique_ptr<FakeEndpoint> open_fake_endpoint(const std::string &root) {
    const std::string path = wyr_ipc::endpoint_address(root);
    std::error_code ec;
    // The error is not examined here: if the folder is missing afterwards, bind fails and the
    // caller gets null.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    int fd = bind_socket_at(path);
    if (fd < 0) return nullptr;
    return std::make_unique<SocketEndpoint>(fd);
}

std::string os_machine_identity() {
    std::ifstream in("/etc/machine-id");
    std::string id;
    // Takes the first word, without the line end. A missing or blank file gives an empty string,
    // on which the host id test skips.
    if (!(in >> id)) return std::string();
    return id;
}

}  // namespace ipc_test
