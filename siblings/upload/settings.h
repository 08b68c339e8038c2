// The upload plug-in's settings, ROOT/etc/upload.conf (agent_layout::kUploadSettingsRel), in the settings
// dialect of settings_file.h.
#ifndef NOX_UPLOAD_SETTINGS_H
#define NOX_UPLOAD_SETTINGS_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "outbox.h"

namespace upload {

struct Url {
    bool https = false;
    std::string host;  // without brackets for an IPv6 literal
    unsigned port = 0;
    std::string path;  // from the first '/', with the query; "/" when none was given
};

// How many url lines upload.conf may hold.
constexpr size_t kMaxUrls = 16;

struct Settings {
    // The url in use (the first of `urls` once parsed; the sender moves it along them): empty for no
    // delivery, the outbox is kept for another program.
    std::string url;
    Url parts;
    // Every url, in the order upload.conf gives them, and their parts: the sender goes on to the next one
    // when the one in use fails (use_url).
    std::vector<std::string> urls;
    std::vector<Url> urls_parts;
    std::string ca_file, cert_file, key_file, token_file;  // absolute paths once loaded
    std::string token;                                     // from token_file; never logged or shown
    std::string user, password_file;                       // HTTP basic authentication
    std::string password;                                  // from password_file; never logged or shown
    // The Authorization header's value ("Bearer ..." or "Basic ..."), empty for none; never logged.
    std::string authorization;
    uint64_t batch_max_envelopes = 500;
    uint64_t batch_max_bytes = uint64_t{4} << 20;
    Limits limits;
    // A connection must be made within connect_timeout_seconds; after that a POST that moves less than
    // low_speed_limit bytes a second for timeout_seconds (waiting for the answer included) is abandoned.
    // A slow link that keeps moving is never cut short, however long the batch takes.
    uint32_t connect_timeout_seconds = 10;
    uint64_t low_speed_limit = 1024;
    uint32_t timeout_seconds = 30;
    uint64_t drain_rate = 0;  // envelopes per second at most; 0: as fast as the server takes them
};

// Reads a whole small file: 1 read, 0 missing, -1 unreadable or larger than `max`.
using ReadFileFn = std::function<int(const std::string &path, size_t max, std::string *out)>;

// Parses the file's text. Relative file names are taken from `etc_dir`; ca_file and cert_file are read
// through `read`; the secret files (token_file, password_file, key_file) straight from disk, refused when
// others than their owner may read them. False with *error naming the key and its line when a setting is
// bad: never what the file holds (it may be anything a link points at) nor a secret.
bool parse_settings(const std::string &text, const std::string &etc_dir, const ReadFileFn &read,
                    Settings *out, std::string *error);

// Makes urls[i] the url in use (url, parts); i must be below urls.size().
void use_url(Settings *s, size_t i);

// Whether `host` (as parse_url gives it) names this machine's loopback: 127.0.0.0/8, ::1, localhost.
bool is_loopback_host(const std::string &host);

// A url as logs, delivery.json and the control tool show it: a user name or password before the host and
// the values of query parameters named like secrets (password, pass, token, key, secret, auth, signature,
// in any case, alone or as the last word of the name: "api_key", "X-Amz-Signature") become "***".
std::string shown_url(const std::string &url);

// The values that shown_url hides of a url: its user name and password, and the values of its query
// parameters named like secrets (each non-empty, as written in the url).
std::vector<std::string> url_secrets(const std::string &url);

// Splits an http:// or https:// address; false with *why.
bool parse_url(const std::string &url, Url *out, std::string *why);

}  // namespace upload

#endif
