// The settings reader of settings_file.h, and the parse functions that many tables share: sizes, counts,
// and which unknown keys may be named. The same on every OS, over settings_input.h's checks.

#include "settings_file.h"

#include <stdint.h>

#include <utility>

#include "settings_input.h"

namespace nox_settings {

Opened read_settings_file(const std::string &root, const std::string &path, size_t max, std::string *out,
                          nox::FileId *id) {
    out->clear();
    InputFile f;
    const Opened o = f.open(path, root);
    if (id != nullptr) *id = f.id();
    if (o != Opened::kOk) return o;
    if (f.size() > max) {
        size_t got = 0;
        out->resize(max);
        if (!f.read(&(*out)[0], max, &got)) got = 0;
        out->resize(got);
        return Opened::kTooLarge;
    }
    int err = 0;
    std::string text;
    const int r = f.read_all_of(max, &text, &err);
    if (r == -2) return Opened::kTooLarge;  // it grew past the limit while it was read
    if (r != 1) return Opened::kUnreadable;
    *out = std::move(text);
    return Opened::kOk;
}

bool parse_size_value(const std::string &text, uint64_t min, uint64_t max, uint64_t *out) {
    size_t i = 0;
    uint64_t n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        const uint64_t d = static_cast<uint64_t>(text[i] - '0');
        if (n > (UINT64_MAX - d) / 10) return false;
        n = n * 10 + d;
        i++;
    }
    if (i == 0) return false;
    const std::string suffix = lower(trim(text.substr(i)));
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
    if (n < min || n > max) return false;
    *out = n;
    return true;
}

bool parse_size_key(const Line &line, const Key &key, void *member, void *, std::string *) {
    return parse_size_value(line.value, key.min, key.max, static_cast<uint64_t *>(member));
}

bool parse_count_key(const Line &line, const Key &key, void *member, void *, std::string *) {
    return line.value.find_first_not_of("0123456789") == std::string::npos &&
           parse_size_value(line.value, key.min, key.max, static_cast<uint64_t *>(member));
}

bool parse_mask32_value(const std::string &text, uint32_t *out) {
    size_t at = 0;
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        at = 2;
    }
    if (text.size() == at || text.size() - at > 16) return false;
    uint64_t value = 0;
    for (; at < text.size(); at++) {
        const char c = text[at];
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0) return false;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        if (value > 0xFFFFFFFFull) return false;
    }
    *out = static_cast<uint32_t>(value);
    return true;
}

bool parse_mask32_key(const Line &line, const Key &, void *member, void *, std::string *) {
    return parse_mask32_value(line.value, static_cast<uint32_t *>(member));
}

bool key_shown(const std::string &key) {
    if (key.empty() || key.size() > 40) return false;
    for (char c : key)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

}  // namespace nox_settings
