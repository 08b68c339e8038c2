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
    uint64_t n = 0;
    for (; digits < v.size() && isdigit(static_cast<unsigned char>(v[digits])); digits++) {
        n = n * 10 + static_cast<uint64_t>(v[digits] - '0');
        if (n > kMaxRotateSize) return false;  // long before it could wrap
    }
    const std::string unit = v.substr(digits);
    int shift = 0;
    if (unit == "K" || unit == "k") {
        shift = 10;
    } else if (unit == "M" || unit == "m") {
        shift = 20;
    } else if (unit == "G" || unit == "g") {
        shift = 30;
    } else if (!unit.empty()) {
        return false;
    }
    if (n > kMaxRotateSize >> shift) return false;
    n <<= shift;
    if (n < kMinRotateSize) return false;
    *out = n;
    return true;
}

}  // namespace

LogSettings parse_log_settings(const std::string &text, std::vector<std::string> *problems) {
    // What is said of a line is its number and the key it should have had: never its text, which may be
    // anything (a settings file can be made a link to any file).
    LogSettings s;
    bool level_read = false;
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
        const std::string where = "line " + std::to_string(number);
        if (eq == std::string::npos) {
            problems->push_back(where + ": not key = value");
        } else if (key == "level") {
            level_read = parse_level(value, &s.level);
            if (!level_read) problems->push_back(where + ": level is crit, err, info or debug");
        } else if (key == "rotate_size") {
            if (!parse_size(value, &s.rotate_size))
                problems->push_back(where + ": rotate_size is a size from 64K to 4G, such as 10M");
        } else {
            problems->push_back(where + ": unknown setting (the settings are level and rotate_size)");
        }
    }
    // A file that was meant to say something and could not be read whole: the log says less than every
    // detail until it is mended.
    if (!problems->empty() && !level_read) {
        s.level = kFallbackLevel;
        s.fell_back = true;
    }
    return s;
}

}  // namespace agent
