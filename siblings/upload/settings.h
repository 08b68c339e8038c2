// The upload plug-in's settings, ROOT/etc/upload.conf: "key = value" lines, blank lines and '#' comments.
#ifndef NOX_UPLOAD_SETTINGS_H
#define NOX_UPLOAD_SETTINGS_H

#include <stdint.h>

#include <functional>
#include <string>

#include "outbox.h"

namespace upload {

constexpr const char *kSettingsRel = "etc/upload.conf";

struct Url {
    bool https = false;
    std::string host;  // without brackets for an IPv6 literal
    unsigned port = 0;
    std::string path;  // from the first '/', with the query; "/" when none was given
};

struct Settings {
    std::string url;  // empty: no delivery, the outbox is kept for another program
    Url parts;
    std::string ca_file, cert_file, key_file, token_file;  // absolute paths once loaded
    std::string token;                                     // from token_file; never logged or shown
    uint64_t batch_max_envelopes = 500;
    uint64_t batch_max_bytes = uint64_t{4} << 20;
    Limits limits;
    uint32_t timeout_seconds = 30;
    uint64_t drain_rate = 0;  // envelopes per second at most; 0: as fast as the server takes them
};

// Reads a whole small file: 1 read, 0 missing, -1 unreadable or larger than `max`.
using ReadFileFn = std::function<int(const std::string &path, size_t max, std::string *out)>;

// Parses the file's text. Relative file names are taken from `etc_dir`; token_file is read through
// `read`. False with *error naming the key and the value (never the token) when a setting is bad.
bool parse_settings(const std::string &text, const std::string &etc_dir, const ReadFileFn &read,
                    Settings *out, std::string *error);

// Splits an http:// or https:// address; false with *why.
bool parse_url(const std::string &url, Url *out, std::string *why);

}  // namespace upload

#endif
