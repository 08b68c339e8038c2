// Windows side of the agent root: where this DLL was loaded from, absolute forms of relative paths, and
// what makes a path absolute (a drive, a share, or either behind the long-path prefix).

#include <windows.h>

#include <string>

#include "base_internal.h"
#include "nox_utf16.h"

namespace wyr {
namespace {

// Far beyond any real path (the wide API's own limit is 32767 characters).
constexpr DWORD kMaxWidePath = 65536;

bool is_sep(char c) {
    return c == '/' || c == '\\';
}

bool is_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool starts_with(const std::wstring &s, const wchar_t *prefix) {
    return s.compare(0, wcslen(prefix), prefix) == 0;
}

// A drive root ("C:" and a separator) at i: its length, else 0.
size_t drive_root(const std::string &p, size_t i) {
    return p.size() >= i + 3 && is_letter(p[i]) && p[i + 1] == ':' && is_sep(p[i + 2]) ? 3 : 0;
}

size_t component_end(const std::string &p, size_t i) {
    while (i < p.size() && !is_sep(p[i])) ++i;
    return i;
}

// "server", a separator and "share" from i on: where the prefix ends (past the separator that follows the
// share, when there is one), else 0.
size_t share_root(const std::string &p, size_t i) {
    const size_t server_end = component_end(p, i);
    if (server_end == i || server_end >= p.size()) return 0;
    const size_t share_end = component_end(p, server_end + 1);
    if (share_end == server_end + 1) return 0;
    return share_end < p.size() ? share_end + 1 : share_end;
}

}  // namespace

std::string os_library_path() {
    HMODULE self = nullptr;
    // Any address inside this DLL names it; the function's own address is the simplest one.
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&os_library_path), &self)) {
        return std::string();
    }
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(self, &buf[0], static_cast<DWORD>(buf.size()));
        if (n == 0) return std::string();
        if (n < buf.size()) {
            buf.resize(n);
            break;
        }
        if (buf.size() >= kMaxWidePath) return std::string();
        buf.resize(buf.size() * 2);  // truncated: the name filled the whole buffer
    }
    // A program started by a long-path name sees its DLLs under that prefix too; the agent's paths are
    // plain drive and share paths.
    if (starts_with(buf, L"\\\\?\\UNC\\")) {
        buf.replace(0, 8, L"\\\\");
    } else if (starts_with(buf, L"\\\\?\\") && buf.size() >= 7 && buf[5] == L':') {
        buf.erase(0, 4);
    }
    std::string out;  // stays "" for a name that is not valid UTF-16
    nox::to_utf8(buf, &out);
    return out;
}

std::string os_absolute(const std::string &relative) {
    std::wstring wide;
    if (!nox::to_utf16(relative, &wide) || wide.empty()) return std::string();
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(buf.size()), &buf[0], nullptr);
        if (n == 0 || n > kMaxWidePath) return std::string();
        if (n < buf.size()) {
            std::string out;
            nox::to_utf8(std::wstring_view(buf.data(), n), &out);
            return out;
        }
        buf.resize(n);  // n is the size needed, terminator included
    }
}

size_t os_root_prefix(const std::string &p) {
    if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) {
        if (p.size() >= 4 && (p[2] == '?' || p[2] == '.') && is_sep(p[3])) {
            if (const size_t d = drive_root(p, 4)) return 4 + d;
            if (p.size() >= 8 && (p[4] | 0x20) == 'u' && (p[5] | 0x20) == 'n' && (p[6] | 0x20) == 'c' &&
                is_sep(p[7])) {
                return share_root(p, 8);
            }
            // A volume or device name: "\\?\Volume{...}" and its separator.
            const size_t end = component_end(p, 4);
            if (end == 4) return 0;
            return end < p.size() ? end + 1 : end;
        }
        return share_root(p, 2);
    }
    return drive_root(p, 0);
}

char os_separator() {
    return '\\';
}

}  // namespace wyr
