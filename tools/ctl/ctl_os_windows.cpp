// Windows side of the control tool's OS services. Paths are UTF-8 inside the tool, as in the agent host.

#include <windows.h>

#include <string>

#include "ctl_os.h"

namespace ctl {

// Passing -1 makes the count include the terminating null: "abc" gives n = 4, and the last resize
// leaves 3.
static std::wstring wide(const std::string &s) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, &w[0], n);
    w.resize(static_cast<size_t>(n - 1));
    return w;
}

// Sized in bytes, not characters: a lone "é" gives n = 3, and 2 remain.
static std::string narrow(const std::wstring &w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, &s[0], n, nullptr, nullptr);
    s.resize(static_cast<size_t>(n - 1));
    return s;
}

std::string program_path() {
    std::wstring buf(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, &buf[0], static_cast<DWORD>(buf.size()));
    // A path that does not fit returns the buffer size, so a cut-off path is reported as empty.
    if (n == 0 || n >= buf.size()) return std::string();
    buf.resize(n);
    return narrow(buf);
}

bool is_dir(const std::string &path) {
    const DWORD a = GetFileAttributesW(wide(path).c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing path would
    // pass as a folder.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace ctl
