/* The IPC transport on POSIX: a Unix domain stream socket in the agent root's var/run folder. Every
 * descriptor is non-blocking and close-on-exec, every wait is a poll() bounded by a deadline and watching
 * the stop signal's pipe, and no write can raise SIGPIPE. */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "ipc_transport.h"
#include "nox_dirs.h"
#include "nox_identity.h"
#include "wyrbase.h"

namespace wyr_ipc {
namespace {

constexpr int kListenBacklog = 64;
constexpr int kProbeTimeoutMs = 1000;  // how long a live agent has to accept the start-up probe

#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

int fd_of(intptr_t h) {
    return static_cast<int>(h);
}

bool prepare_fd(int fd) {
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return false;
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return false;
#if defined(SO_NOSIGPIPE)
    int on = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    return true;
}

int new_stream_socket() {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (!prepare_fd(fd)) {
        close(fd);
        return -1;
    }
    return fd;
}

// poll() timeout for a deadline: -1 for none, 0 once it has passed.
int poll_timeout(int64_t deadline) {
    if (deadline == kNoDeadline) return -1;
    int64_t left = deadline - monotonic_ms();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Waits until fd is ready for `events` (or has an error the next I/O call will report).
Io wait_ready(int fd, short events, int64_t deadline, const StopSignal *stop) {
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {stop ? fd_of(stop->wait_handle()) : -1, POLLIN, 0}};
        int timeout = poll_timeout(deadline);
        int n = poll(p, stop ? 2 : 1, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Io::failed;
        }
        if (stop && (p[1].revents & POLLIN)) return Io::stopped;
        if (n == 0) {
            if (timeout == 0) return Io::timeout;
            continue;  // woke at the deadline: the next round polls once more with 0
        }
        if (p[0].revents != 0) return Io::ok;
    }
}

bool make_address(const std::string &path, sockaddr_un *addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr->sun_path || path.find('\0') != std::string::npos) {
        return false;
    }
    std::memcpy(addr->sun_path, path.data(), path.size());
    return true;
}

Connect connect_error(int err) {
    switch (err) {
        case ENOENT:
        case ECONNREFUSED:
        case ENOTDIR:
            return Connect::no_agent;
        case EACCES:
        case EPERM:
            return Connect::no_access;
        case ENAMETOOLONG:
            return Connect::bad_address;
        default:
            return Connect::failed;
    }
}

Connect connect_socket(const std::string &address, int64_t deadline, std::unique_ptr<Connection> *out) {
    sockaddr_un addr;
    if (!make_address(address, &addr)) return Connect::bad_address;
    int fd = new_stream_socket();
    if (fd < 0) return Connect::failed;
    auto fail = [fd](Connect c) {
        close(fd);
        return c;
    };
    for (;;) {
        if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0 || errno == EISCONN)
            break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            // Linux: the listener's backlog is full; it may drain before the deadline.
            if (poll_timeout(deadline) == 0) return fail(Connect::timeout);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (errno == EINPROGRESS || errno == EALREADY) {
            Io w = wait_ready(fd, POLLOUT, deadline, nullptr);
            if (w == Io::timeout) return fail(Connect::timeout);
            if (w != Io::ok) return fail(Connect::failed);
            int err = 0;
            socklen_t len = sizeof err;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail(Connect::failed);
            if (err != 0) return fail(connect_error(err));
            break;
        }
        return fail(connect_error(errno));
    }
    *out = std::make_unique<Connection>(fd);
    return Connect::ok;
}

// Creates path (parents 0755, the last folder 0700) and makes sure the last folder is a folder of this
// user that nobody else can enter.
int make_private_dir(const std::string &root, const std::string &dir) {
    // Walked (and made) from the agent root without following links: a folder on the way that is a link
    // is refused, and the line says what it is.
    nox::DirHandle d = nox::kNoDir;
    std::string why;
    if (!nox::open_dir_below_root(root, dir, true, 0750, &d, &why)) {
        WYR_LOG(LOG_ERR, "ipc endpoint: folder refused: %s", why.c_str());
        return -1;
    }
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        std::string part = dir.substr(0, pos);
        if (part.empty() || part.back() == '/') continue;
        mode_t mode = pos == dir.size() ? 0700 : 0750;
        if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
            WYR_LOG(LOG_ERR, "ipc endpoint: cannot create folder %s: %s", part.c_str(), std::strerror(errno));
            nox::close_dir(d);
            return -1;
        }
    }
    // The folder the walk opened (a trusted link on the way followed), not whatever the path names now.
    struct stat st;
    const bool is_dir = fstat(static_cast<int>(d), &st) == 0 && S_ISDIR(st.st_mode);
    const int fd = static_cast<int>(d);
    struct Closer {
        int fd;
        ~Closer() { nox::close_dir(fd); }
    } closer{fd};
    if (!is_dir) {
        WYR_LOG(LOG_ERR, "ipc endpoint: %s is not a folder", dir.c_str());
        return -1;
    }
    if (st.st_uid != geteuid()) {
        WYR_LOG(LOG_ERR, "ipc endpoint: folder %s belongs to uid %u, not to this agent's uid %u", dir.c_str(),
                static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
        return -1;
    }
    if ((st.st_mode & 077) != 0 && fchmod(fd, 0700) != 0) {
        WYR_LOG(LOG_ERR, "ipc endpoint: cannot restrict folder %s to its owner: %s", dir.c_str(),
                std::strerror(errno));
        return -1;
    }
    return 0;
}

// An existing file at the socket's path: -3 when a live agent answers on it, 0 when it was a dead agent's
// socket and is gone now, -1 when it cannot or must not be replaced.
int clear_old_socket(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return 0;
        WYR_LOG(LOG_ERR, "ipc endpoint: cannot inspect %s: %s", path.c_str(), std::strerror(errno));
        return -1;
    }
    if (!S_ISSOCK(st.st_mode)) {
        WYR_LOG(LOG_ERR, "ipc endpoint: %s exists and is not a socket; not replaced", path.c_str());
        return -1;
    }
    std::unique_ptr<Connection> probe;
    switch (connect_socket(path, deadline_after(kProbeTimeoutMs), &probe)) {
        case Connect::ok:
        case Connect::timeout:
            WYR_LOG(LOG_ERR, "ipc endpoint: another agent is listening on %s", path.c_str());
            return -3;
        case Connect::no_agent:
            break;
        default:
            WYR_LOG(LOG_ERR, "ipc endpoint: cannot probe the old socket %s", path.c_str());
            return -1;
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        WYR_LOG(LOG_ERR, "ipc endpoint: cannot remove the stale socket %s: %s", path.c_str(),
                std::strerror(errno));
        return -1;
    }
    WYR_LOG(LOG_INFO, "ipc endpoint: replaced the stale socket %s", path.c_str());
    return 0;
}

std::string trim_trailing_slashes(const std::string &root) {
    std::string r = root;
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
}

// The pipe of a StopSignal or WakeSignal: both ends non-blocking and closed on exec; false, with nothing
// left open, when it cannot be made.
bool open_signal_pipe(intptr_t handles[2]) {
    int p[2];
    if (pipe(p) != 0) return false;
    if (!prepare_fd(p[0]) || !prepare_fd(p[1])) {
        close(p[0]);
        close(p[1]);
        return false;
    }
    handles[0] = p[0];
    handles[1] = p[1];
    return true;
}

void close_signal_pipe(const intptr_t handles[2]) {
    close(fd_of(handles[0]));
    close(fd_of(handles[1]));
}

// One byte into the pipe's write end. A full pipe is raised already, so a failed write loses nothing.
void write_signal_byte(intptr_t handle) {
    const char b = 1;
    ssize_t r;
    do {
        r = write(fd_of(handle), &b, 1);
    } while (r < 0 && errno == EINTR);
}

}  // namespace

StopSignal::StopSignal() : handles_{-1, -1} {
    valid_ = open_signal_pipe(handles_);
}

StopSignal::~StopSignal() {
    if (valid_) close_signal_pipe(handles_);
}

void StopSignal::raise() {
    // The byte is never read, so the read end stays readable for every later poll.
    if (valid_) write_signal_byte(handles_[1]);
}

WakeSignal::WakeSignal() : handles_{-1, -1} {
    valid_ = open_signal_pipe(handles_);
}

WakeSignal::~WakeSignal() {
    if (valid_) close_signal_pipe(handles_);
}

void WakeSignal::raise() {
    if (valid_) write_signal_byte(handles_[1]);
}

void WakeSignal::clear() {
    if (!valid_) return;
    char buf[64];
    for (;;) {
        const ssize_t r = read(fd_of(handles_[0]), buf, sizeof buf);
        if (r > 0) continue;
        if (r < 0 && errno == EINTR) continue;
        return;  // empty (EAGAIN)
    }
}

Connection::~Connection() {
    if (handle_ >= 0) close(fd_of(handle_));
}

Io Connection::read_exact(void *buf, size_t n, int64_t deadline, const StopSignal *stop) {
    char *p = static_cast<char *>(buf);
    size_t got = 0;
    while (got < n) {
        ssize_t r = recv(fd_of(handle_), p + got, n - got, 0);
        if (r > 0) {
            got += static_cast<size_t>(r);
            continue;
        }
        if (r == 0) return Io::closed;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            Io w = wait_ready(fd_of(handle_), POLLIN, deadline, stop);
            if (w != Io::ok) return w;
            continue;
        }
        return errno == ECONNRESET ? Io::closed : Io::failed;
    }
    return Io::ok;
}

Io Connection::write_all(const void *buf, size_t n, int64_t deadline, const StopSignal *stop) {
    const char *p = static_cast<const char *>(buf);
    size_t sent = 0;
    while (sent < n) {
        ssize_t r = send(fd_of(handle_), p + sent, n - sent, kSendFlags);
        if (r >= 0) {
            sent += static_cast<size_t>(r);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            Io w = wait_ready(fd_of(handle_), POLLOUT, deadline, stop);
            if (w != Io::ok) return w;
            continue;
        }
        return (errno == EPIPE || errno == ECONNRESET) ? Io::closed : Io::failed;
    }
    return Io::ok;
}

bool Connection::peer_allowed(std::string *refusal) const {
    uid_t uid = 0;
#if defined(SO_PEERCRED)
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd_of(handle_), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        *refusal = "refused: the peer's credentials are not available";
        return false;
    }
    uid = cred.uid;
#else
    gid_t gid = 0;
    if (getpeereid(fd_of(handle_), &uid, &gid) != 0) {
        *refusal = "refused: the peer's credentials are not available";
        return false;
    }
#endif
    if (nox::uid_trusted(nox::Trust::kEndpointPeer, static_cast<unsigned>(uid), nox::own_uid())) return true;
    *refusal = "refused: peer uid " + std::to_string(static_cast<unsigned long>(uid)) + " is not allowed";
    return false;
}

std::string endpoint_address(const std::string &root) {
    std::string r = trim_trailing_slashes(root);
    if (r == "/") r.clear();
    return r + "/var/run/agent.sock";
}

std::string endpoint_file(const std::string &root) {
    return endpoint_address(root);
}

Connect connect_endpoint(const std::string &root, int64_t deadline, std::unique_ptr<Connection> *out) {
    return connect_socket(endpoint_address(root), deadline, out);
}

int Listener::open(const std::string &root, std::unique_ptr<Listener> *out) {
    std::string r = trim_trailing_slashes(root);
    if (r == "/") r.clear();
    const std::string dir = r + "/var/run";
    const std::string path = endpoint_address(root);
    sockaddr_un addr;
    if (!make_address(path, &addr)) {
        WYR_LOG(LOG_ERR, "ipc endpoint: socket path %s is too long (at most %u characters)", path.c_str(),
                static_cast<unsigned>(sizeof addr.sun_path - 1));
        return -1;
    }
    if (make_private_dir(r.empty() ? std::string("/") : r, dir) != 0) return -1;
    int rc = clear_old_socket(path);
    if (rc != 0) return rc;

    int fd = new_stream_socket();
    if (fd < 0) {
        WYR_LOG(LOG_ERR, "ipc endpoint: cannot create a socket: %s", std::strerror(errno));
        return -1;
    }
    // Linux gives the socket file the socket's own mode bits at bind; umask covers the other systems. The
    // umask is process-wide, so for this moment other threads' new files can only come out narrower.
    (void)fchmod(fd, 0600);
    mode_t old_mask = umask(077);
    int bound = bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    int bind_err = errno;
    umask(old_mask);
    if (bound != 0) {
        close(fd);
        WYR_LOG(LOG_ERR, "ipc endpoint: cannot bind %s: %s", path.c_str(), std::strerror(bind_err));
        return bind_err == EADDRINUSE ? -3 : -1;
    }
    struct stat st;
    if (chmod(path.c_str(), 0600) != 0 || lstat(path.c_str(), &st) != 0 || listen(fd, kListenBacklog) != 0) {
        WYR_LOG(LOG_ERR, "ipc endpoint: cannot listen on %s: %s", path.c_str(), std::strerror(errno));
        unlink(path.c_str());
        close(fd);
        return -1;
    }
    std::unique_ptr<Listener> l(new Listener());
    l->handle_ = fd;
    l->address_ = path;
    l->file_id_[0] = static_cast<uint64_t>(st.st_dev);
    l->file_id_[1] = static_cast<uint64_t>(st.st_ino);
    *out = std::move(l);
    return 0;
}

Listener::~Listener() {
    if (handle_ < 0) return;
    close(fd_of(handle_));
    // Only our own socket file: never one a later agent may have put in its place.
    struct stat st;
    if (lstat(address_.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == file_id_[0] &&
        static_cast<uint64_t>(st.st_ino) == file_id_[1]) {
        unlink(address_.c_str());
    }
}

Listener::Accept Listener::try_accept(std::unique_ptr<Connection> *out) {
    for (;;) {
        const int cfd = ::accept(fd_of(handle_), nullptr, nullptr);
        if (cfd >= 0) {
            if (!prepare_fd(cfd)) {
                close(cfd);
                continue;
            }
            reported_ = false;
            *out = std::make_unique<Connection>(cfd);
            return Accept::connection;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Accept::none;
        // Out of descriptors or memory: the caller gives the running requests time to finish.
        if (!reported_) {
            WYR_LOG(LOG_ERR, "ipc endpoint: accept failed: %s", std::strerror(errno));
            reported_ = true;
        }
        return Accept::failed;
    }
}

intptr_t Listener::wait_handle() const {
    return handle_;
}

}  // namespace wyr_ipc
