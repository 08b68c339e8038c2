// Parsing and checking of ROOT/etc/upload.conf. A bad setting is reported with its key and line, and
// the whole file counts as bad, so that a half-edited file never changes where envelopes go.

#include "settings.h"

#include <string.h>

#include <map>
#include <set>

#include "settings_file.h"
#include "sibling_settings.h"

namespace upload {
namespace {

constexpr size_t kMaxTokenBytes = 8192;
constexpr size_t kMaxPemBytes = size_t{1} << 20;

using nox_settings::lower;
using nox_settings::trim;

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

// Whether an unknown key may be named in a line: a short word of letters, digits and '_' (what a mistyped
// key looks like); anything else may be the text of a file that is not a settings file at all.
bool key_shown(const std::string &k) {
    if (k.empty() || k.size() > 40) return false;
    for (char c : k)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

std::string base64(const std::string &in) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const uint32_t v = (uint32_t{static_cast<unsigned char>(in[i])} << 16) |
                           (uint32_t{static_cast<unsigned char>(in[i + 1])} << 8) |
                           static_cast<unsigned char>(in[i + 2]);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (i < in.size()) {
        uint32_t v = uint32_t{static_cast<unsigned char>(in[i])} << 16;
        if (i + 1 < in.size()) v |= uint32_t{static_cast<unsigned char>(in[i + 1])} << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

bool is_absolute(const std::string &p) {
    if (!p.empty() && (p[0] == '/' || p[0] == '\\')) return true;
    return p.size() > 2 && ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z') && p[1] == ':' &&
           (p[2] == '/' || p[2] == '\\');
}

// A query parameter's name with its %XX escapes decoded, lower case, for the comparison below.
std::string decoded_name(const std::string &name) {
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        const auto hex = [](char c) {
            if (c >= '0' && c <= '9') return c - '0';
            c = static_cast<char>(c | 0x20);
            return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        };
        if (name[i] == '%' && i + 2 < name.size() && hex(name[i + 1]) >= 0 && hex(name[i + 2]) >= 0) {
            out += static_cast<char>(hex(name[i + 1]) * 16 + hex(name[i + 2]));
            i += 2;
        } else {
            out += name[i];
        }
    }
    return lower(out);
}

// Whether a query parameter's value is a secret by its name: one of the names below, alone or as the last
// word of the name ("api_key", "access-token", "X-Amz-Signature").
bool secret_parameter(const std::string &name) {
    static const char *const kSecretNames[] = {"password", "pass", "token",    "key",
                                               "secret",   "auth", "signature"};
    const std::string n = decoded_name(name);
    for (const char *secret : kSecretNames) {
        const size_t len = strlen(secret);
        if (n.size() < len || n.compare(n.size() - len, len, secret) != 0) continue;
        if (n.size() == len) return true;
        const char before = n[n.size() - len - 1];
        if (before == '_' || before == '-' || before == '.') return true;
    }
    return false;
}

}  // namespace

std::string shown_url(const std::string &url) {
    const size_t scheme = url.find("://");
    const size_t at = scheme == std::string::npos ? 0 : scheme + 3;
    size_t end = url.find_first_of("/?#", at);
    if (end == std::string::npos) end = url.size();
    std::string out = url.substr(0, at);
    const size_t user_end = url.rfind('@', end == 0 ? 0 : end - 1);
    if (scheme != std::string::npos && user_end != std::string::npos && user_end >= at && user_end < end) {
        out += "***";
        out.append(url, user_end, end - user_end);
    } else {
        out.append(url, at, end - at);
    }
    const size_t query = url.find('?', end);
    const size_t fragment = url.find('#', end);
    const size_t query_end = fragment == std::string::npos ? url.size() : fragment;
    if (query == std::string::npos || query > query_end) {
        out.append(url, end, std::string::npos);
        return out;
    }
    out.append(url, end, query + 1 - end);
    size_t p = query + 1;
    while (p <= query_end) {
        size_t amp = url.find('&', p);
        if (amp == std::string::npos || amp > query_end) amp = query_end;
        const std::string param = url.substr(p, amp - p);
        const size_t eq = param.find('=');
        if (eq != std::string::npos && secret_parameter(param.substr(0, eq))) {
            out += param.substr(0, eq + 1) + "***";
        } else {
            out += param;
        }
        if (amp < query_end) out += '&';
        p = amp + 1;
    }
    out.append(url, query_end, std::string::npos);
    return out;
}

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
        *why = "holds a user name or password (give user and password_file instead)";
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

bool is_loopback_host(const std::string &host) {
    const std::string h = lower(host);
    if (h == "localhost" || h == "localhost." || h == "::1" || h == "0:0:0:0:0:0:0:1") return true;
    // 127.a.b.c in dotted decimal, each part 0..255.
    int parts = 0, value = -1;
    for (size_t i = 0; i <= h.size(); ++i) {
        if (i == h.size() || h[i] == '.') {
            if (value < 0 || (parts == 0 && value != 127)) return false;
            parts++;
            value = -1;
        } else if (h[i] >= '0' && h[i] <= '9') {
            value = (value < 0 ? 0 : value * 10) + (h[i] - '0');
            if (value > 255) return false;
        } else {
            return false;
        }
    }
    return parts == 4;
}

int read_settings_file(const std::string &root, const std::string &path, size_t max, std::string *out,
                       std::string *why) {
    out->clear();
    nox_settings::InputFile f;
    const nox_settings::Opened o = f.open(path, root);
    if (o == nox_settings::Opened::kMissing) return 0;
    if (o != nox_settings::Opened::kOk) {
        *why = nox_settings::opened_text(o);
        return -1;
    }
    if (f.size() > max || !f.read_all(max, out)) {
        *why = f.size() > max ? "is larger than " + std::to_string(max) + " bytes" : "cannot be read";
        return -1;
    }
    return 1;
}

bool parse_settings(const std::string &text, const std::string &etc_dir, const ReadFileFn &read,
                    Settings *out, std::string *error) {
    Settings s;
    std::set<std::string> seen;
    if (memchr(text.data(), '\0', text.size()) != nullptr) {
        *error = "holds a NUL byte";
        return false;
    }
    int number = 0;  // the line being judged
    std::map<std::string, int> line_of;
    // "key (line N): why": the key and where it stands, never the value, which may be anything the file
    // holds (a link made to another file would show that file's text).
    auto bad_at = [&](const std::string &key, int line, const std::string &why) {
        *error = key + " (line " + std::to_string(line) + "): " + why;
        return false;
    };
    auto bad = [&](const std::string &key, const std::string &why) { return bad_at(key, number, why); };
    auto file_path = [&](const std::string &v) { return is_absolute(v) ? v : etc_dir + "/" + v; };
    // A secret: one line of printable characters from a file only its owner may read.
    // With one_line false (a private key) the text is only checked to be readable and not empty.
    auto secret = [&](const std::string &key, const std::string &value, std::string *path,
                      std::string *out_secret, bool one_line, bool may_be_empty) {
        if (value.empty()) return bad(key, "names no file");
        *path = file_path(value);
        nox_settings::InputFile f;
        const nox_settings::Opened o = f.open(*path, std::string());
        if (o != nox_settings::Opened::kOk)
            return bad(key, std::string("the file ") + nox_settings::opened_text(o));
        std::string why;
        if (!f.private_to_owner(&why))
            return bad(key, "the file is refused: " + why + "; let only its owner read it (chmod 600)");
        std::string v;
        const size_t max = one_line ? kMaxTokenBytes : kMaxPemBytes;
        if (f.size() > max || !f.read_all(max, &v))
            return bad(key, std::string("the file cannot be read or is larger than ") +
                                (one_line ? "8 KiB" : "1 MiB"));
        if (!one_line) {
            if (v.empty()) return bad(key, "the file is empty");
            return true;
        }
        v = trim(v);
        while (!v.empty() && v.back() == '\n') v = trim(v.substr(0, v.size() - 1));
        bool printable = may_be_empty || !v.empty();
        for (unsigned char c : v) printable = printable && c >= 0x20 && c < 0x7f;
        if (!printable) return bad(key, "the file holds no secret (one line of printable characters)");
        *out_secret = v;
        return true;
    };

    const bool whole = nox_settings::for_each_line(text, [&](const nox_settings::Line &line) {
        number = line.number;
        if (!line.has_value) {
            *error = "line " + std::to_string(line.number) + " is not key = value";
            return false;
        }
        const std::string &key = line.key;
        const std::string &value = line.value;
        if (!seen.insert(key).second) {
            if (!key_shown(key)) return bad("a setting", "given twice");
            return bad(key, "given twice (first on line " + std::to_string(line_of[key]) + ")");
        }
        line_of[key] = line.number;
        uint64_t n = 0;
        if (key == "url") {
            std::string why;
            if (!value.empty() && !parse_url(value, &s.parts, &why)) return bad(key, why);
            s.url = value;
        } else if (key == "ca_file" || key == "cert_file") {
            if (value.empty()) return bad(key, "names no file");
            std::string pem;
            const std::string path = file_path(value);
            const int r = read(path, kMaxPemBytes, &pem);
            if (r != 1)
                return bad(key, r == 0 ? "no such file" : "the file cannot be read or is larger than 1 MiB");
            (key == "ca_file" ? s.ca_file : s.cert_file) = path;
        } else if (key == "key_file") {
            std::string unused;
            if (!secret(key, value, &s.key_file, &unused, false, false)) return false;
        } else if (key == "token_file") {
            if (!secret(key, value, &s.token_file, &s.token, true, false)) return false;
        } else if (key == "password_file") {
            if (!secret(key, value, &s.password_file, &s.password, true, true)) return false;
        } else if (key == "user") {
            bool fine = !value.empty() && value.size() <= 256;
            for (unsigned char c : value) fine = fine && c > 0x20 && c < 0x7f && c != ':';
            if (!fine) return bad(key, "wants a user name of printable characters without ':' or blanks");
            s.user = value;
        } else if (key == "batch_max_envelopes") {
            if (!parse_size(value, 1, 1000000, &n)) return bad(key, "wants a number from 1 to 1000000");
            s.batch_max_envelopes = n;
        } else if (key == "batch_max_bytes") {
            if (!parse_size(value, 1024, uint64_t{1} << 30, &n))
                return bad(key, "wants a size from 1K to 1G");
            s.batch_max_bytes = n;
        } else if (key == "segment_max_bytes") {
            if (!parse_size(value, 4096, uint64_t{4} << 30, &n))
                return bad(key, "wants a size from 4K to 4G");
            s.limits.segment_max_bytes = n;
        } else if (key == "spool_max_bytes") {
            if (!parse_size(value, 8192, uint64_t{1} << 50, &n)) return bad(key, "wants a size from 8K up");
            s.limits.spool_max_bytes = n;
        } else if (key == "memory_hold_max_bytes") {
            if (!parse_size(value, 0, uint64_t{1} << 40, &n)) return bad(key, "wants a size from 0 to 1T");
            s.limits.memory_hold_max_bytes = n;
        } else if (key == "low_speed_limit") {
            if (!parse_size(value, 1, uint64_t{1} << 30, &n))
                return bad(key, "wants bytes a second from 1 to 1G");
            s.low_speed_limit = n;
        } else if (key == "timeout_seconds" || key == "connect_timeout_seconds") {
            const bool connect = key == "connect_timeout_seconds";
            const uint64_t hi = connect ? 300 : 3600;
            if (!parse_size(value, 1, hi, &n) || value.find_first_not_of("0123456789") != std::string::npos)
                return bad(key, "wants whole seconds from 1 to " + std::to_string(hi));
            (connect ? s.connect_timeout_seconds : s.timeout_seconds) = static_cast<uint32_t>(n);
        } else if (key == "drain_rate") {
            if (!parse_size(value, 0, 1000000, &n) ||
                value.find_first_not_of("0123456789") != std::string::npos)
                return bad(key, "wants whole envelopes per second from 0 (unlimited) to 1000000");
            s.drain_rate = n;
        } else {
            return bad(key_shown(key) ? key : std::string("a setting"), "unknown setting");
        }
        return true;
    });
    if (!whole) return false;
    auto at = [&](const char *key) { return line_of.count(key) != 0 ? line_of[key] : 0; };
    if (s.limits.spool_max_bytes < 2 * s.limits.segment_max_bytes) {
        return bad_at("spool_max_bytes",
                      at("spool_max_bytes") != 0 ? at("spool_max_bytes") : at("segment_max_bytes"),
                      "must be at least twice segment_max_bytes (" +
                          std::to_string(s.limits.segment_max_bytes) + " bytes)");
    }
    if (!s.key_file.empty() && s.cert_file.empty())
        return bad_at("key_file", at("key_file"), "needs a cert_file");
    if (!s.password_file.empty() && s.user.empty())
        return bad_at("password_file", at("password_file"), "needs a user");
    if (!s.user.empty() && !s.token_file.empty())
        return bad_at("user", at("user"),
                      "and token_file exclude each other (both are sent as Authorization)");
    if (!s.token.empty() && !s.url.empty() && !s.parts.https) {
        return bad_at("token_file", at("token_file"),
                      "needs an https url: the token must not cross the network in the clear");
    }
    if (!s.user.empty() && !s.url.empty() && !s.parts.https && !is_loopback_host(s.parts.host)) {
        return bad_at("user", at("user"),
                      "basic authentication needs an https url or a loopback address (127.0.0.0/8, ::1, "
                      "localhost): the password must not cross the network in the clear");
    }
    if (!s.token.empty()) s.authorization = "Bearer " + s.token;
    if (!s.user.empty()) s.authorization = "Basic " + base64(s.user + ":" + s.password);
    *out = std::move(s);
    return true;
}

}  // namespace upload
