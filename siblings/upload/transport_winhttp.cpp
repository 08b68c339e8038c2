// The transport on Windows: one WinHTTP session and connection per transport, so that WinHTTP keeps the
// connection alive between batches; a request handle per batch, whose answer is read to its end so the
// connection can be used again. Redirects are not followed; https checks the server's certificate and
// name against the system's trusted roots (WinHTTP's default, never turned off).

// clang-format off
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>
// clang-format on

#include <stdint.h>

#include <mutex>
#include <string_view>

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

// What a WinHTTP or system error means: the system's own text (winhttp.dll's message table, then the
// system's), else the project's table, so that a log line says what failed and never only a number.
std::string error_text(DWORD e) {
    static const struct {
        DWORD code;
        const char *text;
    } kTable[] = {
        {ERROR_WINHTTP_TIMEOUT, "the operation timed out"},
        {ERROR_WINHTTP_NAME_NOT_RESOLVED, "the server name cannot be resolved"},
        {ERROR_WINHTTP_CANNOT_CONNECT, "the connection to the server cannot be made"},
        {ERROR_WINHTTP_CONNECTION_ERROR, "the connection with the server was reset or ended"},
        {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, "the server's answer is not HTTP"},
        {ERROR_WINHTTP_SECURE_FAILURE, "a certificate the server sent failed the checks"},
        {ERROR_WINHTTP_SECURE_INVALID_CA,
         "the server's certificate chain ends in a root that is not trusted"},
        {ERROR_WINHTTP_SECURE_CERT_CN_INVALID, "the server's certificate is for another name"},
        {ERROR_WINHTTP_SECURE_CERT_DATE_INVALID, "the server's certificate has expired or is not valid yet"},
        {ERROR_WINHTTP_SECURE_CERT_REVOKED, "the server's certificate was revoked"},
        {ERROR_WINHTTP_SECURE_CERT_REV_FAILED,
         "the revocation of the server's certificate cannot be checked"},
        {ERROR_WINHTTP_SECURE_INVALID_CERT, "the server's certificate is not valid"},
        {ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE, "the server's certificate is not meant for a server"},
        {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, "the TLS handshake failed"},
        {ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED, "the server wants a client certificate"},
        {ERROR_WINHTTP_OPERATION_CANCELLED, "the request was cancelled"},
        {ERROR_WINHTTP_INCORRECT_HANDLE_STATE, "the request was closed"},
        {ERROR_WINHTTP_INVALID_URL, "the url is not valid"},
        {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, "the url's scheme is not http or https"},
        {ERROR_WINHTTP_SHUTDOWN, "WinHTTP is shutting down"},
        {ERROR_WINHTTP_RESEND_REQUEST, "the request must be sent again"},
        {ERROR_WINHTTP_HEADER_NOT_FOUND, "the answer lacks a header"},
        {ERROR_WINHTTP_REDIRECT_FAILED, "the redirect failed"},
        {ERROR_WINHTTP_INTERNAL_ERROR, "WinHTTP failed internally"},
        {ERROR_NOT_ENOUGH_MEMORY, "out of memory"},
    };
    wchar_t buf[512];
    DWORD n = 0;
    const HMODULE winhttp = GetModuleHandleW(L"winhttp.dll");
    if (winhttp != nullptr)
        n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, winhttp, e, 0, buf,
                           sizeof buf / sizeof buf[0], nullptr);
    if (n == 0)
        n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, e, 0, buf,
                           sizeof buf / sizeof buf[0], nullptr);
    std::string text;
    if (n > 0 && nox::to_utf8(std::wstring_view(buf, n), &text)) {
        while (!text.empty() &&
               (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
            text.pop_back();
        for (char &c : text)
            if (c == '\r' || c == '\n') c = ' ';
        if (!text.empty()) return text;
    }
    for (const auto &t : kTable)
        if (t.code == e) return t.text;
    return "WinHTTP failed";
}

// The checks a certificate failed, from the flags WinHTTP reports with a secure failure.
std::string secure_failure_text(DWORD flags) {
    static const struct {
        DWORD flag;
        const char *text;
    } kFlags[] = {
        {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "its chain ends in a root that is not trusted"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "it is for another name"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, "it has expired or is not valid yet"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "it was revoked"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, "its revocation cannot be checked"},
        {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "it is not valid"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, "it is not meant for a server"},
        {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "the TLS handshake failed"},
    };
    std::string out;
    for (const auto &f : kFlags) {
        if ((flags & f.flag) == 0) continue;
        out += out.empty() ? "" : ", ";
        out += f.text;
    }
    return out;
}

// The certificates of a PEM file in a memory store; null with *why when it holds none.
HCERTSTORE load_pem_store(const std::string &path, std::string *why) {
    std::wstring wpath;
    if (!nox::to_utf16(path, &wpath)) {
        *why = "the name cannot be converted to UTF-16";
        return nullptr;
    }
    HANDLE f =
        CreateFileW(wpath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        *why = "cannot be opened (error " + std::to_string(GetLastError()) + ")";
        return nullptr;
    }
    std::string pem;
    char buf[16384];
    DWORD got = 0;
    while (pem.size() <= (size_t{1} << 20) && ReadFile(f, buf, sizeof buf, &got, nullptr) && got > 0)
        pem.append(buf, got);
    CloseHandle(f);
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    if (store == nullptr) {
        *why = "no certificate store can be made (error " + std::to_string(GetLastError()) + ")";
        return nullptr;
    }
    static const char kBegin[] = "-----BEGIN CERTIFICATE-----";
    static const char kEnd[] = "-----END CERTIFICATE-----";
    int added = 0;
    for (size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at + 1)) {
        const size_t end = pem.find(kEnd, at);
        if (end == std::string::npos) break;
        const std::string block = pem.substr(at, end + sizeof kEnd - 1 - at);
        DWORD der_len = 0;
        if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                  nullptr, &der_len, nullptr, nullptr))
            continue;
        std::string der(der_len, '\0');
        if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                  reinterpret_cast<BYTE *>(&der[0]), &der_len, nullptr, nullptr))
            continue;
        if (CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING,
                                             reinterpret_cast<const BYTE *>(der.data()), der_len,
                                             CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
            added++;
    }
    if (added == 0) {
        CertCloseStore(store, 0);
        *why = "holds no PEM certificate WinHTTP can read";
        return nullptr;
    }
    return store;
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
    ~WinHttpTransport() override {
        connect_.reset(nullptr);
        session_.reset(nullptr);
        if (ca_store_ != nullptr) CertCloseStore(ca_store_, 0);
    }
    WinHttpTransport(const WinHttpTransport &) = delete;
    WinHttpTransport &operator=(const WinHttpTransport &) = delete;

    bool init(const Settings &s, std::string *error) {
        https_ = s.parts.https;
        std::wstring host;
        if (!nox::to_utf16(s.parts.host, &host) || !nox::to_utf16(s.parts.path, &path_)) {
            *error = "the url cannot be converted to UTF-16";
            return false;
        }
        std::wstring headers = L"Content-Type: application/x-ndjson\r\n";
        if (!s.authorization.empty()) {  // a bearer token or basic authentication, checked by the settings
            std::wstring auth;
            if (!nox::to_utf16(s.authorization, &auth)) {
                *error = "the credentials cannot be converted to UTF-16";
                return false;
            }
            headers += L"Authorization: " + auth + L"\r\n";
            auth.assign(auth.size(), L'\0');
        }
        headers_ = headers;
        if (!s.ca_file.empty()) {
            std::string why;
            ca_store_ = load_pem_store(s.ca_file, &why);
            if (ca_store_ == nullptr) {
                *error = "ca_file " + s.ca_file + " " + why;
                return false;
            }
        }
        low_speed_limit_ = s.low_speed_limit;
        low_speed_ms_ = static_cast<int64_t>(s.timeout_seconds) * 1000;
        // Written in chunks that a link at the low-speed limit hands to the socket in half the time it may
        // take, so that a slow link that keeps moving never trips the per-call send timeout.
        uint64_t chunk = s.low_speed_limit * s.timeout_seconds / 2;
        chunk_ = static_cast<DWORD>(chunk < 1024 ? 1024 : chunk > 65536 ? 65536 : chunk);
        session_.reset(WinHttpOpen(L"nox-upload/3", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, 0));
        if (session_.get() == nullptr) {
            *error = "WinHttpOpen failed (error " + std::to_string(GetLastError()) + ")";
            return false;
        }
        // WinHTTP knows no speed limit, only a timeout per call: resolving and connecting within
        // connect_timeout_seconds, each send and each receive (the wait for the answer included) within
        // timeout_seconds. The body's progress is checked between the chunks it is written in.
        const int connect_ms = static_cast<int>(s.connect_timeout_seconds) * 1000;
        const int io_ms = static_cast<int>(s.timeout_seconds) * 1000;
        WinHttpSetTimeouts(session_.get(), connect_ms, connect_ms, io_ms, io_ms);
        WinHttpSetStatusCallback(session_.get(), &WinHttpTransport::on_status,
                                 WINHTTP_CALLBACK_FLAG_SECURE_FAILURE | WINHTTP_CALLBACK_FLAG_SEND_REQUEST,
                                 0);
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
        if (https_ && ca_store_ != nullptr) {
            // The chain is judged against ca_file's certificates (check_server_cert) once the handshake is
            // done and before the request goes out; WinHTTP itself still checks the name and the dates.
            DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
            if (!WinHttpSetOption(req.get(), WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags))
                return failure(GetLastError());
        }
        cert_checked_ = false;
        cert_refused_.clear();
        if (body.size() > 0xffffffffu) {
            r.error = "a batch above 4 GiB";
            return r;
        }
        const DWORD len = static_cast<DWORD>(body.size());
        secure_flags_ = 0;
        const BOOL sent_headers =
            WinHttpSendRequest(req.get(), headers_.c_str(), static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA,
                               0, len, reinterpret_cast<DWORD_PTR>(this));
        const DWORD send_error = sent_headers ? 0 : GetLastError();
        if (https_ && ca_store_ != nullptr && (sent_headers || cert_checked_) &&
            (!cert_checked_ || !cert_refused_.empty())) {
            PostResult t;
            t.kind = PostResult::Kind::kTls;
            t.error = cert_checked_
                          ? "the server's certificate: " + cert_refused_
                          : "the server's certificate could not be checked against ca_file (WinHTTP "
                            "reported no request being sent)";
            return t;
        }
        if (!sent_headers) return failure(send_error);
        // Less than low_speed_limit bytes a second over a window of timeout_seconds: stalled.
        const int64_t start = now_ms();
        int64_t window_start = start;
        size_t window_bytes = 0, sent = 0;
        while (sent < body.size()) {
            const size_t left = body.size() - sent;
            DWORD wrote = 0;
            if (!WinHttpWriteData(req.get(), body.data() + sent,
                                  left < chunk_ ? static_cast<DWORD>(left) : chunk_, &wrote))
                return failure(GetLastError());
            sent += wrote;
            window_bytes += wrote;
            const int64_t now = now_ms();
            if (now - window_start >= low_speed_ms_) {
                if (window_bytes * 1000 < low_speed_limit_ * static_cast<uint64_t>(now - window_start))
                    return stalled(window_bytes, now - window_start);
                window_start = now;
                window_bytes = 0;
            }
        }
        if (!WinHttpReceiveResponse(req.get(), nullptr)) return failure(GetLastError());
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
    static int64_t now_ms() { return static_cast<int64_t>(GetTickCount64()); }

    static void CALLBACK on_status(HINTERNET h, DWORD_PTR context, DWORD status, LPVOID info,
                                   DWORD info_len) {
        if (context == 0) return;
        auto *self = reinterpret_cast<WinHttpTransport *>(context);
        if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && info != nullptr &&
            info_len >= sizeof(DWORD)) {
            self->secure_flags_ = *static_cast<const DWORD *>(info);
        } else if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST && self->https_ &&
                   self->ca_store_ != nullptr) {
            // After the handshake, as the request's line and headers are about to be written (make_transport
            // sends no credentials with ca_file): a server ca_file does not vouch for gets no body; the
            // request is closed and the POST fails as a TLS failure.
            self->cert_checked_ = true;
            if (!self->check_server_cert(h, &self->cert_refused_)) abort_transfers();
        }
    }

    // Whether the server's certificate chains up to a certificate of ca_file, with no fault but the root
    // being unknown to the system (and revocation not known: nothing is fetched).
    bool check_server_cert(HINTERNET h, std::string *why) const {
        PCCERT_CONTEXT cert = nullptr;
        DWORD size = sizeof cert;
        if (!WinHttpQueryOption(h, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || cert == nullptr) {
            *why = "WinHTTP does not give it (WinHttpQueryOption WINHTTP_OPTION_SERVER_CERT_CONTEXT, error " +
                   std::to_string(GetLastError()) + ")";
            return false;
        }
        CERT_CHAIN_PARA para = {};
        para.cbSize = sizeof para;
        LPSTR usage = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
        para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
        para.RequestedUsage.Usage.cUsageIdentifier = 1;
        para.RequestedUsage.Usage.rgpszUsageIdentifier = &usage;
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        if (!CertGetCertificateChain(nullptr, cert, nullptr, ca_store_, &para, 0, nullptr, &chain)) {
            *why = "no chain can be built (CertGetCertificateChain, error " + std::to_string(GetLastError()) +
                   ")";
            CertFreeCertificateContext(cert);
            return false;
        }
        bool anchored = false;
        const CERT_SIMPLE_CHAIN *simple = chain->cChain > 0 ? chain->rgpChain[0] : nullptr;
        for (DWORD i = 1; simple != nullptr && i < simple->cElement && !anchored; ++i) {
            PCCERT_CONTEXT found =
                CertFindCertificateInStore(ca_store_, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                           simple->rgpElement[i]->pCertContext, nullptr);
            if (found != nullptr) {
                anchored = true;
                CertFreeCertificateContext(found);
            }
        }
        const DWORD faults =
            chain->TrustStatus.dwErrorStatus &
            ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                                CERT_TRUST_IS_OFFLINE_REVOCATION);
        CertFreeCertificateChain(chain);
        CertFreeCertificateContext(cert);
        if (!anchored) {
            *why = "it is not signed by a certificate of ca_file";
            return false;
        }
        if (faults != 0) {
            char hex[16];
            snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(faults));
            *why = std::string("its chain to ca_file has faults (CERT_TRUST status ") + hex + ")";
            return false;
        }
        return true;
    }

    PostResult stalled(size_t bytes, int64_t ms) const {
        PostResult r;
        r.kind = PostResult::Kind::kTimeout;
        r.error = "operation too slow: " + std::to_string(bytes) + " bytes in the last " +
                  std::to_string(ms) + " ms, less than " + std::to_string(low_speed_limit_) +
                  " bytes a second";
        return r;
    }

    PostResult failure(DWORD e) const {
        PostResult r;
        if (stop_ != nullptr && stop_->load()) {
            r.kind = PostResult::Kind::kAborted;
            r.error = "stopped";
            return r;
        }
        r.error = error_text(e) + " (WinHTTP error " + std::to_string(e) + ")";
        if (secure_flags_ != 0)
            r.error += ": the server's certificate: " + secure_failure_text(secure_flags_);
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
            case ERROR_WINHTTP_SECURE_INVALID_CA:
            case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
            case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
            case ERROR_WINHTTP_SECURE_CERT_REVOKED:
            case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
            case ERROR_WINHTTP_SECURE_INVALID_CERT:
            case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
            case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
                r.kind = PostResult::Kind::kTls;
                break;
            default:
                r.kind = PostResult::Kind::kOther;
                break;
        }
        return r;
    }

    const std::atomic<bool> *stop_;
    HCERTSTORE ca_store_ = nullptr;  // ca_file's certificates; null: the system's roots
    bool cert_checked_ = false;      // the server's certificate was judged for the request in flight
    std::string cert_refused_;       // why it was refused; empty when it passed
    DWORD secure_flags_ = 0;  // what the last secure failure reported; written by on_status on this thread
    uint64_t low_speed_limit_ = 1024;
    int64_t low_speed_ms_ = 30000;
    DWORD chunk_ = 16384;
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
    if (!settings.ca_file.empty() && !settings.authorization.empty()) {
        // WinHTTP hands over the server's certificate only once the handshake is done, when the request's
        // line and headers are about to be written; closing the request then does not stop that write (seen
        // under Wine). A server ca_file does not vouch for would get the credentials: refused instead.
        *error =
            "ca_file together with token_file or user is not supported by the Windows transport (the "
            "certificate is judged only as the request, with its credentials, is written); put the CA in the "
            "system's trusted roots instead, or drop ca_file";
        return nullptr;
    }
    if (!settings.cert_file.empty() || !settings.key_file.empty()) {
        // Refused rather than ignored: delivery must not go on without the client certificate the settings
        // ask for.
        *error =
            "cert_file and key_file are not supported by the Windows transport (it sends no client "
            "certificate); ca_file is";
        return nullptr;
    }
    std::unique_ptr<WinHttpTransport> t(new WinHttpTransport(stop));
    if (!t->init(settings, error)) return nullptr;
    return t;
}

void set_transport_library(const std::string &) {
    // WinHTTP is linked, not opened: there is no load to fail.
}

}  // namespace upload
