// Windows-only helpers shared by the base library's *_windows.cpp files: the agent's UTF-8 texts and paths
// meet the wide-character API here, and system error codes become readable text.
#ifndef WYRBASE_BASE_WINDOWS_H
#define WYRBASE_BASE_WINDOWS_H

#include <string>

namespace wyr {

// UTF-8 to UTF-16; false (out empty) for text that is not valid UTF-8 or holds a NUL.
bool to_wide(const std::string &utf8, std::wstring &out);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string to_utf8(const wchar_t *wide, size_t len);

}  // namespace wyr

#endif
