/* The IPC transport on Windows: a local named pipe whose name derives from the agent root, guarded by a
 * protected DACL that admits only this user and SYSTEM (pipe_security_windows.cpp). Every handle is
 * overlapped, so each wait is bounded by a deadline and watches the stop event, and the listener never
 * waits. ROOT\var\run\agent.pipe names the pipe for people. */
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "ipc_transport.h"
#include "nox_dirs.h"
#include "nox_utf16.h"
#include "pipe_name_windows.h"
#include "pipe_security_windows.h"
#include "wyrbase.h"

namespace wyr_ipc {
namespace {

using namespace win;

constexpr DWORD kPipeBufferSize = 64 * 1024;
// How often a client that waits for a free instance looks whether the agent is stopping.
constexpr DWORD kBusySliceMs = 100;
// How long a client keeps trying while a running agent (its endpoint file is there) has no pipe instance,
// and in what steps.
constexpr DWORD kBetweenInstancesMs = 250;
constexpr DWORD kBetweenInstancesSliceMs = 5;
constexpr DWORD kMaxChunk = 1u << 30;  // bytes per read or write call

HANDLE as_handle(intptr_t h) {
    return reinterpret_cast<HANDLE>(h);
}

intptr_t as_int(HANDLE h) {
    return reinterpret_cast<intptr_t>(h);
}

bool valid_handle(intptr_t h) {
    return h != 0 && h != as_int(INVALID_HANDLE_VALUE);
}

struct HandleCloser {
    void operator()(void *h) const {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// WaitForMultipleObjects timeout for a deadline: INFINITE for none, 0 once it has passed.
DWORD wait_timeout(int64_t deadline) {
    if (deadline == kNoDeadline) return INFINITE;
    const int64_t left = deadline - monotonic_ms();
    if (left <= 0) return 0;
    return left >= static_cast<int64_t>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(left);
}

Io io_error(DWORD err) {
    switch (err) {
        case ERROR_BROKEN_PIPE:         // the other end is closed
        case ERROR_PIPE_NOT_CONNECTED:  // the server end was disconnected
        case ERROR_NO_DATA:             // writing to a pipe that is being closed
            return Io::closed;
        default:
            return Io::failed;
    }
}

// Waits for the overlapped operation `ov` on h, within the deadline and until stop is raised. On timeout
// and stop the operation is cancelled and its end awaited, so the caller's buffer and OVERLAPPED are free
// again whatever this returns.
Io finish(HANDLE h, OVERLAPPED *ov, DWORD *moved, int64_t deadline, const StopSignal *stop) {
    HANDLE waits[2];
    DWORD count = 0;
    if (stop != nullptr) waits[count++] = as_handle(stop->wait_handle());
    waits[count++] = ov->hEvent;  // last: a raised stop wins over a completion, as on POSIX
    Io result = Io::failed;
    for (;;) {
        const DWORD timeout = wait_timeout(deadline);
        const DWORD r = WaitForMultipleObjects(count, waits, FALSE, timeout);
        if (r == WAIT_OBJECT_0 + count - 1) {
            if (GetOverlappedResult(h, ov, moved, FALSE)) return Io::ok;
            return io_error(GetLastError());
        }
        if (stop != nullptr && r == WAIT_OBJECT_0) {
            result = Io::stopped;
            break;
        }
        if (r == WAIT_TIMEOUT) {
            if (timeout != 0) continue;  // woke at the deadline: the next round waits once more with 0
            result = Io::timeout;
            break;
        }
        result = Io::failed;
        break;
    }
    CancelIoEx(h, ov);
    DWORD ignored = 0;
    (void)GetOverlappedResult(h, ov, &ignored, TRUE);
    return result;
}

enum class Op { read, write };

// Moves n bytes through one overlapped read or write after another.
Io transfer(intptr_t handle, Op op, char *p, size_t n, int64_t deadline, const StopSignal *stop) {
    HANDLE h = as_handle(handle);
    UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return Io::failed;
    size_t done = 0;
    while (done < n) {
        OVERLAPPED ov;
        std::memset(&ov, 0, sizeof ov);
        ov.hEvent = event.get();
        const DWORD want = static_cast<DWORD>(std::min<size_t>(n - done, kMaxChunk));
        const BOOL started = op == Op::read ? ReadFile(h, p + done, want, nullptr, &ov)
                                            : WriteFile(h, p + done, want, nullptr, &ov);
        DWORD moved = 0;
        if (started) {
            if (!GetOverlappedResult(h, &ov, &moved, FALSE)) return io_error(GetLastError());
        } else {
            const DWORD err = GetLastError();
            if (err != ERROR_IO_PENDING) return io_error(err);
            const Io w = finish(h, &ov, &moved, deadline, stop);
            if (w != Io::ok) return w;
        }
        // A byte pipe completes a read of 0 bytes only for the peer's empty write: nothing to count.
        done += moved;
    }
    return Io::ok;
}

std::string with_separator_trimmed(const std::string &root) {
    std::string r = root;
    while (!r.empty() && (r.back() == '\\' || r.back() == '/')) r.pop_back();
    return r;
}

std::string run_dir_of(const std::string &root) {
    return with_separator_trimmed(root) + "\\var\\run";
}

bool file_identity(HANDLE h, uint64_t id[2]) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return false;
    id[0] = info.dwVolumeSerialNumber;
    id[1] = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

// Writes the pipe's name into the endpoint file and notes the file's identity.
bool write_endpoint_file(const std::wstring &path, const std::string &name, uint64_t id[2]) {
    UniqueHandle h(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) return false;
    const std::string line = name + "\r\n";
    DWORD written = 0;
    return WriteFile(h.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
           written == line.size() && file_identity(h.get(), id);
}

// Deletes the endpoint file only if it is still the one written at start.
void remove_endpoint_file(const std::wstring &path, const uint64_t id[2]) {
    UniqueHandle h(CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) return;
    uint64_t now[2];
    if (!file_identity(h.get(), now) || now[0] != id[0] || now[1] != id[1]) return;
    FILE_DISPOSITION_INFO gone = {TRUE};
    if (!SetFileInformationByHandle(h.get(), FileDispositionInfo, &gone, sizeof gone)) {
        WYR_LOG(LOG_ERR, "ipc endpoint: cannot remove the endpoint file (error %u)",
                static_cast<unsigned>(GetLastError()));
    }
}

bool endpoint_file_gone(const std::wstring &path) {
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
    const DWORD err = GetLastError();
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

// One short pause while an agent that runs has no instance of its pipe for a moment; false once the
// grace (or the caller's deadline) is used up.
bool between_instances(DWORD *grace_left, int64_t deadline) {
    const DWORD slice = std::min<DWORD>(kBetweenInstancesSliceMs, wait_timeout(deadline));
    if (*grace_left == 0 || slice == 0) return false;
    const DWORD pause = std::min(slice, *grace_left);
    Sleep(pause);
    *grace_left -= pause;
    return true;
}

// Whether any instance of the pipe exists, without connecting to it.
bool pipe_exists(const std::wstring &pipe) {
    return WaitNamedPipeW(pipe.c_str(), 1) || GetLastError() == ERROR_SEM_TIMEOUT;
}

}  // namespace

struct Listener::OsState {
    std::wstring pipe;  // the pipe's name
    std::wstring file;  // ROOT\var\run\agent.pipe
    PSECURITY_DESCRIPTOR sd = nullptr;
    SECURITY_ATTRIBUTES sa = {sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    // The waiting instance: its ConnectNamedPipe is in flight (`connecting`) or has found its client
    // already (`ready`); either way connect_event is set once a client is there, and also when the listener
    // needs its next try_accept to make a new instance (`armed` false).
    HANDLE connect_event = nullptr;
    OVERLAPPED connect_ov = {};
    bool connecting = false;
    bool ready = false;
    bool armed = false;
    DWORD arm_error = ERROR_SUCCESS;

    // Starts waiting for a client on instance h. False with arm_error when the instance is of no use.
    bool arm(HANDLE h) {
        std::memset(&connect_ov, 0, sizeof connect_ov);
        connect_ov.hEvent = connect_event;
        ResetEvent(connect_event);
        armed = true;
        if (ConnectNamedPipe(h, &connect_ov)) {
            ready = true;
        } else {
            arm_error = GetLastError();
            if (arm_error == ERROR_IO_PENDING) {
                connecting = true;
                return true;
            }
            if (arm_error != ERROR_PIPE_CONNECTED) {  // the client came before the call: ready
                armed = false;
                return false;
            }
            ready = true;
        }
        SetEvent(connect_event);
        return true;
    }

    ~OsState() {
        if (connect_event != nullptr) CloseHandle(connect_event);
        if (sd != nullptr) LocalFree(sd);
    }

    // A new waiting instance in place of one of no use, made before that one is closed, so that the pipe
    // never has no instance at all. The new instance's handle, or -1 when none could be made (the next
    // try_accept tries again).
    intptr_t replace_instance(HANDLE stale) {
        HANDLE next = new_instance(false);
        CloseHandle(stale);
        armed = false;
        return next == INVALID_HANDLE_VALUE ? -1 : as_int(next);
    }

    HANDLE new_instance(bool first) const {
        const DWORD open_mode =
            PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
        const DWORD pipe_mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
        SECURITY_ATTRIBUTES attrs = sa;
        return CreateNamedPipeW(pipe.c_str(), open_mode, pipe_mode, PIPE_UNLIMITED_INSTANCES, kPipeBufferSize,
                                kPipeBufferSize, 0, &attrs);
    }
};

StopSignal::StopSignal() : handles_{0, 0} {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) return;
    handles_[0] = as_int(event);
    valid_ = true;
}

StopSignal::~StopSignal() {
    if (valid_) CloseHandle(as_handle(handles_[0]));
}

void StopSignal::raise() {
    if (valid_) SetEvent(as_handle(handles_[0]));
}

WakeSignal::WakeSignal() : handles_{0, 0} {
    // Auto-reset: the wait that it ends clears it.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr) return;
    handles_[0] = as_int(event);
    valid_ = true;
}

WakeSignal::~WakeSignal() {
    if (valid_) CloseHandle(as_handle(handles_[0]));
}

void WakeSignal::raise() {
    if (valid_) SetEvent(as_handle(handles_[0]));
}

void WakeSignal::clear() {
    if (valid_) ResetEvent(as_handle(handles_[0]));
}

Connection::~Connection() {
    // Closing (not disconnecting) the server end leaves what was written for the client to read.
    if (valid_handle(handle_)) CloseHandle(as_handle(handle_));
}

Io Connection::read_exact(void *buf, size_t n, int64_t deadline, const StopSignal *stop) {
    return transfer(handle_, Op::read, static_cast<char *>(buf), n, deadline, stop);
}

Io Connection::write_all(const void *buf, size_t n, int64_t deadline, const StopSignal *stop) {
    return transfer(handle_, Op::write, const_cast<char *>(static_cast<const char *>(buf)), n, deadline,
                    stop);
}

bool Connection::peer_allowed(std::string *refusal) const {
    return pipe_client_allowed(as_handle(handle_), refusal);
}

std::string endpoint_address(const std::string &root) {
    return pipe_name(root);
}

std::string endpoint_file(const std::string &root) {
    return run_dir_of(root) + "\\agent.pipe";
}

Connect connect_endpoint(const std::string &root, int64_t deadline, std::unique_ptr<Connection> *out) {
    std::wstring pipe;
    std::wstring file;
    if (!nox::to_utf16(endpoint_address(root), &pipe) || pipe.empty() ||
        !nox::to_utf16(endpoint_file(root), &file)) {
        return Connect::bad_address;
    }
    DWORD grace_left = kBetweenInstancesMs;
    for (;;) {
        // Identification level only: the server may learn who calls, never act as the caller.
        HANDLE h =
            CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            if (!pipe_server_allowed(h)) {
                CloseHandle(h);
                return Connect::no_access;
            }
            out->reset(new (std::nothrow) Connection(as_int(h)));
            if (!*out) {
                CloseHandle(h);
                return Connect::failed;
            }
            return Connect::ok;
        }
        switch (GetLastError()) {
            case ERROR_FILE_NOT_FOUND:
            case ERROR_PATH_NOT_FOUND:
                // No instance at this moment. A live agent replaces an instance whose client came and went
                // at once, so give it a moment while its endpoint file says it runs; a crashed agent's file
                // costs at most that moment.
                if (endpoint_file_gone(file) || !between_instances(&grace_left, deadline))
                    return Connect::no_agent;
                continue;
            case ERROR_ACCESS_DENIED:
                return Connect::no_access;
            case ERROR_BAD_PATHNAME:
            case ERROR_INVALID_NAME:
            case ERROR_FILENAME_EXCED_RANGE:
                return Connect::bad_address;
            case ERROR_PIPE_BUSY:
                break;
            default:
                return Connect::failed;
        }
        // Every instance serves a client. A listening agent offers a new one at once; a stopping agent
        // offers none while it finishes its last requests, and it has removed its file already.
        if (endpoint_file_gone(file)) return Connect::no_agent;
        const DWORD left = wait_timeout(deadline);
        if (left == 0) return Connect::timeout;
        // Never 0 here: for WaitNamedPipeW that means the server's default wait.
        if (!WaitNamedPipeW(pipe.c_str(), std::min(left, kBusySliceMs))) {
            const DWORD err = GetLastError();
            if (err == ERROR_FILE_NOT_FOUND && !between_instances(&grace_left, deadline))
                return Connect::no_agent;
            if (err != ERROR_SEM_TIMEOUT) Sleep(10);  // no busy loop on an unexpected error
        }
    }
}

int Listener::open(const std::string &root, std::unique_ptr<Listener> *out) {
    const std::string name = pipe_name(root);
    if (name.empty()) {
        WYR_LOG(LOG_ERR, "ipc endpoint: the agent root %s cannot name a pipe", root.c_str());
        return -1;
    }
    const std::vector<unsigned char> own_sid = own_user_sid();
    if (own_sid.empty()) {
        WYR_LOG(LOG_ERR, "ipc endpoint: cannot read this process's user (error %u)",
                static_cast<unsigned>(GetLastError()));
        return -1;
    }
    PSID own = const_cast<unsigned char *>(own_sid.data());
    const std::string file = endpoint_file(root);
    std::unique_ptr<Listener> l(new (std::nothrow) Listener());
    std::unique_ptr<OsState> os(new (std::nothrow) OsState());
    if (!l || !os || !nox::to_utf16(name, &os->pipe) || !nox::to_utf16(file, &os->file)) {
        WYR_LOG(LOG_ERR, "ipc endpoint: cannot prepare the pipe %s", name.c_str());
        return -1;
    }
    // Walked (and made) from the agent root without following links first: a folder on the way that is a
    // link or junction is refused, and the line says what it is.
    nox::DirHandle d = nox::kNoDir;
    std::string why;
    if (!nox::open_dir_below_root(root, run_dir_of(root), true, 0, &d, &why)) {
        WYR_LOG(LOG_ERR, "ipc endpoint: folder refused: %s", why.c_str());
        return -1;
    }
    nox::close_dir(d);
    if (make_private_dir(run_dir_of(root), own) != 0) return -1;

    os->sd = pipe_security(own);
    os->sa.lpSecurityDescriptor = os->sd;
    os->connect_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (os->sd == nullptr || os->connect_event == nullptr) {
        WYR_LOG(LOG_ERR, "ipc endpoint: cannot build the pipe's security (error %u)",
                static_cast<unsigned>(GetLastError()));
        return -1;
    }
    // The first instance must be the pipe's first: otherwise someone else holds the name. The flag settles
    // a race of two starts; the look beforehand also works where the flag is not enforced (Wine).
    if (pipe_exists(os->pipe)) {
        WYR_LOG(LOG_ERR, "ipc endpoint: another agent or program holds the pipe %s", name.c_str());
        return -3;
    }
    HANDLE first = os->new_instance(true);
    if (first == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        if (err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY) {
            WYR_LOG(LOG_ERR, "ipc endpoint: another agent or program holds the pipe %s", name.c_str());
            return -3;
        }
        WYR_LOG(LOG_ERR, "ipc endpoint: cannot create the pipe %s (error %u)", name.c_str(),
                static_cast<unsigned>(err));
        return -1;
    }
    l->handle_ = as_int(first);
    l->address_ = name;
    if (!write_endpoint_file(os->file, name, l->file_id_)) {
        WYR_LOG(LOG_ERR, "ipc endpoint: cannot write %s (error %u)", file.c_str(),
                static_cast<unsigned>(GetLastError()));
        CloseHandle(first);
        l->handle_ = -1;
        return -1;
    }
    l->os_ = os.release();
    *out = std::move(l);
    return 0;
}

Listener::~Listener() {
    // The waiting instance first: once the file is gone no client may find a listening instance.
    if (valid_handle(handle_)) {
        if (os_ != nullptr && os_->connecting) {
            // The kernel writes the OVERLAPPED until the operation has ended: let it end first.
            CancelIoEx(as_handle(handle_), &os_->connect_ov);
            DWORD ignored = 0;
            (void)GetOverlappedResult(as_handle(handle_), &os_->connect_ov, &ignored, TRUE);
        }
        CloseHandle(as_handle(handle_));
    }
    if (os_ == nullptr) return;
    remove_endpoint_file(os_->file, file_id_);
    delete os_;
}

Listener::Accept Listener::try_accept(std::unique_ptr<Connection> *out) {
    for (;;) {
        if (!valid_handle(handle_)) {
            HANDLE next = os_->new_instance(false);
            if (next == INVALID_HANDLE_VALUE) {
                if (!reported_) {
                    WYR_LOG(LOG_ERR, "ipc endpoint: cannot create a pipe instance (error %u)",
                            static_cast<unsigned>(GetLastError()));
                    reported_ = true;
                }
                return Accept::failed;
            }
            handle_ = as_int(next);
            os_->armed = false;
        }
        HANDLE h = as_handle(handle_);
        if (!os_->armed && !os_->arm(h)) {
            // A client that came and went before it was seen leaves an instance of no use: make another,
            // before this one goes, so that the pipe never has no instance at all.
            handle_ = -1;
            if (os_->arm_error == ERROR_NO_DATA) {
                handle_ = os_->replace_instance(h);
                continue;
            }
            CloseHandle(h);
            if (!reported_) {
                WYR_LOG(LOG_ERR, "ipc endpoint: waiting for a client failed (error %u)",
                        static_cast<unsigned>(os_->arm_error));
                reported_ = true;
            }
            return Accept::failed;
        }
        bool connected = os_->ready;
        DWORD err = ERROR_SUCCESS;
        if (os_->connecting) {
            DWORD ignored = 0;
            if (GetOverlappedResult(h, &os_->connect_ov, &ignored, FALSE)) {
                connected = true;
            } else {
                err = GetLastError();
                if (err == ERROR_IO_INCOMPLETE) return Accept::none;
            }
        }
        // The instance leaves the listener either way.
        os_->connecting = false;
        os_->ready = false;
        os_->armed = false;
        ResetEvent(os_->connect_event);
        handle_ = -1;
        if (!connected) {
            if (err == ERROR_NO_DATA) {
                handle_ = os_->replace_instance(h);
                continue;
            }
            CloseHandle(h);
            if (!reported_) {
                WYR_LOG(LOG_ERR, "ipc endpoint: waiting for a client failed (error %u)",
                        static_cast<unsigned>(err));
                reported_ = true;
            }
            return Accept::failed;
        }
        reported_ = false;
        // A fresh instance waits at once, so that the next client finds one while this one is served; when
        // it cannot be had now, the event brings the caller back to try again.
        HANDLE next = os_->new_instance(false);
        if (next != INVALID_HANDLE_VALUE) {
            handle_ = as_int(next);
            if (!os_->arm(next)) SetEvent(os_->connect_event);
        } else {
            SetEvent(os_->connect_event);
        }
        out->reset(new (std::nothrow) Connection(as_int(h)));
        if (!*out) {
            CloseHandle(h);
            return Accept::failed;
        }
        return Accept::connection;
    }
}

intptr_t Listener::wait_handle() const {
    return as_int(os_->connect_event);
}

}  // namespace wyr_ipc
