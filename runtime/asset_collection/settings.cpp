/* Parsing of the settings file in the dialect of settings_file.h, through a table of its keys
 * upload_mask, pending, watch and watch_types. Every problem is logged with the file, the line number and the
 * key, never with what the line holds, and the line is skipped; nothing here fails as a whole. */
#include "settings.h"

#include <cstdlib>
#include <string>

#include "ac_internal.h"
#include "settings_file.h"

namespace asset_collection {
namespace {

std::string_view trim(std::string_view s) {
    const char *blanks = " \t\r\n\f\v";
    const size_t first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const size_t last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

// What the rows need beyond the record: where the problems a row finds itself go.
struct Context {
    const SettingsProblemFn *report;
};

void report_name(void *context, const nox_settings::Line &line, int position, const char *what) {
    (*static_cast<Context *>(context)->report)({line.number, SettingsProblem::kBadName, line.key,
                                                "name " + std::to_string(position) + " of " + what});
}

// Calls on_name(position, name) for each name of a comma-separated list, blanks trimmed; empty names are
// passed over but counted, so that a position is the name's place in the list as written (from 1).
template <typename OnName>
void each_listed_name(std::string_view rest, OnName on_name) {
    int position = 0;
    while (!rest.empty()) {
        ++position;
        const size_t comma = rest.find(',');
        const std::string_view name = trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (!name.empty()) on_name(position, name);
    }
}

// Comma-separated type names, each added to the member's bits; a name that is no type is logged with its
// position and skipped.
bool parse_pending_key(const nox_settings::Line &line, const nox_settings::Key &, void *member, void *context,
                       std::string *) {
    each_listed_name(line.value, [&](int position, std::string_view name) {
        const int32_t type = type_from_name(name);
        if (type <= E_HOST_ALL) {
            report_name(context, line, position, "pending is not an asset task name");
            return;
        }
        *static_cast<uint32_t *>(member) |= 1u << type;
    });
    return true;
}

// on or off, in any case.
bool parse_watch_key(const nox_settings::Line &line, const nox_settings::Key &, void *member, void *,
                     std::string *) {
    const std::string value = nox_settings::lower(line.value);
    if (value != "on" && value != "off") return false;
    *static_cast<bool *>(member) = value == "on";
    return true;
}

// Comma-separated names of types that can be watched; the line as a whole holds (an empty one watches
// nothing), a name that is not such a type is logged with its position and skipped.
bool parse_watch_types_key(const nox_settings::Line &line, const nox_settings::Key &, void *member,
                           void *context, std::string *) {
    uint32_t types = 0;
    each_listed_name(line.value, [&](int position, std::string_view name) {
        const int32_t type = type_from_name(name);
        if (type < 0 || (kWatchableTypes & type_bit(type)) == 0) {
            report_name(context, line, position, "watch_types is not a type that can be watched");
            return;
        }
        types |= type_bit(type);
    });
    *static_cast<uint32_t *>(member) = types;
    return true;
}

void *watch_on_member(void *record) {
    return &static_cast<SettingsValues *>(record)->watch.on;
}
void *watch_types_member(void *record) {
    return &static_cast<SettingsValues *>(record)->watch.types;
}

// The keys of asset_collection.conf: name, parse, min, max, member, what a bad value is told.
const nox_settings::Key kKeys[] = {
    {"upload_mask", nox_settings::parse_mask32_key, 0, 0xFFFFFFFFu,
     nox_settings::member<&SettingsValues::upload_mask>,
     "upload_mask is not a 32-bit decimal or 0x hex number"},
    {"pending", parse_pending_key, 0, 0, nox_settings::member<&SettingsValues::pending_types>, ""},
    {"watch", parse_watch_key, 0, 0, watch_on_member, "watch is not on or off"},
    {"watch_types", parse_watch_types_key, 0, 0, watch_types_member, ""},
};

}  // namespace

SettingsValues parse_settings(std::string_view text, const SettingsProblemFn &report) {
    SettingsValues values;
    Context context{&report};
    nox_settings::parse_settings_text(
        std::string(text), kKeys, sizeof kKeys / sizeof kKeys[0], &values, &context,
        [&](const nox_settings::Problem &p) {
            const std::string &key = p.line->key;
            if (p.kind == nox_settings::Problem::kNoKeyValue ||
                (p.kind == nox_settings::Problem::kUnknown && key.empty())) {
                report({p.line->number, SettingsProblem::kNotKeyValue, "", ""});
            } else if (p.kind == nox_settings::Problem::kUnknown) {
                report({p.line->number, SettingsProblem::kUnknownKey, nox_settings::key_shown(key) ? key : "",
                        ""});
            } else if (p.kind == nox_settings::Problem::kBadValue) {
                report({p.line->number, SettingsProblem::kBadValue, key, p.why});
            }
            return true;  // a key given again: the last upload_mask, watch, watch_types hold, pending lines
                          // add up
        });
    return values;
}

SettingsValues parse_settings(std::string_view text, const std::string &file) {
    return parse_settings(text, [&](const SettingsProblem &p) {
        const std::string where = file + ":" + std::to_string(p.line);
        switch (p.kind) {
            case SettingsProblem::kNotKeyValue:
                WYR_LOG(LOG_ERR, "%s: ignored, not a `key = value` line", where.c_str());
                break;
            case SettingsProblem::kUnknownKey:
                if (!p.key.empty()) {
                    WYR_LOG(LOG_ERR, "%s: ignored, unknown key %s", where.c_str(), p.key.c_str());
                } else {
                    WYR_LOG(LOG_ERR, "%s: ignored, unknown key", where.c_str());
                }
                break;
            case SettingsProblem::kBadValue:
            case SettingsProblem::kBadName:
                WYR_LOG(LOG_ERR, "%s: ignored, %s", where.c_str(), p.what.c_str());
                break;
        }
    });
}

}  // namespace asset_collection
