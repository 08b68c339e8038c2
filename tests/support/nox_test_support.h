// Helpers every test area uses: reading a file whole or by lines, and reading members of a cJSON object.
#ifndef NOX_TEST_SUPPORT_H
#define NOX_TEST_SUPPORT_H

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

namespace nox_test {

// The file's bytes; "" when it cannot be read.
inline std::string read_file(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::string text;
    std::vector<char> chunk(1 << 16);
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
        text.append(chunk.data(), static_cast<size_t>(in.gcount()));
    }
    return text;
}

// The file's lines without their '\n'; a last line without '\n' is reported with a trailing "<partial>".
inline std::vector<std::string> read_lines(const std::filesystem::path &p) {
    const std::string text = read_file(p);
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < text.size()) {
        const size_t nl = text.find('\n', from);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(from) + "<partial>");
            break;
        }
        lines.push_back(text.substr(from, nl - from));
        from = nl + 1;
    }
    return lines;
}

// The member of that exact name, or null.
inline const cJSON *member(const cJSON *o, const char *name) {
    return cJSON_GetObjectItemCaseSensitive(o, name);
}
// The member's text, or "(not text)" when it is missing or not cJSON text.
inline std::string text_of(const cJSON *o, const char *name) {
    const cJSON *m = member(o, name);
    return cJSON_IsString(m) ? m->valuestring : "(not text)";
}
// The member's number, or -1 when it is missing or not a number.
inline double number_of(const cJSON *o, const char *name) {
    const cJSON *m = member(o, name);
    return cJSON_IsNumber(m) ? m->valuedouble : -1;
}

// The entries of the document's "list" array, in order; none when it has no such array.
inline std::vector<const cJSON *> list_of(const cJSON *doc) {
    std::vector<const cJSON *> out;
    const cJSON *list = member(doc, "list");
    for (const cJSON *e = cJSON_IsArray(list) ? list->child : nullptr; e != nullptr; e = e->next)
        out.push_back(e);
    return out;
}

}  // namespace nox_test

#endif
