// The transport on Linux: one libcurl easy handle per transport, reused for every batch so that the
// connection (and its TLS session) stays open between batches. Redirects are not followed, only http
// and https are spoken, and the peer's certificate and host name are always verified.

#include <curl/curl.h>
#include <dlfcn.h>
#include <string.h>
#include <strings.h>

#include <mutex>

#include "transport.h"

namespace upload {
namespace {

// libcurl is opened when the first transport is made, not when the plug-in is loaded: an agent that
// delivers nothing never maps it, nor the TLS, Kerberos and PKCS#11 libraries it pulls in (about 4.5 MB
// resident). Once opened it stays for the life of the process; an open that failed (an address-space
// limit, a library being replaced by an upgrade) is tried again when the next transport is made.
struct CurlLib {
    // Each pointer's type must match libcurl's own declaration, since bind casts what dlsym
    // returns unchecked. The `...` on easy_setopt and easy_getinfo must stay: these functions are
    // variadic and read their last argument that way.
    CURLcode (*global_init)(long);
    CURL *(*easy_init)(void);
    void (*easy_cleanup)(CURL *);
    curl_slist *(*slist_append)(curl_slist *, const char *);
    void (*slist_free_all)(curl_slist *);
    CURLcode (*easy_setopt)(CURL *, CURLoption, ...);
    CURLcode (*easy_perform)(CURL *);
    CURLcode (*easy_getinfo)(CURL *, CURLINFO, ...);
    const char *(*easy_strerror)(CURLcode);
};

// Set once, under g_curl_mu, by the first load that works; read by transports made after it.
std::mutex g_curl_mu;
CurlLib g_curl;
bool g_curl_loaded = false;                // guarded by g_curl_mu
std::string g_curl_name = "libcurl.so.4";  // guarded by g_curl_mu: the soname these sources are built for

// Fn is deduced from the field passed in, so the cast takes that field's type. *out is written
// even when the symbol is missing, and is then null.
template <typename Fn>
bool bind(void *lib, const char *name, Fn *out) {
    void *sym = dlsym(lib, name);
    *out = reinterpret_cast<Fn>(sym);
    return sym != nullptr;
}

// Opens libcurl and binds what the transport calls; false with *error, the library closed again, so that
// the next call starts afresh. Called with g_curl_mu held.
bool load_curl(std::string *error) {
    void *lib = dlopen(g_curl_name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char *why = dlerror();
        *error = "libcurl cannot be loaded: " + (why != nullptr ? std::string(why) : g_curl_name);
        return false;
    }
    CurlLib c;
    if (!bind(lib, "curl_global_init", &c.global_init) || !bind(lib, "curl_easy_init", &c.easy_init) ||
        !bind(lib, "curl_easy_cleanup", &c.easy_cleanup) ||
        !bind(lib, "curl_slist_append", &c.slist_append) ||
        !bind(lib, "curl_slist_free_all", &c.slist_free_all) ||
        !bind(lib, "curl_easy_setopt", &c.easy_setopt) || !bind(lib, "curl_easy_perform", &c.easy_perform) ||
        !bind(lib, "curl_easy_getinfo", &c.easy_getinfo) ||
        !bind(lib, "curl_easy_strerror", &c.easy_strerror)) {
        dlclose(lib);
        *error = "libcurl lacks a function the transport needs";
        return false;
    }
    const CURLcode init = c.global_init(CURL_GLOBAL_DEFAULT);
    if (init != CURLE_OK) {
        *error = std::string("libcurl cannot start: ") + c.easy_strerror(init);
        dlclose(lib);
        return false;
    }
    g_curl = c;
    g_curl_loaded = true;
    return true;
}

class CurlTransport : public Transport {
  public:
    // `stop` is not owned: it must outlive the transport. Null means that a POST cannot be
    // aborted.
    CurlTransport(const std::atomic<bool> *stop) : stop_(stop) {}
    ~CurlTransport() override {
        // The handle goes before the list, because libcurl keeps a pointer to the headers rather
        // than a copy. Both may be null here when init failed early.
        if (h_ != nullptr) g_curl.easy_cleanup(h_);
        if (headers_ != nullptr) g_curl.slist_free_all(headers_);
    }
    // init hands libcurl `this` and errbuf_, so the object must stay at its address; a copy would
    // also free the handle and the list twice.
    CurlTransport(const CurlTransport &) = delete;
    CurlTransport &operator=(const CurlTransport &) = delete;

    // Needs load_curl to have succeeded. After a false return the destructor releases whatever was
    // already made.
    bool init(const Settings &s, std::string *error) {
        h_ = g_curl.easy_init();
        if (h_ == nullptr) {
            *error = "libcurl cannot make a handle";
            return false;
        }
        headers_ = g_curl.slist_append(headers_, "Content-Type: application/x-ndjson");
        // A name with nothing after its colon makes libcurl leave out the header it would add
        // itself.
        headers_ = g_curl.slist_append(headers_, "Expect:");  // no 100-continue round trip per batch
        if (!s.authorization.empty()) {  // a bearer token or basic authentication, checked by the settings
            std::string auth = "Authorization: " + s.authorization;
            // slist_append copies the text, so the list does not depend on `auth`.
            headers_ = g_curl.slist_append(headers_, auth.c_str());
            auth.assign(auth.size(), '\0');
        }
        if (headers_ == nullptr) {
            *error = "out of memory";
            return false;
        }
        // No total timeout: a slow link that keeps moving delivers, however long the batch takes. A stalled
        // one (less than low_speed_limit bytes a second for timeout_seconds, the wait for the answer
        // included) is abandoned.
        const long connect_timeout = static_cast<long>(s.connect_timeout_seconds);
        // easy_setopt is variadic and converts nothing: numeric options must be passed as long,
        // hence these casts and the 1L, 0L and 2L below.
        const long low_speed_time = static_cast<long>(s.timeout_seconds);
        const long low_speed_limit = static_cast<long>(s.low_speed_limit);
        // libcurl copies string options, so `s` need not outlive init. Once an option is refused,
        // `ok` skips the rest.
        bool ok = g_curl.easy_setopt(h_, CURLOPT_URL, s.url.c_str()) == CURLE_OK;
#if LIBCURL_VERSION_NUM >= 0x075500
        // The guard tests the headers at build time, but the library is chosen at run time: one
        // older than 7.85.0 does not know this option, and init then fails.
        ok = ok && g_curl.easy_setopt(h_, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
#endif
        // NOSIGNAL keeps libcurl from using signals for timeouts in a threaded process. VERIFYHOST
        // 2 demands that the certificate match the host name. NOPROGRESS must be 0 or on_progress
        // is not called and `stop` goes unnoticed.
        ok = ok && g_curl.easy_setopt(h_, CURLOPT_POST, 1L) == CURLE_OK &&
             g_curl.easy_setopt(h_, CURLOPT_HTTPHEADER, headers_) == CURLE_OK &&
             g_curl.easy_setopt(h_, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
             g_curl.easy_setopt(h_, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
             g_curl.easy_setopt(h_, CURLOPT_CONNECTTIMEOUT, connect_timeout) == CURLE_OK &&
             g_curl.easy_setopt(h_, CURLOPT_LOW_SPEED_LIMIT, low_speed_limit) == CURLE_OK &&
             g_curl.easy_setopt(h_, CURLOPT_LOW_SPEED_TIME, low_speed_time) == CURLE_OK &&
             g_curl.easy_setopt(h_, CURLOPT_TCP_KEEPALIVE, 1L) == CURLE_OK &&
             g_curl.easy_setopt(h_, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
             g_curl.easy_setopt(h_, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
             g_curl.easy_setopt(h_, CURLOPT_ERRORBUFFER, errbuf_) == CURLE_OK &&
             g_curl.easy_setopt(h_, CURLOPT_WRITEFUNCTION, &CurlTransport::on_body) == CURLE_OK &&
             g_curl.easy_setopt(h_, CURLOPT_WRITEDATA, this) == CURLE_OK &&
             g_curl.easy_setopt(h_, CURLOPT_HEADERFUNCTION, &CurlTransport::on_header) == CURLE_OK &&
             g_curl.easy_setopt(h_, CURLOPT_HEADERDATA, this) == CURLE_OK &&
             g_curl.easy_setopt(h_, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
             g_curl.easy_setopt(h_, CURLOPT_XFERINFOFUNCTION, &CurlTransport::on_progress) == CURLE_OK &&
             g_curl.easy_setopt(h_, CURLOPT_XFERINFODATA, this) == CURLE_OK;
        // When ca_file is empty, libcurl's default roots stay in force.
        if (ok && !s.ca_file.empty())
            ok = g_curl.easy_setopt(h_, CURLOPT_CAINFO, s.ca_file.c_str()) == CURLE_OK;
        if (ok && !s.cert_file.empty())
            ok = g_curl.easy_setopt(h_, CURLOPT_SSLCERT, s.cert_file.c_str()) == CURLE_OK;
        if (ok && !s.key_file.empty())
            ok = g_curl.easy_setopt(h_, CURLOPT_SSLKEY, s.key_file.c_str()) == CURLE_OK;
        if (!ok) *error = "libcurl refused an option";
        return ok;
    }

    // Blocks until the transfer ends. The handle and the buffers the callbacks fill are shared
    // between calls, so one transport must not run two POSTs at once.
    PostResult post(const std::string &body) override {
        PostResult r;
        // on_body appends, so without this the last answer's text would fill the head of the next
        // one.
        body_.clear();
        retry_after_.clear();
        exception_code_.clear();
        errbuf_[0] = '\0';
        // POSTFIELDS is not copied: `body` must stay unchanged until easy_perform returns. The
        // explicit size lets it hold NUL bytes.
        g_curl.easy_setopt(h_, CURLOPT_POSTFIELDS, body.data());
        g_curl.easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        const CURLcode c = g_curl.easy_perform(h_);
        // CURLE_OK means only that an answer came: a 4xx or 5xx status also lands here, and
        // judging it is left to the caller.
        if (c == CURLE_OK) {
            long status = 0;
            g_curl.easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
            r.kind = PostResult::Kind::kAnswered;
            r.status = status;
            r.retry_after = retry_after_;
            r.exception_code = exception_code_;
            r.body_head = body_;
            return r;
        }
        r.error = std::string(g_curl.easy_strerror(c));
        if (errbuf_[0] != '\0') r.error += ": " + std::string(errbuf_);
        switch (c) {
            // Both the connect timeout and the low-speed limit end with this code.
            case CURLE_OPERATION_TIMEDOUT:
                r.kind = PostResult::Kind::kTimeout;
                break;
            // With the receive-side codes the server may already have taken the batch.
            case CURLE_COULDNT_CONNECT:
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_RESOLVE_PROXY:
            case CURLE_SEND_ERROR:
            case CURLE_RECV_ERROR:
            case CURLE_GOT_NOTHING:
            case CURLE_PARTIAL_FILE:
                r.kind = PostResult::Kind::kConnect;
                break;
            // Includes trouble with the local CA or client certificate files, which comes up when
            // TLS is set up.
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_PEER_FAILED_VERIFICATION:
            case CURLE_SSL_CERTPROBLEM:
            case CURLE_SSL_CIPHER:
            case CURLE_SSL_CACERT_BADFILE:
            case CURLE_SSL_ISSUER_ERROR:
            case CURLE_SSL_CRL_BADFILE:
            case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            case CURLE_SSL_INVALIDCERTSTATUS:
                r.kind = PostResult::Kind::kTls;
                break;
            // on_progress returned 1.
            case CURLE_ABORTED_BY_CALLBACK:
                r.kind = PostResult::Kind::kAborted;
                break;
            default:
                r.kind = PostResult::Kind::kOther;
                break;
        }
        return r;
    }

  private:
    static size_t on_body(char *p, size_t size, size_t n, void *self_) {
        auto *self = static_cast<CurlTransport *>(self_);
        const size_t len = size * n;
        // With 500 bytes held and 100 arriving, 12 are appended; at 512 the rest is dropped. The
        // outer test keeps the subtraction from wrapping.
        if (self->body_.size() < kBodyHeadBytes)
            self->body_.append(
                p, len < kBodyHeadBytes - self->body_.size() ? len : kBodyHeadBytes - self->body_.size());
        // Dropped bytes count as taken: a smaller number would make libcurl fail the transfer.
        return len;
    }

    // Called once per header line, status line included. `p` is not NUL-terminated, so each
    // comparison is preceded by a length check.
    static size_t on_header(char *p, size_t size, size_t n, void *self_) {
        auto *self = static_cast<CurlTransport *>(self_);
        const size_t len = size * n;
        static const char kName[] = "retry-after:";
        const size_t k = sizeof kName - 1;
        if (len > 5 && memcmp(p, "HTTP/", 5) == 0) {  // a new answer (after a 100)
            self->retry_after_.clear();
            self->exception_code_.clear();
        }
        if (len > k && strncasecmp(p, kName, k) == 0) {
            std::string v(p + k, len - k);
            while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.pop_back();
            size_t b = 0;
            while (b < v.size() && (v[b] == ' ' || v[b] == '\t')) b++;
            // "Retry-After: 120\r\n" leaves " 120" after trimming, b is 1, and "120" is stored. At
            // most 64 characters are kept.
            self->retry_after_ = v.substr(b, 64);
        }
        // A store's exception code: tells a line it cannot parse from its own trouble.
        static const char kCode[] = "x-clickhouse-exception-code:";
        const size_t kc = sizeof kCode - 1;
        if (len > kc && strncasecmp(p, kCode, kc) == 0) {
            std::string v(p + kc, len - kc < 32 ? len - kc : 32);
            const size_t b = v.find_first_not_of(" \t");
            const size_t e = v.find_first_of("\r\n", b);
            // " 27\r\n" gives b = 1 and e = 3, so "27". A blank value has no b and must skip
            // substr, which would throw; with no line end within the 32 bytes, the rest is taken.
            self->exception_code_ =
                b == std::string::npos ? std::string() : v.substr(b, e == std::string::npos ? e : e - b);
        }
        return len;
    }

    static int on_progress(void *self_, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto *self = static_cast<CurlTransport *>(self_);
        // Any nonzero value makes easy_perform return CURLE_ABORTED_BY_CALLBACK.
        return self->stop_ != nullptr && self->stop_->load() ? 1 : 0;
    }

    const std::atomic<bool> *stop_;
    CURL *h_ = nullptr;
    curl_slist *headers_ = nullptr;
    char errbuf_[CURL_ERROR_SIZE] = {0};
    std::string body_;
    std::string retry_after_;
    std::string exception_code_;
};

}  // namespace

void abort_transfers() {
    // The progress callback reads the stop flag: nothing to do here.
}

std::unique_ptr<Transport> make_transport(const Settings &settings, const std::atomic<bool> *stop,
                                          std::string *error) {
    {
        std::lock_guard<std::mutex> lock(g_curl_mu);
        if (!g_curl_loaded && !load_curl(error)) return nullptr;
    }
    std::unique_ptr<CurlTransport> t(new CurlTransport(stop));
    if (!t->init(settings, error)) return nullptr;
    return t;
}

void set_transport_library(const std::string &file_name) {
    std::lock_guard<std::mutex> lock(g_curl_mu);
    g_curl_name = file_name;
}

}  // namespace upload
