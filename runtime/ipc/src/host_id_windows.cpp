/* The machine identity on Windows: the MachineGuid that setup writes under
 * HKLM\SOFTWARE\Microsoft\Cryptography (read from the 64-bit registry view whatever this build's width),
 * else the computer name. */
#include <windows.h>

#include <string>
#include <string_view>

#include "host_id.h"
#include "nox_utf16.h"

namespace wyr_ipc {
namespace {

std::string utf8_trimmed(const wchar_t *s, size_t n) {
    while (n > 0 && (s[n - 1] == L' ' || (s[n - 1] >= L'\t' && s[n - 1] <= L'\r'))) --n;
    size_t b = 0;
    while (b < n && (s[b] == L' ' || (s[b] >= L'\t' && s[b] <= L'\r'))) ++b;
    std::string out;
    if (b == n || !nox::to_utf8(std::wstring_view(s + b, n - b), &out)) return std::string();
    return out;
}

std::string machine_guid() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                      KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
        return std::string();
    }
    wchar_t value[128];  // a GUID in braces is 38 characters
    DWORD type = 0;
    DWORD size = sizeof value;
    const LSTATUS rc =
        RegQueryValueExW(key, L"MachineGuid", nullptr, &type, reinterpret_cast<BYTE *>(value), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ) return std::string();
    // The stored text need not end in a zero: take what is there, up to a zero if there is one.
    size_t n = size / sizeof(wchar_t);
    for (size_t i = 0; i < n; ++i) {
        if (value[i] == L'\0') {
            n = i;
            break;
        }
    }
    return utf8_trimmed(value, n);
}

}  // namespace

std::string machine_identity() {
    std::string id = machine_guid();
    if (!id.empty()) return id;
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD len = MAX_COMPUTERNAME_LENGTH + 1;
    if (GetComputerNameW(name, &len)) return utf8_trimmed(name, len);
    return std::string();
}

}  // namespace wyr_ipc
