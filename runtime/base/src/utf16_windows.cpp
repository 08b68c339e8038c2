// Conversions between the agent's UTF-8 texts and the UTF-16 of the Windows API. Invalid UTF-8 is refused
// rather than replaced, so a malformed path can never be turned into the name of another file.

#include <windows.h>

#include <string>

#include "base_windows.h"

namespace wyr {

bool to_wide(const std::string &utf8, std::wstring &out) {
    out.clear();
    if (utf8.empty()) return true;
    if (utf8.find('\0') != std::string::npos || utf8.size() > 0x7fffffff) return false;
    const int len = static_cast<int>(utf8.size());
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), len, nullptr, 0);
    if (n <= 0) return false;
    out.resize(static_cast<size_t>(n));
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), len, &out[0], n) != n) {
        out.clear();
        return false;
    }
    return true;
}

std::string to_utf8(const wchar_t *wide, size_t len) {
    if (wide == nullptr || len == 0 || len > 0x7fffffff) return std::string();
    const int wlen = static_cast<int>(len);
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, wlen, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, wide, wlen, &out[0], n, nullptr, nullptr) != n) return std::string();
    return out;
}

}  // namespace wyr
