// Parsing of the agent's log settings (see log_settings.h).

#include "log_settings.h"

#include <cctype>
#include <cstdlib>

namespace agent {

namespace {

constexpr uint64_t kMinRotateSize = 64ull << 10;
constexpr uint64_t kMaxRotateSize = 4ull << 30;

std::string trim(const std::string &s) {
    size_t b = 0, e = s.size();
    while (b < e && isspace(static_cast<unsigned char>(s[b]))) b++;
    while (e > b && isspace(static_cast<unsigned char>(s[e - 1]))) e--;
    return s.substr(b, e - b);
}

bool parse_level(const std::string &v, int *out) {
    static const char *const kNames[] = {"crit", "err", "info", "debug"};
    for (int i = 0; i < 4; i++) {
        if (v == kNames[i]) {
            *out = i;
            return true;
        }
    }
    return false;
}

bool parse_size(const std::string &v, uint64_t *out) {
    if (v.empty() || !isdigit(static_cast<unsigned char>(v[0]))) return false;
    size_t digits = 0;
    while (digits < v.size() && isdigit(static_cast<unsigned char>(v[digits]))) digits++;
    if (digits > 12) return false;
    uint64_t n = strtoull(v.substr(0, digits).c_str(), nullptr, 10);
    const std::string unit = v.substr(digits);
    if (unit == "K" || unit == "k") {
        n <<= 10;
    } else if (unit == "M" || unit == "m") {
        n <<= 20;
    } else if (unit == "G" || unit == "g") {
        n <<= 30;
    } else if (!unit.empty()) {
        return false;
    }
    if (n < kMinRotateSize || n > kMaxRotateSize) return false;
    *out = n;
    return true;
}

}  // namespace

LogSettings parse_log_settings(const std::string &text, std::vector<std::string> *problems) {
    LogSettings s;
    size_t start = 0;
    for (int number = 1; start < text.size(); number++) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == '#') continue;
        const size_t eq = line.find('=');
        const std::string key = eq == std::string::npos ? line : trim(line.substr(0, eq));
        const std::string value = eq == std::string::npos ? std::string() : trim(line.substr(eq + 1));
        const std::string where = "line " + std::to_string(number) + " ('" + line + "')";
        if (eq == std::string::npos) {
            problems->push_back(where + ": not key = value");
        } else if (key == "level") {
            if (!parse_level(value, &s.level))
                problems->push_back(where + ": level is crit, err, info or debug");
        } else if (key == "rotate_size") {
            if (!parse_size(value, &s.rotate_size))
                problems->push_back(where + ": rotate_size is a size from 64K to 4G, such as 10M");
        } else {
            problems->push_back(where + ": unknown setting '" + key + "'");
        }
    }
    return s;
}

}  // namespace agent
