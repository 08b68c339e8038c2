// One POST of an NDJSON batch to the management server, per OS (libcurl on Linux, WinHTTP on Windows).
// A transport keeps its connection between batches; https always checks the server's certificate and
// name.
#ifndef NOX_UPLOAD_TRANSPORT_H
#define NOX_UPLOAD_TRANSPORT_H

#include <atomic>
#include <memory>
#include <string>

#include "settings.h"

namespace upload {

struct PostResult {
    enum class Kind {
        kAnswered,  // the server answered with `status`
        kTimeout,   // no connection within connect_timeout_seconds, or a transfer stalled for timeout_seconds
        kConnect,   // refused, unreachable, or the connection dropped
        kTls,       // the TLS handshake or a certificate check failed
        kAborted,   // the plug-in is stopping
        kOther
    };
    Kind kind = Kind::kOther;
    long status = 0;
    std::string retry_after;     // the Retry-After header as sent, when there was one
    std::string body_head;       // the first bytes of the answer's body
    std::string exception_code;  // a store's X-ClickHouse-Exception-Code header as sent, when there was one
    std::string error;           // what failed, for anything but kAnswered
};

class Transport {
  public:
    virtual ~Transport() = default;
    virtual PostResult post(const std::string &body) = 0;
};

// A transport for the settings' url; null with *error when it cannot be made (the settings are checked
// already). A set `stop` aborts a POST in flight.
std::unique_ptr<Transport> make_transport(const Settings &settings, const std::atomic<bool> *stop,
                                          std::string *error);

// The file name the transport's library is opened by when the first transport needs it (Linux:
// "libcurl.so.4"; WinHTTP on Windows is linked, not opened, and this has no effect). A load that failed is
// tried again by the next make_transport; one that worked stays. Tests name a library that is not there.
void set_transport_library(const std::string &file_name);

// Ends a POST in flight on another thread at once (the plug-in is stopping and `stop` is set). libcurl sees
// the flag by itself within a second; WinHTTP's blocking calls are cut short by closing their handle.
void abort_transfers();

// How many bytes of an answer's body are kept.
constexpr size_t kBodyHeadBytes = 512;

}  // namespace upload

#endif
