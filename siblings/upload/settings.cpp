// Parsing and checking of ROOT/etc/upload.conf. A bad setting is reported with its key and line, and
// the whole file counts as bad, so that a half-edited file never changes where envelopes go.

#include "settings.h"

#include <string.h>

#include <map>

#include "settings_file.h"
#include "settings_input.h"

namespace upload {
namespace {

// Both caps are spelled out again as text ("8 KiB", "1 MiB") in the messages of parse_settings, so
// a changed value must be changed there too.
constexpr size_t kMaxTokenBytes = 8192;
constexpr size_t kMaxPemBytes = size_t{1} << 20;

using nox_settings::lower;
using nox_settings::trim;

using nox_settings::key_shown;

// A whole number with an optional binary suffix (K, M, G, KiB, MiB, GiB), within [lo, hi].
bool parse_size(const std::string &v, uint64_t lo, uint64_t hi, uint64_t *out) {
    return nox_settings::parse_size_value(v, lo, hi, out);
}

// Standard base64 with padding, used for the Basic credentials. Three bytes become four characters
// of six bits each: "a:b" is 0x613A62, which splits into 24, 19, 41, 34 and gives "YTpi".
std::string base64(const std::string &in) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 2 < size rather than i < size - 2, because size - 2 would wrap for inputs
    // shorter than two bytes. The casts to unsigned char keep bytes from 0x80 up from being
    // sign-extended into the other bits of v.
    for (; i + 2 < in.size(); i += 3) {
        const uint32_t v = (uint32_t{static_cast<unsigned char>(in[i])} << 16) |
                           (uint32_t{static_cast<unsigned char>(in[i + 1])} << 8) |
                           static_cast<unsigned char>(in[i + 2]);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two bytes are left over; the missing ones count as zero bits and '=' fills the group
    // to four characters. "a" gives "YQ==" and "a:" gives "YTo=".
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

// Accepts both slash styles and a drive letter with a slash after its colon. "C:x" counts as
// relative, so parse_settings would put etc_dir in front of it. OR with 0x20 folds the letter to
// lower case.
bool is_absolute(const std::string &p) {
    if (!p.empty() && (p[0] == '/' || p[0] == '\\')) return true;
    return p.size() > 2 && ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z') && p[1] == ':' &&
           (p[2] == '/' || p[2] == '\\');
}

// Text of a url's query with its %XX escapes decoded, and '+' as a blank when `plus` (a value as a server
// that echoes it would show it).
std::string percent_decoded(const std::string &text, bool plus) {
    const auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        c = static_cast<char>(c | 0x20);
        return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += plus && text[i] == '+' ? ' ' : text[i];
        }
    }
    return out;
}

// A query parameter's name with its %XX escapes decoded, lower case, for the comparison below.
std::string decoded_name(const std::string &name) {
    return lower(percent_decoded(name, false));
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

std::vector<std::string> url_secrets(const std::string &url) {
    std::vector<std::string> out;
    const auto add = [&out](const std::string &v) {
        if (!v.empty()) out.push_back(v);
        const std::string d = percent_decoded(v, true);
        if (!d.empty() && d != v) out.push_back(d);
    };
    const size_t scheme = url.find("://");
    const size_t at = scheme == std::string::npos ? 0 : scheme + 3;
    size_t end = url.find_first_of("/?#", at);
    if (end == std::string::npos) end = url.size();
    const size_t user_end = url.rfind('@', end == 0 ? 0 : end - 1);
    if (scheme != std::string::npos && user_end != std::string::npos && user_end >= at && user_end < end) {
        const std::string info = url.substr(at, user_end - at);
        const size_t colon = info.find(':');
        add(info.substr(0, colon));
        if (colon != std::string::npos) add(info.substr(colon + 1));
    }
    const size_t query = url.find('?', end);
    if (query == std::string::npos) return out;
    size_t query_end = url.find('#', query);
    if (query_end == std::string::npos) query_end = url.size();
    for (size_t p = query + 1; p < query_end;) {
        size_t amp = url.find('&', p);
        if (amp == std::string::npos || amp > query_end) amp = query_end;
        const std::string param = url.substr(p, amp - p);
        const size_t eq = param.find('=');
        if (eq != std::string::npos && secret_parameter(param.substr(0, eq))) add(param.substr(eq + 1));
        p = amp + 1;
    }
    return out;
}

void use_url(Settings *s, size_t i) {
    s->url = s->urls[i];
    s->parts = s->urls_parts[i];
}

// Splits the address into scheme, host, port and path. Fields of *out are filled along the way, so
// after a false return it may be half written; parse_settings passes the parts of a local Settings
// that it drops on failure.
bool parse_url(const std::string &url, Url *out, std::string *why) {
    // The unsigned type matters: as a negative char, a byte from 0x80 up would be reported through
    // the first test instead of the second, and the range logic would depend on the platform's
    // char.
    for (unsigned char c : url) {
        if (c <= 0x20 || c >= 0x7f) {
            *why = "holds a space, a control or a non-ASCII character";
            return false;
        }
    }
    // The lower-cased copy serves only to recognise the scheme in any case. Host and path are cut
    // from the url itself, because a path may be case-sensitive.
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
    // The authority ends at the first '/', '?' or '#', or at the end of the text. Cutting it here
    // first means that an '@' or ':' later in the path or query is not taken for a user name or a
    // port.
    size_t end = url.find_first_of("/?#", at);
    if (end == std::string::npos) end = url.size();
    const std::string authority = url.substr(at, end - at);
    if (authority.find('@') != std::string::npos) {
        *why = "holds a user name or password (give user and password_file instead)";
        return false;
    }
    std::string host = authority, port;
    // An IPv6 address holds colons itself, so it is bracketed and the port is looked for only
    // after the ']'. "[::1]:8123" gives host "::1" and port "8123"; the brackets are dropped,
    // which is the form is_loopback_host compares with.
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
    // A missing port keeps the scheme's default, but a bare trailing colon is an error: port is
    // empty then, and the test on the authority's last character sends it to parse_size, which
    // refuses it.
    if (!port.empty() || authority.back() == ':') {
        uint64_t p = 0;
        // parse_size alone would take "8k" as port 8192; the digit test rules suffixes out.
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
    // The path keeps its query, and it starts with '/' in every case: nothing after the host
    // becomes "/", and "?x=1" becomes "/?x=1".
    out->path = end < url.size() ? url.substr(end) : "/";
    if (out->path[0] == '?') out->path = "/" + out->path;
    return true;
}

// Judges the text alone and looks up no name, so another name that resolves to this machine is not
// loopback here. parse_settings relies on it to decide whether a password may go over plain http.
bool is_loopback_host(const std::string &host) {
    const std::string h = lower(host);
    if (h == "localhost" || h == "localhost." || h == "::1" || h == "0:0:0:0:0:0:0:1") return true;
    // 127.a.b.c in dotted decimal, each part 0..255.
    int parts = 0, value = -1;
    // Runs one step past the end so that the last part is closed by the same branch as the others.
    // value is -1 while a part has no digits, which refuses "127..0.1" and a trailing dot; the
    // first part must equal 127.
    for (size_t i = 0; i <= h.size(); ++i) {
        if (i == h.size() || h[i] == '.') {
            if (value < 0 || (parts == 0 && value != 127)) return false;
            parts++;
            value = -1;
        } else if (h[i] >= '0' && h[i] <= '9') {
            value = (value < 0 ? 0 : value * 10) + (h[i] - '0');
            // Checked after each digit, so value cannot overflow however long the run of digits
            // is.
            if (value > 255) return false;
        } else {
            return false;
        }
    }
    // Short forms such as "127.1" have fewer than four parts and are refused.
    return parts == 4;
}

namespace {

using nox_settings::Key;
using nox_settings::Line;

// What the rows' parse functions read files through.
struct Context {
    std::string etc_dir;
    const ReadFileFn *read;
};

std::string file_path(const Context &c, const std::string &v) {
    return is_absolute(v) ? v : c.etc_dir + "/" + v;
}

// A secret: one line of printable characters from a file only its owner may read into *out_secret; with
// one_line false (a private key) the text is only checked to be readable and not empty.
bool read_secret(const std::string &path, bool one_line, bool may_be_empty, std::string *out_secret,
                 std::string *why) {
    nox_settings::InputFile f;
    const nox_settings::Opened o = f.open(path, std::string());
    if (o != nox_settings::Opened::kOk) {
        *why = std::string("the file ") + nox_settings::opened_text(o);
        return false;
    }
    std::string who;
    if (!f.private_to_owner(&who)) {
        *why = "the file is refused: " + who + "; let only its owner read it (chmod 600)";
        return false;
    }
    std::string v;
    const size_t max = one_line ? kMaxTokenBytes : kMaxPemBytes;
    if (f.size() > max || !f.read_all(max, &v)) {
        *why = std::string("the file cannot be read or is larger than ") + (one_line ? "8 KiB" : "1 MiB");
        return false;
    }
    if (!one_line) {
        if (v.empty()) *why = "the file is empty";
        return !v.empty();
    }
    v = trim(v);
    while (!v.empty() && v.back() == '\n') v = trim(v.substr(0, v.size() - 1));
    bool printable = may_be_empty || !v.empty();
    for (unsigned char c : v) printable = printable && c >= 0x20 && c < 0x7f;
    if (!printable) {
        *why = "the file holds no secret (one line of printable characters)";
        return false;
    }
    *out_secret = v;
    return true;
}

// ---- the rows' parse functions; `member` is what the row's accessor gives -----------------------------

// url, one line per address (in the order given): the first is the one used until it fails. An empty
// value stands alone: no url at all.
bool parse_url_key(const Line &line, const Key &, void *member, void *, std::string *why) {
    Settings *s = static_cast<Settings *>(member);
    Url parts;
    if (!line.value.empty() && !parse_url(line.value, &parts, why)) return false;
    if (line.value.empty()) return true;
    for (const std::string &u : s->urls) {
        if (u == line.value) {
            *why = "names the same address as an earlier url line";
            return false;
        }
    }
    if (s->urls.size() >= kMaxUrls) {
        *why = "is one url line too many (at most " + std::to_string(kMaxUrls) + ")";
        return false;
    }
    s->urls.push_back(line.value);
    s->urls_parts.push_back(parts);
    if (s->urls.size() == 1) use_url(s, 0);
    return true;
}

// ca_file, cert_file: a PEM file read through the context's reader; the member is its path.
bool parse_pem_key(const Line &line, const Key &, void *member, void *context, std::string *why) {
    const Context &c = *static_cast<const Context *>(context);
    if (line.value.empty()) {
        *why = "names no file";
        return false;
    }
    std::string pem;
    const std::string path = file_path(c, line.value);
    const int r = (*c.read)(path, kMaxPemBytes, &pem);
    if (r != 1) {
        *why = r == 0 ? "no such file" : "the file cannot be read or is larger than 1 MiB";
        return false;
    }
    *static_cast<std::string *>(member) = path;
    return true;
}

// key_file, token_file, password_file: the member is the record, which keeps the path and the secret.
template <bool kOneLine, bool kMayBeEmpty, std::string Settings::*kPath, std::string Settings::*kSecret>
bool parse_secret_key(const Line &line, const Key &, void *member, void *context, std::string *why) {
    Settings *s = static_cast<Settings *>(member);
    if (line.value.empty()) {
        *why = "names no file";
        return false;
    }
    s->*kPath = file_path(*static_cast<const Context *>(context), line.value);
    std::string unused;
    return read_secret(s->*kPath, kOneLine, kMayBeEmpty, kSecret != nullptr ? &(s->*kSecret) : &unused, why);
}

bool parse_user_key(const Line &line, const Key &, void *member, void *, std::string *) {
    bool fine = !line.value.empty() && line.value.size() <= 256;
    for (unsigned char c : line.value) fine = fine && c > 0x20 && c < 0x7f && c != ':';
    if (fine) *static_cast<std::string *>(member) = line.value;
    return fine;
}

// Whole seconds into a 32-bit member.
bool parse_seconds_key(const Line &line, const Key &key, void *member, void *context, std::string *why) {
    uint64_t n = 0;
    if (!nox_settings::parse_count_key(line, key, &n, context, why)) return false;
    *static_cast<uint32_t *>(member) = static_cast<uint32_t>(n);
    return true;
}

void *whole_record(void *record) {
    return record;
}
void *segment_max_bytes(void *record) {
    return &static_cast<Settings *>(record)->limits.segment_max_bytes;
}
void *spool_max_bytes(void *record) {
    return &static_cast<Settings *>(record)->limits.spool_max_bytes;
}
void *memory_hold_max_bytes(void *record) {
    return &static_cast<Settings *>(record)->limits.memory_hold_max_bytes;
}

using nox_settings::member;
using nox_settings::parse_count_key;
using nox_settings::parse_size_key;

// The keys of upload.conf, one row each: name, parse, min, max, member, what a bad value is told.
const Key kKeys[] = {
    {"url", parse_url_key, 0, 0, whole_record, ""},
    {"ca_file", parse_pem_key, 0, 0, member<&Settings::ca_file>, ""},
    {"cert_file", parse_pem_key, 0, 0, member<&Settings::cert_file>, ""},
    {"key_file", parse_secret_key<false, false, &Settings::key_file, nullptr>, 0, 0, whole_record, ""},
    {"token_file", parse_secret_key<true, false, &Settings::token_file, &Settings::token>, 0, 0, whole_record,
     ""},
    {"password_file", parse_secret_key<true, true, &Settings::password_file, &Settings::password>, 0, 0,
     whole_record, ""},
    {"user", parse_user_key, 0, 0, member<&Settings::user>,
     "wants a user name of printable characters without ':' or blanks"},
    {"batch_max_envelopes", parse_size_key, 1, 1000000, member<&Settings::batch_max_envelopes>,
     "wants a number from 1 to 1000000"},
    {"batch_max_bytes", parse_size_key, 1024, uint64_t{1} << 30, member<&Settings::batch_max_bytes>,
     "wants a size from 1K to 1G"},
    {"segment_max_bytes", parse_size_key, 4096, uint64_t{4} << 30, segment_max_bytes,
     "wants a size from 4K to 4G"},
    {"spool_max_bytes", parse_size_key, 8192, uint64_t{1} << 50, spool_max_bytes, "wants a size from 8K up"},
    {"memory_hold_max_bytes", parse_size_key, 0, uint64_t{1} << 40, memory_hold_max_bytes,
     "wants a size from 0 to 1T"},
    {"low_speed_limit", parse_size_key, 1, uint64_t{1} << 30, member<&Settings::low_speed_limit>,
     "wants bytes a second from 1 to 1G"},
    {"timeout_seconds", parse_seconds_key, 1, 3600, member<&Settings::timeout_seconds>,
     "wants whole seconds from 1 to 3600"},
    {"connect_timeout_seconds", parse_seconds_key, 1, 300, member<&Settings::connect_timeout_seconds>,
     "wants whole seconds from 1 to 300"},
    {"drain_rate", parse_count_key, 0, 1000000, member<&Settings::drain_rate>,
     "wants whole envelopes per second from 0 (unlimited) to 1000000"},
};

}  // namespace

bool parse_settings(const std::string &text, const std::string &etc_dir, const ReadFileFn &read,
                    Settings *out, std::string *error) {
    Settings s;
    if (memchr(text.data(), '\0', text.size()) != nullptr) {
        *error = "holds a NUL byte";
        return false;
    }
    std::map<std::string, int> line_of;
    // "key (line N): why": the key and where it stands, never the value, which may be anything the file
    // holds (a link made to another file would show that file's text).
    bool refused = false;  // a line that cannot be used (a url given again is not one)
    auto bad_at = [&](const std::string &key, int line, const std::string &why) {
        *error = key + " (line " + std::to_string(line) + "): " + why;
        refused = true;
        return false;
    };
    Context context{etc_dir, &read};
    // The first line that cannot be used makes the whole file bad.
    const bool whole = nox_settings::parse_settings_text(
        text, kKeys, sizeof kKeys / sizeof kKeys[0], &s, &context, [&](const nox_settings::Problem &p) {
            const int n = p.line->number;
            const std::string &key = p.line->key;
            switch (p.kind) {
                case nox_settings::Problem::kNoKeyValue:
                    *error = "line " + std::to_string(n) + " is not key = value";
                    refused = true;
                    return false;
                case nox_settings::Problem::kUnknown:
                    return bad_at(key_shown(key) ? key : std::string("a setting"), n, "unknown setting");
                case nox_settings::Problem::kTwice:
                    if (key == "url") return true;  // several addresses, in order
                    return bad_at(key, n, "given twice (first on line " + std::to_string(p.first_line) + ")");
                default:
                    return bad_at(key, n, p.why);
            }
        });
    if (!whole && refused) return false;
    // Where each key stood, for the checks across keys.
    nox_settings::for_each_line(text, [&](const Line &line) {
        if (line_of.count(line.key) == 0) line_of[line.key] = line.number;
        return true;
    });
    auto at = [&](const char *key) { return line_of.count(key) != 0 ? line_of[key] : 0; };
    // An empty url means no delivery: beside an address it would be a half-edited file.
    int empty_url = 0, url_lines = 0;
    nox_settings::for_each_line(text, [&](const Line &line) {
        if (line.has_value && line.key == "url") {
            url_lines++;
            if (line.value.empty() && empty_url == 0) empty_url = line.number;
        }
        return true;
    });
    if (empty_url != 0 && url_lines > 1) return bad_at("url", empty_url, "is empty beside another url line");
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
    // Every url gets the credentials: each must keep them off the network in the clear.
    for (const Url &parts : s.urls_parts) {
        if (!s.token.empty() && !parts.https) {
            return bad_at("token_file", at("token_file"),
                          "needs an https url: the token must not cross the network in the clear");
        }
        if (!s.user.empty() && !parts.https && !is_loopback_host(parts.host)) {
            return bad_at("user", at("user"),
                          "basic authentication needs an https url or a loopback address (127.0.0.0/8, ::1, "
                          "localhost): the password must not cross the network in the clear");
        }
    }
    if (!s.token.empty()) s.authorization = "Bearer " + s.token;
    if (!s.user.empty()) s.authorization = "Basic " + base64(s.user + ":" + s.password);
    *out = std::move(s);
    return true;
}

}  // namespace upload
