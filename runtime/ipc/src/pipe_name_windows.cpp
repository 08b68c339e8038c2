/* The pipe's name on Windows: the identity of the agent root's folder (its volume's serial number and its
 * file id), so that every spelling of the same folder finds the same agent (case, "..", 8.3 names, a link
 * that leads to it) and no two roots share a pipe. A root that cannot be opened is named by the FNV-1a hash
 * of its path in one canonical spelling. */
#include "pipe_name_windows.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>

#include "nox_utf16.h"

namespace wyr_ipc {
namespace win {
namespace {

constexpr char kPipePrefix[] = "\\\\.\\pipe\\nox-agent-";

bool starts_with(const std::wstring &s, const wchar_t *prefix) {
    return s.compare(0, std::wcslen(prefix), prefix) == 0;
}

}  // namespace

std::string normalized_root(const std::string &root) {
    std::wstring w;
    if (root.empty() || !nox::to_utf16(root, &w)) return std::string();
    std::replace(w.begin(), w.end(), L'/', L'\\');
    // The long-path spellings name the same folder as the plain ones.
    if (starts_with(w, L"\\\\?\\UNC\\")) {
        w = L"\\\\" + w.substr(8);
    } else if (starts_with(w, L"\\\\?\\")) {
        w = w.substr(4);
    }
    DWORD need = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (need == 0) return std::string();
    std::wstring full(need, L'\0');
    const DWORD got = GetFullPathNameW(w.c_str(), need, &full[0], nullptr);
    if (got == 0 || got >= need) return std::string();
    full.resize(got);
    while (full.size() > 1 && full.back() == L'\\' && !(full.size() == 3 && full[1] == L':')) full.pop_back();
    const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, full.c_str(),
                                static_cast<int>(full.size()), nullptr, 0, nullptr, nullptr, 0);
    if (n <= 0) return std::string();
    std::wstring lower(static_cast<size_t>(n), L'\0');
    if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, full.c_str(), static_cast<int>(full.size()),
                      &lower[0], n, nullptr, nullptr, 0) != n) {
        return std::string();
    }
    std::string out;
    if (!nox::to_utf8(lower, &out)) return std::string();
    return out;
}

bool folder_identity(const std::string &root, uint32_t *volume, uint64_t *file_id) {
    std::wstring w;
    if (root.empty() || !nox::to_utf16(root, &w)) return false;
    std::replace(w.begin(), w.end(), L'/', L'\\');
    // Attributes only, shared every way: any user who may see the folder can name its pipe.
    const HANDLE h =
        CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok =
        GetFileInformationByHandle(h, &info) != 0 && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    CloseHandle(h);
    if (!ok) return false;
    *volume = info.dwVolumeSerialNumber;
    *file_id = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

namespace {

std::string hex(uint64_t v, int digits) {
    static const char kHex[] = "0123456789abcdef";
    std::string out(static_cast<size_t>(digits), '0');
    for (int i = 0; i < digits; ++i) out[static_cast<size_t>(i)] = kHex[(v >> (4 * (digits - 1 - i))) & 0xf];
    return out;
}

}  // namespace

std::string pipe_name(const std::string &root) {
    uint32_t volume = 0;
    uint64_t id = 0;
    if (folder_identity(root, &volume, &id)) return kPipePrefix + hex(volume, 8) + "-" + hex(id, 16);
    const std::string norm = normalized_root(root);
    if (norm.empty()) return std::string();
    return kPipePrefix + hex(fnv1a64(norm), 16);
}

}  // namespace win
}  // namespace wyr_ipc
