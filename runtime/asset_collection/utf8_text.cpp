/* The library's one UTF-8 sanitiser (utf8_text.h): a validating decoder that names the first ill-formed
 * byte, a repairing copy and the walk over a finished document, over the agent's UTF-8 rules
 * (utf8_rules.h, which the upload plug-in's line check keeps too). */
#include "utf8_text.h"

#include <cstring>
#include <vector>

#include "utf8_rules.h"

namespace asset_collection {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed sequence at text[i], or 0 when it is not one (the rules of utf8_rules.h). On 0,
// *bad_len (>= 1) is the length of its maximal ill-formed subpart.
size_t sequence_at(std::string_view text, size_t i, size_t *bad_len) {
    return nox::utf8_sequence(reinterpret_cast<const unsigned char *>(text.data()) + i, text.size() - i,
                              bad_len);
}

// Replaces a cJSON-owned text with a repaired copy; false when memory ran out (the text is then kept).
bool replace_owned(char **slot) {
    const std::string fixed = to_utf8(*slot);
    char *copy = static_cast<char *>(cJSON_malloc(fixed.size() + 1));
    if (copy == nullptr) return false;
    std::memcpy(copy, fixed.c_str(), fixed.size() + 1);
    cJSON_free(*slot);
    *slot = copy;
    return true;
}

}  // namespace

bool is_utf8(std::string_view text, size_t *bad_offset) {
    size_t i = 0;
    while (i < text.size()) {
        // Plain ASCII runs are the common case.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t bad = 0;
        const size_t n = sequence_at(text, i, &bad);
        if (n == 0) {
            if (bad_offset != nullptr) *bad_offset = i;
            return false;
        }
        i += n;
    }
    return true;
}

std::string to_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    size_t i = 0;
    while (i < text.size()) {
        size_t bad = 0;
        const size_t n = sequence_at(text, i, &bad);
        if (n == 0) {
            out += kReplacement;
            i += bad;
        } else {
            out.append(text.data() + i, n);
            i += n;
        }
    }
    return out;
}

size_t make_document_utf8(cJSON *doc) {
    size_t fixed = 0;
    // Iterative: a document loaded from a file may nest as deep as the parser allows.
    std::vector<cJSON *> todo;
    if (doc != nullptr) todo.push_back(doc);
    while (!todo.empty()) {
        cJSON *item = todo.back();
        todo.pop_back();
        for (; item != nullptr; item = item->next) {
            // A constant name (cJSON_StringIsConst) or a referenced text is not ours to free.
            if (item->string != nullptr && (item->type & cJSON_StringIsConst) == 0 &&
                !is_utf8(item->string) && replace_owned(&item->string)) {
                ++fixed;
            }
            if (cJSON_IsString(item) && item->valuestring != nullptr &&
                (item->type & cJSON_IsReference) == 0 && !is_utf8(item->valuestring) &&
                replace_owned(&item->valuestring)) {
                ++fixed;
            }
            if (item->child != nullptr && (item->type & cJSON_IsReference) == 0) todo.push_back(item->child);
            if (item == doc) break;  // the top item's siblings are not part of the document
        }
    }
    return fixed;
}

}  // namespace asset_collection
