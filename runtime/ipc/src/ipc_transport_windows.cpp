/* The IPC transport on Windows: a local named pipe whose name derives from the agent root, guarded by a
 * protected DACL that admits only this user and SYSTEM. Every handle is overlapped, so each wait is bounded
 * by a deadline and watches the stop event. ROOT\var\run\agent.pipe names the pipe for people. */
#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "ipc_log.h"
#include "ipc_transport.h"
#include "ipc_transport_windows.h"

namespace wyr_ipc {

// ---- names, users and text ------------------------------------------------------------------------------

namespace win {
namespace {

constexpr wchar_t kPipePrefix[] = L"\\\\.\\pipe\\nox-agent-";

bool starts_with(const std::wstring &s, const wchar_t *prefix) {
    return s.compare(0, std::wcslen(prefix), prefix) == 0;
}

std::vector<unsigned char> token_user_sid(HANDLE token) {
    DWORD need = 0;
    if (GetTokenInformation(token, TokenUser, nullptr, 0, &need) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER || need < sizeof(TOKEN_USER)) {
        return {};
    }
    // operator new's alignment covers TOKEN_USER and the SID behind it.
    std::vector<unsigned char> info(need);
    if (!GetTokenInformation(token, TokenUser, info.data(), need, &need)) return {};
    PSID sid = reinterpret_cast<TOKEN_USER *>(info.data())->User.Sid;
    if (sid == nullptr || !IsValidSid(sid)) return {};
    std::vector<unsigned char> copy(GetLengthSid(sid));
    if (!CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid)) return {};
    return copy;
}

std::vector<unsigned char> user_sid_of_process(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
    std::vector<unsigned char> sid = token_user_sid(token);
    const DWORD err = GetLastError();
    CloseHandle(token);
    SetLastError(err);
    return sid;
}

}  // namespace

uint64_t fnv1a64(const std::string &bytes) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

bool to_wide(const std::string &s, std::wstring *out) {
    out->clear();
    if (s.empty()) return true;
    if (s.size() > static_cast<size_t>(INT_MAX)) return false;
    const int n =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) return false;
    out->resize(static_cast<size_t>(n));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                               &(*out)[0], n) == n;
}

std::string to_utf8(const std::wstring &s) {
    if (s.empty() || s.size() > static_cast<size_t>(INT_MAX)) return std::string();
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &out[0], n, nullptr, nullptr) !=
        n) {
        return std::string();
    }
    return out;
}

std::string normalized_root(const std::string &root) {
    std::wstring w;
    if (root.empty() || !to_wide(root, &w) || w.find(L'\0') != std::wstring::npos) return std::string();
    std::replace(w.begin(), w.end(), L'/', L'\\');
    // The long-path spellings name the same folder as the plain ones.
    if (starts_with(w, L"\\\\?\\UNC\\")) {
        w = L"\\\\" + w.substr(8);
    } else if (starts_with(w, L"\\\\?\\")) {
        w = w.substr(4);
    }
    DWORD need = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (need == 0) return std::string();
    std::wstring full(need, L'\0');
    const DWORD got = GetFullPathNameW(w.c_str(), need, &full[0], nullptr);
    if (got == 0 || got >= need) return std::string();
    full.resize(got);
    while (full.size() > 1 && full.back() == L'\\' && !(full.size() == 3 && full[1] == L':')) full.pop_back();
    const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, full.c_str(),
                                static_cast<int>(full.size()), nullptr, 0, nullptr, nullptr, 0);
    if (n <= 0) return std::string();
    std::wstring lower(static_cast<size_t>(n), L'\0');
    if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, full.c_str(), static_cast<int>(full.size()),
                      &lower[0], n, nullptr, nullptr, 0) != n) {
        return std::string();
    }
    return to_utf8(lower);
}

std::string pipe_name(const std::string &root) {
    const std::string norm = normalized_root(root);
    if (norm.empty()) return std::string();
    static const char kHex[] = "0123456789abcdef";
    const uint64_t h = fnv1a64(norm);
    std::string hex(16, '0');
    for (int i = 0; i < 16; ++i) hex[static_cast<size_t>(i)] = kHex[(h >> (60 - 4 * i)) & 0xf];
    return to_utf8(kPipePrefix) + hex;
}

std::string sid_text(PSID sid) {
    wchar_t *text = nullptr;
    if (sid == nullptr || !IsValidSid(sid) || !ConvertSidToStringSidW(sid, &text)) return "(unknown)";
    std::string s = to_utf8(text);
    LocalFree(text);
    return s;
}

bool peer_sid_allowed(PSID peer, PSID own, std::string *refusal) {
    if (peer != nullptr && IsValidSid(peer)) {
        if (own != nullptr && IsValidSid(own) && EqualSid(peer, own)) return true;
        if (IsWellKnownSid(peer, WinLocalSystemSid)) return true;
    }
    *refusal = "refused: peer user " + sid_text(peer) + " is not allowed";
    return false;
}

std::vector<unsigned char> process_user_sid(DWORD pid) {
    if (pid == GetCurrentProcessId()) return own_user_sid();
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return {};
    std::vector<unsigned char> sid = user_sid_of_process(process);
    const DWORD err = GetLastError();
    CloseHandle(process);
    SetLastError(err);
    return sid;
}

std::vector<unsigned char> own_user_sid() {
    return user_sid_of_process(GetCurrentProcess());
}

}  // namespace win

// ---- the transport -------------------------------------------------------------------------------------

namespace {

using namespace win;

constexpr DWORD kPipeBufferSize = 64 * 1024;
// How often a client that waits for a free instance looks whether the agent is stopping.
constexpr DWORD kBusySliceMs = 100;
// The pause before the listener retries a pipe instance it could not make.
constexpr DWORD kRetryMs = 100;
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

// A security descriptor from SDDL; released with LocalFree.
PSECURITY_DESCRIPTOR security_from(const std::string &sddl) {
    std::wstring w;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!to_wide(sddl, &w) ||
        !ConvertStringSecurityDescriptorToSecurityDescriptorW(w.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
        return nullptr;
    }
    return sd;
}

// Access for SYSTEM and, unless the agent runs as SYSTEM itself, for this user; nothing inherited.
std::string private_sddl(PSID own, const char *flags, const char *rights) {
    std::string sddl = std::string("D:P(A;") + flags + ";" + rights + ";;;SY)";
    if (!IsWellKnownSid(own, WinLocalSystemSid))
        sddl += std::string("(A;") + flags + ";" + rights + ";;;" + sid_text(own) + ")";
    return sddl;
}

// Creates ROOT\var\run and leaves it open to this user and SYSTEM only, like the POSIX folder's 0700. The
// folder is checked and restricted through one handle, so a junction put in its place is not followed.
int make_private_dir(const std::string &dir, PSID own) {
    std::wstring w;
    if (!to_wide(dir, &w)) {
        IPC_LOG(LOG_ERR, "ipc endpoint: folder %s is not valid UTF-8", dir.c_str());
        return -1;
    }
    // The parents as on POSIX (mkdir -p); a parent that cannot be made shows in the last step.
    for (size_t pos = 1; pos < w.size(); ++pos) {
        if (w[pos] != L'\\' || w[pos - 1] == L'\\' || w[pos - 1] == L':') continue;
        (void)CreateDirectoryW(w.substr(0, pos).c_str(), nullptr);
    }
    std::unique_ptr<void, decltype(&LocalFree)> sd(security_from(private_sddl(own, "OICI", "FA")),
                                                   &LocalFree);
    if (!sd) {
        IPC_LOG(LOG_ERR, "ipc endpoint: cannot build the folder's security (error %u)",
                static_cast<unsigned>(GetLastError()));
        return -1;
    }
    SECURITY_ATTRIBUTES sa = {sizeof sa, sd.get(), FALSE};
    if (!CreateDirectoryW(w.c_str(), &sa) && GetLastError() != ERROR_ALREADY_EXISTS) {
        IPC_LOG(LOG_ERR, "ipc endpoint: cannot create folder %s (error %u)", dir.c_str(),
                static_cast<unsigned>(GetLastError()));
        return -1;
    }
    UniqueHandle h(CreateFileW(w.c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    if (h.get() == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        IPC_LOG(LOG_ERR, "ipc endpoint: %s is not a folder", dir.c_str());
        return -1;
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    DWORD err = ERROR_INVALID_SECURITY_DESCR;
    if (GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted) && present) {
        err = SetSecurityInfo(h.get(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, dacl, nullptr);
    }
    if (err != ERROR_SUCCESS) {
        IPC_LOG(LOG_ERR, "ipc endpoint: cannot restrict folder %s to this user (error %u)", dir.c_str(),
                static_cast<unsigned>(err));
        return -1;
    }
    return 0;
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
        IPC_LOG(LOG_ERR, "ipc endpoint: cannot remove the endpoint file (error %u)",
                static_cast<unsigned>(GetLastError()));
    }
}

bool endpoint_file_gone(const std::wstring &path) {
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
    const DWORD err = GetLastError();
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

// Whether any instance of the pipe exists, without connecting to it.
bool pipe_exists(const std::wstring &pipe) {
    return WaitNamedPipeW(pipe.c_str(), 1) || GetLastError() == ERROR_SEM_TIMEOUT;
}

// Whether the process at the server end of a client's pipe runs as this user or as SYSTEM: anyone may
// create a pipe of a free name, so a pipe found under the agent's name proves nothing by itself.
bool server_allowed(HANDLE pipe) {
    ULONG pid = 0;
    if (!GetNamedPipeServerProcessId(pipe, &pid)) return false;
    const std::vector<unsigned char> own = own_user_sid();
    std::vector<unsigned char> server = process_user_sid(pid);
    if (own.empty() || server.empty()) return false;
    std::string refusal;
    return peer_sid_allowed(server.data(), const_cast<unsigned char *>(own.data()), &refusal);
}

}  // namespace

struct Listener::OsState {
    std::wstring pipe;  // the pipe's name
    std::wstring file;  // ROOT\var\run\agent.pipe
    PSECURITY_DESCRIPTOR sd = nullptr;
    SECURITY_ATTRIBUTES sa = {sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    HANDLE connect_event = nullptr;
    bool reported = false;  // one log line per run of failures, not one per retry

    ~OsState() {
        if (connect_event != nullptr) CloseHandle(connect_event);
        if (sd != nullptr) LocalFree(sd);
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
    ULONG pid = 0;
    std::vector<unsigned char> peer;
    if (GetNamedPipeClientProcessId(as_handle(handle_), &pid)) peer = process_user_sid(pid);
    const std::vector<unsigned char> own = own_user_sid();
    if (peer.empty() || own.empty()) {
        *refusal = "refused: the peer's credentials are not available";
        return false;
    }
    return peer_sid_allowed(peer.data(), const_cast<unsigned char *>(own.data()), refusal);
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
    if (!to_wide(endpoint_address(root), &pipe) || pipe.empty() || !to_wide(endpoint_file(root), &file)) {
        return Connect::bad_address;
    }
    for (;;) {
        // Identification level only: the server may learn who calls, never act as the caller.
        HANDLE h =
            CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            if (!server_allowed(h)) {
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
                return Connect::no_agent;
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
            if (err == ERROR_FILE_NOT_FOUND) return Connect::no_agent;
            if (err != ERROR_SEM_TIMEOUT) Sleep(10);  // no busy loop on an unexpected error
        }
    }
}

int Listener::open(const std::string &root, std::unique_ptr<Listener> *out) {
    const std::string name = pipe_name(root);
    if (name.empty()) {
        IPC_LOG(LOG_ERR, "ipc endpoint: the agent root %s cannot name a pipe", root.c_str());
        return -1;
    }
    const std::vector<unsigned char> own_sid = own_user_sid();
    if (own_sid.empty()) {
        IPC_LOG(LOG_ERR, "ipc endpoint: cannot read this process's user (error %u)",
                static_cast<unsigned>(GetLastError()));
        return -1;
    }
    PSID own = const_cast<unsigned char *>(own_sid.data());
    const std::string file = endpoint_file(root);
    std::unique_ptr<Listener> l(new (std::nothrow) Listener());
    std::unique_ptr<OsState> os(new (std::nothrow) OsState());
    if (!l || !os || !to_wide(name, &os->pipe) || !to_wide(file, &os->file)) {
        IPC_LOG(LOG_ERR, "ipc endpoint: cannot prepare the pipe %s", name.c_str());
        return -1;
    }
    if (make_private_dir(run_dir_of(root), own) != 0) return -1;

    os->sd = security_from(private_sddl(own, "", "GA"));
    os->sa.lpSecurityDescriptor = os->sd;
    os->connect_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (os->sd == nullptr || os->connect_event == nullptr) {
        IPC_LOG(LOG_ERR, "ipc endpoint: cannot build the pipe's security (error %u)",
                static_cast<unsigned>(GetLastError()));
        return -1;
    }
    // The first instance must be the pipe's first: otherwise someone else holds the name. The flag settles
    // a race of two starts; the look beforehand also works where the flag is not enforced (Wine).
    if (pipe_exists(os->pipe)) {
        IPC_LOG(LOG_ERR, "ipc endpoint: another agent or program holds the pipe %s", name.c_str());
        return -3;
    }
    HANDLE first = os->new_instance(true);
    if (first == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        if (err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY) {
            IPC_LOG(LOG_ERR, "ipc endpoint: another agent or program holds the pipe %s", name.c_str());
            return -3;
        }
        IPC_LOG(LOG_ERR, "ipc endpoint: cannot create the pipe %s (error %u)", name.c_str(),
                static_cast<unsigned>(err));
        return -1;
    }
    l->handle_ = as_int(first);
    l->address_ = name;
    if (!write_endpoint_file(os->file, name, l->file_id_)) {
        IPC_LOG(LOG_ERR, "ipc endpoint: cannot write %s (error %u)", file.c_str(),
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
    if (valid_handle(handle_)) CloseHandle(as_handle(handle_));
    if (os_ == nullptr) return;
    remove_endpoint_file(os_->file, file_id_);
    delete os_;
}

Listener::Accept Listener::accept(const StopSignal &stop, std::unique_ptr<Connection> *out) {
    for (;;) {
        if (!valid_handle(handle_)) {
            HANDLE next = os_->new_instance(false);
            if (next == INVALID_HANDLE_VALUE) {
                if (!os_->reported) {
                    IPC_LOG(LOG_ERR, "ipc endpoint: cannot create a pipe instance (error %u)",
                            static_cast<unsigned>(GetLastError()));
                    os_->reported = true;
                }
                if (WaitForSingleObject(as_handle(stop.wait_handle()), kRetryMs) != WAIT_TIMEOUT)
                    return Accept::stopped;
                continue;
            }
            handle_ = as_int(next);
        }
        HANDLE h = as_handle(handle_);
        OVERLAPPED ov;
        std::memset(&ov, 0, sizeof ov);
        ov.hEvent = os_->connect_event;
        ResetEvent(ov.hEvent);
        bool connected = false;
        DWORD err = ERROR_SUCCESS;
        if (ConnectNamedPipe(h, &ov)) {
            connected = true;
        } else {
            err = GetLastError();
            if (err == ERROR_PIPE_CONNECTED) {
                connected = true;  // the client came before the call
            } else if (err == ERROR_IO_PENDING) {
                DWORD ignored = 0;
                const Io w = finish(h, &ov, &ignored, kNoDeadline, &stop);
                if (w == Io::stopped) return Accept::stopped;
                connected = w == Io::ok;
                if (!connected) err = GetLastError();
            }
        }
        // The instance leaves the listener either way; a fresh one takes its place at once, so that clients
        // keep finding an instance to connect to.
        handle_ = -1;
        HANDLE next = os_->new_instance(false);
        if (next != INVALID_HANDLE_VALUE) handle_ = as_int(next);
        if (!connected) {
            CloseHandle(h);
            if (err == ERROR_NO_DATA) continue;  // the client came and went before it was seen
            if (!os_->reported) {
                IPC_LOG(LOG_ERR, "ipc endpoint: waiting for a client failed (error %u)",
                        static_cast<unsigned>(err));
                os_->reported = true;
            }
            if (WaitForSingleObject(as_handle(stop.wait_handle()), kRetryMs) != WAIT_TIMEOUT)
                return Accept::stopped;
            continue;
        }
        os_->reported = false;
        out->reset(new (std::nothrow) Connection(as_int(h)));
        if (!*out) {
            CloseHandle(h);
            continue;
        }
        return Accept::connection;
    }
}

}  // namespace wyr_ipc
