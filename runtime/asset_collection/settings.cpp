/* Parsing of the settings file: `key = value` lines, `#` comments, the keys upload_mask and pending. Every
 * problem is logged with the file, the line number and the key, never with what the line holds, and the line
 * is skipped; nothing here fails as a whole. */
#include "settings.h"

#include <cstdlib>
#include <string>

#include "ac_internal.h"

namespace asset_collection {
namespace {

std::string_view trim(std::string_view s) {
    const char *blanks = " \t\r\n\f\v";
    const size_t first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const size_t last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

// A 32-bit mask in decimal or 0x hexadecimal; no sign, no trailing text.
bool parse_mask(std::string_view text, uint32_t *out) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty() || text.size() > 16) return false;
    uint64_t value = 0;
    for (const char c : text) {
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

// Whether a key may be named in a log line: a short word of letters, digits and '_' (what a mistyped key
// looks like). Nothing else of the file is ever shown: through a link it may be any file of the host.
bool key_shown(std::string_view k) {
    if (k.empty() || k.size() > 40) return false;
    for (const char c : k) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    }
    return true;
}

}  // namespace

SettingsValues parse_settings(std::string_view text, const std::string &file) {
    SettingsValues values;
    size_t line_no = 0;
    while (!text.empty()) {
        ++line_no;
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

        const size_t hash = line.find('#');
        if (hash != std::string_view::npos) line = line.substr(0, hash);
        line = trim(line);
        if (line.empty()) continue;

        const std::string where = file + ":" + std::to_string(line_no);
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos || trim(line.substr(0, eq)).empty()) {
            WYR_LOG(LOG_ERR, "%s: ignored, not a `key = value` line", where.c_str());
            continue;
        }
        const std::string_view key = trim(line.substr(0, eq));
        const std::string_view value = trim(line.substr(eq + 1));

        if (key == "upload_mask") {
            uint32_t mask = 0;
            if (parse_mask(value, &mask)) {
                values.upload_mask = mask;
            } else {
                WYR_LOG(LOG_ERR, "%s: ignored, upload_mask is not a 32-bit decimal or 0x hex number",
                        where.c_str());
            }
        } else if (key == "pending") {
            std::string_view rest = value;
            int position = 0;
            while (!rest.empty()) {
                ++position;
                const size_t comma = rest.find(',');
                const std::string_view name = trim(rest.substr(0, comma));
                rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
                if (name.empty()) continue;
                const int32_t type = type_from_name(name);
                if (type <= E_HOST_ALL) {
                    WYR_LOG(LOG_ERR, "%s: ignored, name %d of pending is not an asset task name",
                            where.c_str(), position);
                    continue;
                }
                values.pending_types |= 1u << type;
            }
        } else {
            if (key_shown(key)) {
                WYR_LOG(LOG_ERR, "%s: ignored, unknown key %s", where.c_str(), std::string(key).c_str());
            } else {
                WYR_LOG(LOG_ERR, "%s: ignored, unknown key", where.c_str());
            }
        }
    }
    return values;
}

}  // namespace asset_collection
