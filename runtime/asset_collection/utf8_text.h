/* Valid UTF-8 for every text the library hands out. Host data (process names, command lines, paths, user
 * names, configuration values) is bytes, not text: one sanitiser at the door of every document turns what
 * is not UTF-8 into U+FFFD, so that an envelope built from the document is always strict JSON. */
#ifndef AC_UTF8_TEXT_H
#define AC_UTF8_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

#include <cjson/cJSON.h>

namespace asset_collection {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF, no
// sequence cut short). Otherwise false, with *bad_offset (when given) at the first byte that is not.
bool is_utf8(std::string_view text, size_t *bad_offset = nullptr);

// `text` with each ill-formed part replaced by U+FFFD: one replacement per maximal ill-formed subpart, as
// the Unicode standard recommends (so "\xe2\x82" is one U+FFFD, "\xff\xfe" two).
std::string to_utf8(std::string_view text);

// Rewrites every member name and text value of `doc` that is not UTF-8 with to_utf8. Returns how many
// texts it rewrote.
size_t make_document_utf8(cJSON *doc);

}  // namespace asset_collection

#endif
