// UTF-8 paths of the agent to the UTF-16 the Windows file API takes; for the siblings' *_windows.cpp.
#ifndef NOX_SIBLINGS_UTF16_WINDOWS_H
#define NOX_SIBLINGS_UTF16_WINDOWS_H

#include <windows.h>

#include <string>

namespace nox_sib {

// False for text that is not valid UTF-8.
inline bool utf8_to_wide(const std::string &in, std::wstring *out) {
    out->clear();
    if (in.empty()) return true;
    if (in.size() > 0x7fffffff) return false;
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()),
                                      nullptr, 0);
    if (n <= 0) return false;
    out->resize(static_cast<size_t>(n));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()),
                               &(*out)[0], n) == n;
}

}  // namespace nox_sib

#endif
