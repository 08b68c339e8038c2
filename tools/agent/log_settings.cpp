// Parsing of the agent's log settings (see log_settings.h).

#include "log_settings.h"

#include "settings_file.h"

namespace agent {

namespace {

constexpr uint64_t kMinRotateSize = 64ull << 10;
constexpr uint64_t kMaxRotateSize = 4ull << 30;

// What the rows tell the caller beyond the members: whether the last level line was good.
struct Context {
    bool level_read = false;
};

bool parse_level(const nox_settings::Line &line, const nox_settings::Key &, void *member, void *context,
                 std::string *) {
    static const char *const kNames[] = {"crit", "err", "info", "debug"};
    bool &read = static_cast<Context *>(context)->level_read;
    read = false;
    for (int i = 0; i < 4; i++) {
        if (line.value == kNames[i]) {
            *static_cast<int *>(member) = i;
            read = true;
        }
    }
    return read;
}

// The keys of log.conf: name, parse, min, max, member, what a bad value is told.
const nox_settings::Key kKeys[] = {
    {"level", parse_level, 0, 3, nox_settings::member<&LogSettings::level>,
     "level is crit, err, info or debug"},
    {"rotate_size", nox_settings::parse_size_key, kMinRotateSize, kMaxRotateSize,
     nox_settings::member<&LogSettings::rotate_size>, "rotate_size is a size from 64K to 4G, such as 10M"},
};

}  // namespace

LogSettings parse_log_settings(const std::string &text, std::vector<std::string> *problems) {
    // What is said of a line is its number and the key it should have had: never its text, which may be
    // anything (a settings file can be made a link to any file). Every line that can be used is.
    LogSettings s;
    Context context;
    nox_settings::parse_settings_text(
        text, kKeys, sizeof kKeys / sizeof kKeys[0], &s, &context, [&](const nox_settings::Problem &p) {
            const std::string where = "line " + std::to_string(p.line->number);
            if (p.kind == nox_settings::Problem::kNoKeyValue) {
                problems->push_back(where + ": not key = value");
            } else if (p.kind == nox_settings::Problem::kUnknown) {
                problems->push_back(where + ": unknown setting (the settings are level and rotate_size)");
            } else if (p.kind == nox_settings::Problem::kBadValue) {
                problems->push_back(where + ": " + p.why);
            }
            return true;  // a key given again: the last one holds
        });
    // A file that was meant to say something and could not be read whole: the log says less than every
    // detail until it is mended.
    if (!problems->empty() && !context.level_read) {
        s.level = kFallbackLevel;
        s.fell_back = true;
    }
    return s;
}

std::vector<std::string> check_log_settings(const std::string &text) {
    std::vector<std::string> problems;
    LogSettings s;
    Context context;
    nox_settings::parse_settings_text(
        text, kKeys, sizeof kKeys / sizeof kKeys[0], &s, &context, [&](const nox_settings::Problem &p) {
            const std::string where = std::to_string(p.line->number) + ": ";
            const std::string &key = p.line->key;
            if (p.kind == nox_settings::Problem::kNoKeyValue) {
                problems.push_back(where + "not key = value");
            } else if (p.kind == nox_settings::Problem::kUnknown) {
                problems.push_back(where + (nox_settings::key_shown(key) ? key : std::string("a setting")) +
                                   ": unknown setting (the settings are level and rotate_size)");
            } else if (p.kind == nox_settings::Problem::kBadValue) {
                problems.push_back(where + key + ": " + p.why);
            }
            return true;
        });
    return problems;
}

}  // namespace agent
