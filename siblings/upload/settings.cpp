// Parsing and checking of ROOT/etc/upload.conf. A bad setting is reported with its key and value, and
// the whole file counts as bad, so that a half-edited file never changes where envelopes go.

#include "settings.h"

#include <string.h>

#include <set>

#include "sibling_settings.h"

namespace upload {
namespace {

constexpr size_t kMaxTokenBytes = 8192;
constexpr size_t kMaxPemBytes = size_t{1} << 20;

using nox_settings::lower;
using nox_settings::trim;

// What a log line may show of a value: printable ASCII, at most 200 bytes.
std::string shown(const std::string &v) {
    std::string out;
    for (char c : v.substr(0, 200)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
    if (v.size() > 200) out += "...";
    return out;
}

// A whole number with an optional binary suffix (K, M, G, KiB, MiB, GiB), within [lo, hi].
bool parse_size(const std::string &v, uint64_t lo, uint64_t hi, uint64_t *out) {
    size_t i = 0;
    uint64_t n = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
        const uint64_t d = static_cast<uint64_t>(v[i] - '0');
        if (n > (UINT64_MAX - d) / 10) return false;
        n = n * 10 + d;
        i++;
    }
    if (i == 0) return false;
    const std::string suffix = lower(trim(v.substr(i)));
    int shift = 0;
    if (suffix.empty()) {
        shift = 0;
    } else if (suffix == "k" || suffix == "kib") {
        shift = 10;
    } else if (suffix == "m" || suffix == "mib") {
        shift = 20;
    } else if (suffix == "g" || suffix == "gib") {
        shift = 30;
    } else {
        return false;
    }
    if (shift > 0 && n > (UINT64_MAX >> shift)) return false;
    n <<= shift;
    if (n < lo || n > hi) return false;
    *out = n;
    return true;
}

bool is_absolute(const std::string &p) {
    if (!p.empty() && (p[0] == '/' || p[0] == '\\')) return true;
    return p.size() > 2 && ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z') && p[1] == ':' &&
           (p[2] == '/' || p[2] == '\\');
}

}  // namespace

bool parse_url(const std::string &url, Url *out, std::string *why) {
    for (unsigned char c : url) {
        if (c <= 0x20 || c >= 0x7f) {
            *why = "holds a space, a control or a non-ASCII character";
            return false;
        }
    }
    const std::string l = lower(url);
    size_t at;
    if (l.compare(0, 8, "https://") == 0) {
        out->https = true;
        at = 8;
    } else if (l.compare(0, 7, "http://") == 0) {
        out->https = false;
        at = 7;
    } else {
        *why = "is neither an http:// nor an https:// address";
        return false;
    }
    size_t end = url.find_first_of("/?#", at);
    if (end == std::string::npos) end = url.size();
    const std::string authority = url.substr(at, end - at);
    if (authority.find('@') != std::string::npos) {
        *why = "holds a user name or password (give a token_file instead)";
        return false;
    }
    std::string host = authority, port;
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        if (close == std::string::npos) {
            *why = "has an unclosed [";
            return false;
        }
        const std::string rest = host.substr(close + 1);
        host = host.substr(1, close - 1);
        if (!rest.empty()) {
            if (rest[0] != ':') {
                *why = "has text after ]";
                return false;
            }
            port = rest.substr(1);
        }
    } else {
        const size_t colon = host.rfind(':');
        if (colon != std::string::npos) {
            port = host.substr(colon + 1);
            host = host.substr(0, colon);
        }
    }
    if (host.empty()) {
        *why = "has no host";
        return false;
    }
    out->host = host;
    out->port = out->https ? 443 : 80;
    if (!port.empty() || authority.back() == ':') {
        uint64_t p = 0;
        if (!parse_size(port, 1, 65535, &p) || port.find_first_not_of("0123456789") != std::string::npos) {
            *why = "has a port that is not a number from 1 to 65535";
            return false;
        }
        out->port = static_cast<unsigned>(p);
    }
    if (end < url.size() && url[end] == '#') {
        *why = "has a fragment (#...)";
        return false;
    }
    out->path = end < url.size() ? url.substr(end) : "/";
    if (out->path[0] == '?') out->path = "/" + out->path;
    return true;
}

bool parse_settings(const std::string &text, const std::string &etc_dir, const ReadFileFn &read,
                    Settings *out, std::string *error) {
    Settings s;
    std::set<std::string> seen;
    if (memchr(text.data(), '\0', text.size()) != nullptr) {
        *error = "holds a NUL byte";
        return false;
    }
    auto bad = [&](const std::string &key, const std::string &value, const std::string &why) {
        *error = key + " = '" + shown(value) + "': " + why;
        return false;
    };
    auto file_path = [&](const std::string &v) { return is_absolute(v) ? v : etc_dir + "/" + v; };

    const bool whole = nox_settings::for_each_line(text, [&](const nox_settings::Line &line) {
        if (!line.has_value) {
            *error = "line " + std::to_string(line.number) + " '" + shown(line.text) + "' is not key = value";
            return false;
        }
        const std::string &key = line.key;
        const std::string &value = line.value;
        if (!seen.insert(key).second) return bad(key, value, "given twice");
        uint64_t n = 0;
        if (key == "url") {
            std::string why;
            if (!value.empty() && !parse_url(value, &s.parts, &why)) return bad(key, value, why);
            s.url = value;
        } else if (key == "ca_file" || key == "cert_file" || key == "key_file") {
            if (value.empty()) return bad(key, value, "names no file");
            std::string pem;
            const std::string path = file_path(value);
            const int r = read(path, kMaxPemBytes, &pem);
            if (r != 1) return bad(key, value, r == 0 ? "no such file" : "cannot be read");
            (key == "ca_file" ? s.ca_file : key == "cert_file" ? s.cert_file : s.key_file) = path;
        } else if (key == "token_file") {
            if (value.empty()) return bad(key, value, "names no file");
            const std::string path = file_path(value);
            std::string token;
            const int r = read(path, kMaxTokenBytes, &token);
            if (r != 1) return bad(key, value, r == 0 ? "no such file" : "cannot be read or is too large");
            token = trim(token);
            while (!token.empty() && token.back() == '\n') token = trim(token.substr(0, token.size() - 1));
            bool printable = !token.empty();
            for (unsigned char c : token) printable = printable && c > 0x20 && c < 0x7f;
            if (!printable) return bad(key, value, "holds no token (one line of printable characters)");
            s.token_file = path;
            s.token = token;
        } else if (key == "batch_max_envelopes") {
            if (!parse_size(value, 1, 1000000, &n))
                return bad(key, value, "wants a number from 1 to 1000000");
            s.batch_max_envelopes = n;
        } else if (key == "batch_max_bytes") {
            if (!parse_size(value, 1024, uint64_t{1} << 30, &n))
                return bad(key, value, "wants a size from 1K to 1G");
            s.batch_max_bytes = n;
        } else if (key == "segment_max_bytes") {
            if (!parse_size(value, 4096, uint64_t{4} << 30, &n))
                return bad(key, value, "wants a size from 4K to 4G");
            s.limits.segment_max_bytes = n;
        } else if (key == "spool_max_bytes") {
            if (!parse_size(value, 8192, uint64_t{1} << 50, &n))
                return bad(key, value, "wants a size from 8K up");
            s.limits.spool_max_bytes = n;
        } else if (key == "timeout_seconds") {
            if (!parse_size(value, 1, 3600, &n) || value.find_first_not_of("0123456789") != std::string::npos)
                return bad(key, value, "wants whole seconds from 1 to 3600");
            s.timeout_seconds = static_cast<uint32_t>(n);
        } else if (key == "drain_rate") {
            if (!parse_size(value, 0, 1000000, &n) ||
                value.find_first_not_of("0123456789") != std::string::npos)
                return bad(key, value, "wants whole envelopes per second from 0 (unlimited) to 1000000");
            s.drain_rate = n;
        } else {
            return bad(key, value, "unknown setting");
        }
        return true;
    });
    if (!whole) return false;
    if (s.limits.spool_max_bytes < 2 * s.limits.segment_max_bytes) {
        return bad(
            "spool_max_bytes", std::to_string(s.limits.spool_max_bytes),
            "must be at least twice segment_max_bytes (" + std::to_string(s.limits.segment_max_bytes) + ")");
    }
    if (!s.key_file.empty() && s.cert_file.empty()) return bad("key_file", s.key_file, "needs a cert_file");
    if (!s.token.empty() && !s.url.empty() && !s.parts.https) {
        return bad("token_file", s.token_file,
                   "needs an https url: the token must not cross the network in the clear");
    }
    *out = std::move(s);
    return true;
}

}  // namespace upload
