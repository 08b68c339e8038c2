// Windows side of the base library tests' helpers: GetLastError is the last error code, and the program's
// own file comes from its module name.

#include <windows.h>

#include <string>

#include "test_support.h"

namespace wyrtest {

int last_error() {
    return static_cast<int>(GetLastError());
}

void set_last_error(int code) {
    SetLastError(static_cast<DWORD>(code));
}

LoadErrors load_errors() {
    return LoadErrors{ERROR_INVALID_NAME, ERROR_MOD_NOT_FOUND, ERROR_BAD_EXE_FORMAT, ERROR_PROC_NOT_FOUND,
                      ERROR_INVALID_PARAMETER};
}

fs::path program_path() {
    std::wstring buf(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, &buf[0], static_cast<DWORD>(buf.size()));
    if (n == 0 || n >= buf.size()) return fs::path();
    buf.resize(n);
    return fs::path(buf);
}

namespace {

bool running_under_wine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

bool make_file_link(const fs::path &target, const fs::path &link, std::string *why) {
    // Wine 8 answers CreateSymbolicLinkW with success but leaves no link (the name stays unusable, then
    // becomes a plain file): there is nothing to test the library against.
    if (running_under_wine()) {
        *why = "Wine makes no real symbolic links";
        return false;
    }
    // Without the privilege (or developer mode) Windows refuses; the flag asks for developer mode's leave.
    constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    if (CreateSymbolicLinkW(link.c_str(), target.c_str(), kUnprivileged)) return true;
    *why = "CreateSymbolicLinkW failed with error " + std::to_string(GetLastError());
    return false;
}

}  // namespace wyrtest
