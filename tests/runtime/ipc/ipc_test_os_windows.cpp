/* The raw connections of the IPC tests over named pipes, and the machine id as Windows keeps it. */
#include <windows.h>

#include <string>

#include "ipc_test_raw.h"
#include "ipc_transport.h"
#include "nox_utf16.h"

namespace ipc_test {
namespace {

constexpr DWORD kBoundMs = 20000;  // only reached when something is broken
constexpr DWORD kBufferSize = 64 * 1024;

// A failed conversion gives an empty name, which both open functions turn into a null result.
std::wstring wide_pipe_name(const std::string &root) {
    std::wstring w;
    if (!nox::to_utf16(wyr_ipc::endpoint_address(root), &w)) w.clear();
    return w;
}

// One end of a pipe, either side, opened for overlapped I/O so that reads can time out.
class PipeConn : public RawConn {
  public:
    // The event is manual-reset, as overlapped I/O expects, and each new operation clears it.
    // Reads and writes share it, which works because each method finishes its operation before
    // returning.
    explicit PipeConn(HANDLE h) : h_(h), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~PipeConn() override {
        CloseHandle(h_);
        if (event_ != nullptr) CloseHandle(event_);
    }

    bool send(const std::string &bytes) override {
        size_t done = 0;
        while (done < bytes.size()) {
            OVERLAPPED ov = {};
            ov.hEvent = event_;
            DWORD n = 0;
            if (!WriteFile(h_, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), nullptr, &ov) &&
                GetLastError() != ERROR_IO_PENDING) {
                return false;
            }
            // Waits without a time limit for the write to end; ov lives on this stack frame, so
            // the loop may not move on while the write is pending. A partial write advances done,
            // and the next pass sends the rest.
            if (!GetOverlappedResult(h_, &ov, &n, TRUE)) return false;
            done += n;
        }
        return event_ != nullptr;
    }

    // A named pipe has no way to close one direction, so false tells the caller that the step is
    // not available here.
    bool close_write() override { return false; }

    std::string read_some(size_t cap, int timeout_ms) override {
        std::string out;
        std::string buf(cap, '\0');
        while (out.size() < cap && event_ != nullptr) {
            OVERLAPPED ov = {};
            ov.hEvent = event_;
            DWORD n = 0;
            // Each read goes to the start of buf and asks only for what is still missing: with cap
            // 10 and 4 bytes received, the next asks for 6. The time limit applies to each read,
            // not to the sum.
            if (!ReadFile(h_, &buf[0], static_cast<DWORD>(cap - out.size()), nullptr, &ov)) {
                if (GetLastError() != ERROR_IO_PENDING) break;  // the peer closed
                if (WaitForSingleObject(event_, static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0) {
                    CancelIoEx(h_, &ov);
                    // The read may complete just before the cancel reaches it, and its bytes then
                    // still count. Waiting is needed in either case, because the system may write
                    // to ov and buf until the operation has ended.
                    if (GetOverlappedResult(h_, &ov, &n, TRUE)) out.append(buf.data(), n);
                    break;
                }
            }
            // No wait is needed here: the read either finished at once or has signalled the event.
            // The call only fetches the byte count.
            if (!GetOverlappedResult(h_, &ov, &n, FALSE)) break;
            out.append(buf.data(), n);
        }
        return out;
    }

    bool answer_arrived() override {
        // Peeking leaves the data in the pipe, so a later read_some still gets all of it.
        DWORD available = 0;
        // Fails once the server end is closed.
        return !PeekNamedPipe(h_, nullptr, 0, nullptr, &available, nullptr) || available > 0;
    }

  private:
    HANDLE h_;
    HANDLE event_;
};

HANDLE new_instance(const std::wstring &name) {
    return CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                            kBufferSize, kBufferSize, 0, nullptr);
}

// Keeps one instance waiting at all times, so that a client never finds the name missing between two
// accepts.
class PipeEndpoint : public FakeEndpoint {
  public:
    PipeEndpoint(std::wstring name, HANDLE first)
        : name_(std::move(name)), pending_(first), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~PipeEndpoint() override {
        if (pending_ != INVALID_HANDLE_VALUE) CloseHandle(pending_);
        if (event_ != nullptr) CloseHandle(event_);
    }

    std::unique_ptr<RawConn> accept() override {
        // No instance is left when creating the replacement failed during the previous accept.
        if (pending_ == INVALID_HANDLE_VALUE || event_ == nullptr) return nullptr;
        OVERLAPPED ov = {};
        ov.hEvent = event_;
        DWORD n = 0;
        bool connected = ConnectNamedPipe(pending_, &ov) != FALSE;
        if (!connected) {
            const DWORD err = GetLastError();
            // A client may connect between the creation of the instance and this call.
            // ConnectNamedPipe then reports failure with this code, although the connection is
            // ready for use.
            connected = err == ERROR_PIPE_CONNECTED;
            if (err == ERROR_IO_PENDING) {
                if (WaitForSingleObject(event_, kBoundMs) != WAIT_OBJECT_0) {
                    CancelIoEx(pending_, &ov);
                    (void)GetOverlappedResult(pending_, &ov, &n, TRUE);
                    return nullptr;
                }
                connected = GetOverlappedResult(pending_, &ov, &n, FALSE) != FALSE;
            }
        }
        if (!connected) return nullptr;
        HANDLE h = pending_;
        // The replacement is created before the connected handle is handed out, which keeps the
        // name present. If that fails, this accept still succeeds and the next one returns null.
        pending_ = new_instance(name_);
        return std::make_unique<PipeConn>(h);
    }

  private:
    std::wstring name_;
    HANDLE pending_;
    HANDLE event_;
};

}  // namespace

std::unique_ptr<RawConn> open_raw(const std::string &root) {
    const std::wstring name = wide_pipe_name(root);
    if (name.empty()) return nullptr;
    // WaitNamedPipeW does not reserve the instance it reports, so another client can take it first
    // and the open must be tried again. Ten waits of at most 2000 ms keep the total near kBoundMs;
    // an error other than busy ends the attempt at once.
    for (int attempt = 0; attempt < 10; ++attempt) {
        HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
        if (h != INVALID_HANDLE_VALUE) return std::make_unique<PipeConn>(h);
        if (GetLastError() != ERROR_PIPE_BUSY) return nullptr;
        (void)WaitNamedPipeW(name.c_str(), kBoundMs / 10);
    }
    return nullptr;
}

std::unique_ptr<FakeEndpoint> open_fake_endpoint(const std::string &root) {
    const std::wstring name = wide_pipe_name(root);
    if (name.empty()) return nullptr;
    HANDLE first = new_instance(name);
    if (first == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<PipeEndpoint>(name, first);
}

std::string os_machine_identity() {
    wchar_t value[128] = {};
    // The size is in bytes, 256 for 128 characters of two bytes each. RegGetValueW rejects values
    // that are not strings and makes sure of the terminator, so the result can be converted as a
    // plain string.
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid", RRF_RT_REG_SZ,
                     nullptr, value, &size) != ERROR_SUCCESS) {
        return std::string();
    }
    std::string id;
    if (!nox::to_utf8(value, &id)) id.clear();
    return id;
}

}  // namespace ipc_test
