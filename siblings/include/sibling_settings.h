/* The settings files of the sibling plug-ins (ROOT/etc/upload.conf, ROOT/etc/module_switch.conf) share one
 * form: "key = value" lines, blank lines and lines starting with '#' aside, keys in any case, blanks
 * (space, tab, CR) around keys and values. This reads the form; each plug-in judges its own keys. */
#ifndef NOX_SIBLING_SETTINGS_H
#define NOX_SIBLING_SETTINGS_H

#include <stddef.h>

#include <string>

namespace nox_settings {

inline bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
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
    std::string text;        // trimmed
    bool has_value = false;  // holds a '='; key and value are empty otherwise
    std::string key;         // trimmed, lower case
    std::string value;       // trimmed, as written
};

// Calls on_line(const Line &) for each line of `text` that is neither blank nor a comment, in order, until
// it answers false; answers whether every call answered true.
template <typename OnLine>
bool for_each_line(const std::string &text, OnLine &&on_line) {
    size_t from = 0;
    Line line;
    while (from <= text.size()) {
        size_t nl = text.find('\n', from);
        if (nl == std::string::npos) nl = text.size();
        line.number++;
        line.text = trim(text.substr(from, nl - from));
        from = nl + 1;
        if (line.text.empty() || line.text[0] == '#') continue;
        const size_t eq = line.text.find('=');
        line.has_value = eq != std::string::npos;
        line.key = line.has_value ? lower(trim(line.text.substr(0, eq))) : std::string();
        line.value = line.has_value ? trim(line.text.substr(eq + 1)) : std::string();
        if (!on_line(static_cast<const Line &>(line))) return false;
    }
    return true;
}

}  // namespace nox_settings

#endif
