// The one conversion between the agent's UTF-8 texts and the UTF-16 of the Windows API (Windows builds
// only). Both directions refuse malformed input and embedded NULs rather than replacing them, so a
// malformed path can never be turned into the name of another file. Header-only: each library gets its own
// copy and imports nothing for it.
#ifndef NOX_UTF16_H
#define NOX_UTF16_H

#ifndef _WIN32
#error "nox_utf16.h is for Windows builds"
#endif

#include <windows.h>

#include <string>
#include <string_view>

namespace nox {

// False (and *out empty) for text that is not valid UTF-8, holds a NUL, or is too long for the API.
inline bool to_utf16(std::string_view utf8, std::wstring *out) {
    out->clear();
    if (utf8.empty()) return true;
    if (utf8.find('\0') != std::string_view::npos || utf8.size() > 0x7fffffff) return false;
    const int len = static_cast<int>(utf8.size());
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), len, nullptr, 0);
    if (n <= 0) return false;
    out->resize(static_cast<size_t>(n));
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), len, &(*out)[0], n) != n) {
        out->clear();
        return false;
    }
    return true;
}

// False (and *out empty) for UTF-16 with an unpaired surrogate, a NUL, or too long for the API.
inline bool to_utf8(std::wstring_view wide, std::string *out) {
    out->clear();
    if (wide.empty()) return true;
    if (wide.find(L'\0') != std::wstring_view::npos || wide.size() > 0x7fffffff) return false;
    const int len = static_cast<int>(wide.size());
    const int n =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), len, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return false;
    out->resize(static_cast<size_t>(n));
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), len, &(*out)[0], n, nullptr,
                            nullptr) != n) {
        out->clear();
        return false;
    }
    return true;
}

}  // namespace nox

#endif
