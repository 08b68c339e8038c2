// The transport on Windows: one WinHTTP session and connection per transport, so that WinHTTP keeps the
// connection alive between batches; a request handle per batch, whose answer is read to its end so the
// connection can be used again. Redirects are not followed; https checks the server's certificate and
// name against the system's trusted roots (WinHTTP's default, never turned off).

#include <windows.h>
#include <winhttp.h>

#include <mutex>

#include "nox_utf16.h"
#include "transport.h"

namespace upload {
namespace {

// The request in flight, so that abort_transfers can close it from the stopping thread; closing a handle
// makes WinHTTP's blocking call on it return at once.
std::mutex g_current_mu;
HINTERNET g_current = nullptr;  // guarded by g_current_mu
bool g_current_closed = false;  // closed by abort_transfers; the request's owner must not close it again

class Internet {
  public:
    explicit Internet(HINTERNET h = nullptr) : h_(h) {}
    ~Internet() {
        if (h_ != nullptr) WinHttpCloseHandle(h_);
    }
    Internet(const Internet &) = delete;
    Internet &operator=(const Internet &) = delete;
    void reset(HINTERNET h) {
        if (h_ != nullptr) WinHttpCloseHandle(h_);
        h_ = h;
    }
    HINTERNET get() const { return h_; }

  private:
    HINTERNET h_;
};

std::string error_text(DWORD e) {
    switch (e) {
        case ERROR_WINHTTP_TIMEOUT:
            return "timed out";
        case ERROR_WINHTTP_CANNOT_CONNECT:
            return "cannot connect";
        case ERROR_WINHTTP_CONNECTION_ERROR:
            return "the connection was reset or dropped";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return "the server name cannot be resolved";
        case ERROR_WINHTTP_SECURE_FAILURE:
            return "the server's certificate failed the checks";
        case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
            return "the server wants a client certificate";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            return "the server's answer is not HTTP";
        default:
            return "WinHTTP error";
    }
}

// A request handle registered as the one in flight for its lifetime.
class Request {
  public:
    Request(HINTERNET h, const std::atomic<bool> *stop) : h_(h) {
        std::lock_guard<std::mutex> lock(g_current_mu);
        g_current = h_;
        g_current_closed = false;
        if (h_ != nullptr && stop != nullptr && stop->load()) {  // the stop came just before
            WinHttpCloseHandle(h_);
            g_current_closed = true;
        }
    }
    ~Request() {
        std::lock_guard<std::mutex> lock(g_current_mu);
        if (h_ != nullptr && !g_current_closed) WinHttpCloseHandle(h_);
        g_current = nullptr;
        g_current_closed = false;
    }
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;
    HINTERNET get() const { return h_; }

  private:
    HINTERNET h_;
};

class WinHttpTransport : public Transport {
  public:
    explicit WinHttpTransport(const std::atomic<bool> *stop) : stop_(stop) {}

    bool init(const Settings &s, std::string *error) {
        https_ = s.parts.https;
        std::wstring host;
        if (!nox::to_utf16(s.parts.host, &host) || !nox::to_utf16(s.parts.path, &path_)) {
            *error = "the url cannot be converted to UTF-16";
            return false;
        }
        std::wstring headers = L"Content-Type: application/x-ndjson\r\n";
        if (!s.token.empty()) {
            std::wstring token;
            if (!nox::to_utf16(s.token, &token)) {
                *error = "the token cannot be converted to UTF-16";
                return false;
            }
            headers += L"Authorization: Bearer " + token + L"\r\n";
        }
        headers_ = headers;
        session_.reset(WinHttpOpen(L"nox-upload/3", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, 0));
        if (session_.get() == nullptr) {
            *error = "WinHttpOpen failed (error " + std::to_string(GetLastError()) + ")";
            return false;
        }
        const int ms = static_cast<int>(s.timeout_seconds) * 1000;
        WinHttpSetTimeouts(session_.get(), ms, ms, ms, ms);
        connect_.reset(
            WinHttpConnect(session_.get(), host.c_str(), static_cast<INTERNET_PORT>(s.parts.port), 0));
        if (connect_.get() == nullptr) {
            *error = "WinHttpConnect failed (error " + std::to_string(GetLastError()) + ")";
            return false;
        }
        return true;
    }

    PostResult post(const std::string &body) override {
        PostResult r;
        if (stop_ != nullptr && stop_->load()) {
            r.kind = PostResult::Kind::kAborted;
            return r;
        }
        Request req(WinHttpOpenRequest(connect_.get(), L"POST", path_.c_str(), nullptr, WINHTTP_NO_REFERER,
                                       WINHTTP_DEFAULT_ACCEPT_TYPES, https_ ? WINHTTP_FLAG_SECURE : 0),
                    stop_);
        if (req.get() == nullptr) return failure(GetLastError());
        DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        WinHttpSetOption(req.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
        if (body.size() > 0xffffffffu) {
            r.error = "a batch above 4 GiB";
            return r;
        }
        const DWORD len = static_cast<DWORD>(body.size());
        if (!WinHttpSendRequest(req.get(), headers_.c_str(), static_cast<DWORD>(-1L),
                                const_cast<char *>(body.data()), len, len, 0) ||
            !WinHttpReceiveResponse(req.get(), nullptr))
            return failure(GetLastError());
        DWORD status = 0, size = sizeof status;
        if (!WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
            return failure(GetLastError());
        wchar_t ra[64];
        DWORD ra_size = sizeof ra;
        if (WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_RETRY_AFTER, WINHTTP_HEADER_NAME_BY_INDEX, ra,
                                &ra_size, WINHTTP_NO_HEADER_INDEX)) {
            std::string v;
            if (nox::to_utf8(std::wstring_view(ra, ra_size / sizeof(wchar_t)), &v)) r.retry_after = v;
        }
        wchar_t code[32];
        DWORD code_size = sizeof code;
        if (WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_CUSTOM, L"X-ClickHouse-Exception-Code", code,
                                &code_size, WINHTTP_NO_HEADER_INDEX)) {
            std::string v;
            if (nox::to_utf8(std::wstring_view(code, code_size / sizeof(wchar_t)), &v)) r.exception_code = v;
        }
        // The whole body, so that the connection can carry the next batch; its head is kept.
        for (;;) {
            DWORD avail = 0;
            if (!WinHttpQueryDataAvailable(req.get(), &avail)) return failure(GetLastError());
            if (avail == 0) break;
            char buf[8192];
            DWORD got = 0;
            if (!WinHttpReadData(req.get(), buf, avail < sizeof buf ? avail : sizeof buf, &got))
                return failure(GetLastError());
            if (got == 0) break;
            if (r.body_head.size() < kBodyHeadBytes)
                r.body_head.append(buf, got < kBodyHeadBytes - r.body_head.size()
                                            ? got
                                            : kBodyHeadBytes - r.body_head.size());
        }
        r.kind = PostResult::Kind::kAnswered;
        r.status = static_cast<long>(status);
        return r;
    }

  private:
    PostResult failure(DWORD e) const {
        PostResult r;
        if (stop_ != nullptr && stop_->load()) {
            r.kind = PostResult::Kind::kAborted;
            r.error = "stopped";
            return r;
        }
        r.error = error_text(e) + " (error " + std::to_string(e) + ")";
        switch (e) {
            case ERROR_WINHTTP_TIMEOUT:
                r.kind = PostResult::Kind::kTimeout;
                break;
            case ERROR_WINHTTP_CANNOT_CONNECT:
            case ERROR_WINHTTP_CONNECTION_ERROR:
            case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
                r.kind = PostResult::Kind::kConnect;
                break;
            case ERROR_WINHTTP_SECURE_FAILURE:
            case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
                r.kind = PostResult::Kind::kTls;
                break;
            default:
                r.kind = PostResult::Kind::kOther;
                break;
        }
        return r;
    }

    const std::atomic<bool> *stop_;
    bool https_ = false;
    std::wstring path_;
    std::wstring headers_;
    Internet session_;
    Internet connect_;
};

}  // namespace

void abort_transfers() {
    std::lock_guard<std::mutex> lock(g_current_mu);
    if (g_current != nullptr && !g_current_closed) {
        WinHttpCloseHandle(g_current);
        g_current_closed = true;
    }
}

std::unique_ptr<Transport> make_transport(const Settings &settings, const std::atomic<bool> *stop,
                                          std::string *error) {
    if (!settings.ca_file.empty() || !settings.cert_file.empty() || !settings.key_file.empty()) {
        // Refused rather than ignored: delivery must not go on with weaker checks than the settings ask for.
        *error =
            "ca_file, cert_file and key_file are not supported by the Windows transport (it trusts the "
            "system's roots and sends no client certificate)";
        return nullptr;
    }
    std::unique_ptr<WinHttpTransport> t(new WinHttpTransport(stop));
    if (!t->init(settings, error)) return nullptr;
    return t;
}

}  // namespace upload
