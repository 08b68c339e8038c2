/* The settings files of ROOT/etc (log.conf, upload.conf, module_switch.conf, asset_collection.conf) and the
 * secret files they name: one reader, one dialect, and one parser driven by each consumer's table of keys.
 *
 * The dialect. One `key = value` a line; blanks (space, tab, CR, FF, VT) around keys and values are
 * dropped; keys are taken in any case. A `#` at the start of a line, or after a blank, begins a comment
 * that runs to the line's end; a `#` inside a word (`url = https://h/p#x`, `name = a#1`) is part of the
 * value. Blank and comment lines are skipped. A line is named in messages by its number and key only,
 * never by what it holds: a settings file may be a link to any file of the host.
 *
 * Reading (settings_input.h holds the opened-file checks). A settings file is outside input: it is read only
 * when its real location (links followed) lies inside the real location of ROOT, so a ROOT/etc/upload.conf
 * made a link to /etc/shadow is refused, while a link that stays under ROOT is followed. The check is made on
 * the opened file itself (/proc/self/fd on Linux, GetFinalPathNameByHandleW on Windows), so a link swapped
 * between a check and the open changes nothing.
 *
 * A secret file (a token, a password, a private key) is refused when others than its owner may read it:
 * on POSIX any read bit for group or others; on Windows a DACL that lets anyone but the owner, SYSTEM or
 * the Administrators read the file (or no DACL at all). */
#ifndef NOX_SETTINGS_FILE_H
#define NOX_SETTINGS_FILE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "nox_file.h"

namespace nox_settings {

// How a settings file was read. kTooLarge and kUnreadable only come from read_settings_file.
enum class Opened { kOk, kMissing, kOutsideRoot, kNotRegular, kFailed, kTooLarge, kUnreadable };

// What a refused open says, after the file's name.
inline const char *opened_text(Opened o) {
    switch (o) {
        case Opened::kOk:
            return "is read";
        case Opened::kMissing:
            return "does not exist";
        case Opened::kOutsideRoot:
            return "leads out of the agent root (a link to a file elsewhere): refused";
        case Opened::kNotRegular:
            return "is not a regular file";
        case Opened::kTooLarge:
            return "is larger than its limit";
        case Opened::kUnreadable:
            return "cannot be read";
        default:
            return "cannot be opened";
    }
}

// Reads the settings file `path` whole when it holds at most `max` bytes and its real location lies inside
// `root` (empty: anywhere). kOk with *out (and *id, when given, the identity of what was read), or why not;
// kTooLarge with *out holding the file's first `max` bytes, so that a caller can tell one large file from
// another. (platform/common/settings_file.cpp)
Opened read_settings_file(const std::string &root, const std::string &path, size_t max, std::string *out,
                          nox::FileId *id = nullptr);

// What a refused read says after the file's name, with the limit for a file that is too large.
inline std::string opened_why(Opened o, size_t max) {
    if (o != Opened::kTooLarge) return opened_text(o);
    char text[64];  // snprintf, not std::to_string: see settings_input.h
    snprintf(text, sizeof text, "is larger than %llu bytes", static_cast<unsigned long long>(max));
    return text;
}

// ---- the dialect -------------------------------------------------------------------------------------

inline bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

inline std::string trim(const std::string &s) {
    size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b])) ++b;
    while (e > b && is_blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// ASCII letters lowered, every other byte kept.
inline std::string lower(std::string s) {
    for (char &c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// One line of a settings file that is neither blank nor a comment.
struct Line {
    int number = 0;          // from 1
    std::string text;        // without its comment, trimmed
    bool has_value = false;  // holds a '='; key and value are empty otherwise
    std::string key;         // trimmed, lower case
    std::string value;       // trimmed, as written
};

// The line without its comment: from a '#' at its start or after a blank.
inline std::string without_comment(const std::string &line) {
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '#' && (i == 0 || is_blank(line[i - 1]))) return line.substr(0, i);
    }
    return line;
}

// Calls on_line(const Line &) for each line of `text` that is neither blank nor a comment, in order, until
// it answers false; answers whether every call answered true.
template <typename OnLine>
bool for_each_line(const std::string &text, OnLine &&on_line) {
    size_t from = 0;
    Line line;
    while (from < text.size()) {
        size_t nl = text.find('\n', from);
        if (nl == std::string::npos) nl = text.size();
        line.number++;
        line.text = trim(without_comment(text.substr(from, nl - from)));
        from = nl + 1;
        if (line.text.empty()) continue;
        const size_t eq = line.text.find('=');
        line.has_value = eq != std::string::npos;
        line.key = line.has_value ? lower(trim(line.text.substr(0, eq))) : std::string();
        line.value = line.has_value ? trim(line.text.substr(eq + 1)) : std::string();
        if (!on_line(static_cast<const Line &>(line))) return false;
    }
    return true;
}

// ---- keys as a table -----------------------------------------------------------------------------------

// One key a consumer takes, as a row of its table: the parse function fills the member from the line's
// value, within [min, max] where that means something; `wants` is the problem's words when parse says no
// more itself.
struct Key {
    const char *name;  // lower case
    bool (*parse)(const Line &line, const Key &key, void *member, void *context, std::string *why);
    uint64_t min;
    uint64_t max;
    void *(*member)(void *record);  // where in the record the value goes
    const char *wants;
};

// The accessor of a member, for a table's `member` slot: member<&Record::field>.
template <typename T>
struct member_of_traits;
template <typename C, typename T>
struct member_of_traits<T C::*> {
    using record = C;
};
template <auto M>
void *member(void *record) {
    using R = typename member_of_traits<decltype(M)>::record;
    return &(static_cast<R *>(record)->*M);
}

// What a line that cannot be used is.
struct Problem {
    enum Kind { kNoKeyValue, kUnknown, kTwice, kBadValue } kind;
    const Line *line;
    int first_line;   // kTwice: where the key stood first
    std::string why;  // kBadValue: what parse or the row's `wants` said
};

// Applies every line of `text` to `record` through the table `keys` (of `count` rows). A line that cannot
// be used goes to on_problem(const Problem &), which answers whether to go on: a key given again is told
// before its value is parsed, and parsed (the last one holds) when on_problem goes on. Answers whether
// every line was used.
template <typename OnProblem>
bool parse_settings_text(const std::string &text, const Key *keys, size_t count, void *record, void *context,
                         OnProblem &&on_problem) {
    std::string seen_keys;  // "\n"-separated "key=line" of the keys seen so far
    bool all = true;
    for_each_line(text, [&](const Line &line) {
        Problem p{Problem::kNoKeyValue, &line, 0, std::string()};
        const Key *key = nullptr;
        for (size_t i = 0; line.has_value && i < count; ++i) {
            if (line.key == keys[i].name) key = &keys[i];
        }
        if (!line.has_value) {
            all = false;
            return on_problem(static_cast<const Problem &>(p));
        }
        if (key == nullptr) {
            all = false;
            p.kind = Problem::kUnknown;
            return on_problem(static_cast<const Problem &>(p));
        }
        const std::string mark = "\n" + line.key + "=";
        const size_t at = seen_keys.find(mark);
        if (at != std::string::npos) {
            all = false;
            p.kind = Problem::kTwice;
            p.first_line = atoi(seen_keys.c_str() + at + mark.size());
            if (!on_problem(static_cast<const Problem &>(p))) return false;
        } else {
            char number[16];  // snprintf, not std::to_string: see settings_input.h
            snprintf(number, sizeof number, "%d", line.number);
            seen_keys += mark + number;
        }
        if (!key->parse(line, *key, key->member(record), context, &p.why)) {
            all = false;
            p.kind = Problem::kBadValue;
            if (p.why.empty()) p.why = key->wants;
            return on_problem(static_cast<const Problem &>(p));
        }
        return true;
    });
    return all;
}

// ---- parse functions for common rows (platform/common/settings_file.cpp) -------------------------------

// A whole number with an optional binary suffix (K, M, G, KiB, MiB, GiB, in any case, blanks before it
// allowed), within [min, max]; a number that does not fit in 64 bits is no number, never a smaller one.
bool parse_size_value(const std::string &text, uint64_t min, uint64_t max, uint64_t *out);
// A row's parse: the value as a size (parse_size_value), or as digits only, in [key.min, key.max], into a
// uint64_t member.
bool parse_size_key(const Line &line, const Key &key, void *member, void *context, std::string *why);
bool parse_count_key(const Line &line, const Key &key, void *member, void *context, std::string *why);
// A 32-bit mask in decimal or 0x hexadecimal: no sign, no blanks, no trailing text.
bool parse_mask32_value(const std::string &text, uint32_t *out);
// A row's parse: the value as such a mask into a uint32_t member.
bool parse_mask32_key(const Line &line, const Key &key, void *member, void *context, std::string *why);

// Whether a key the table does not know may be named in a message: a short word of letters, digits and
// '_' (what a mistyped key looks like); anything else may be the text of a file that is no settings file.
bool key_shown(const std::string &key);

}  // namespace nox_settings

#endif
