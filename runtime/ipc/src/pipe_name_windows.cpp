/* The pipe's name on Windows: the FNV-1a hash of the agent root in one canonical spelling, so that every
 * spelling of the same folder finds the same agent and no two roots share a pipe. */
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

std::string pipe_name(const std::string &root) {
    const std::string norm = normalized_root(root);
    if (norm.empty()) return std::string();
    static const char kHex[] = "0123456789abcdef";
    const uint64_t h = fnv1a64(norm);
    std::string hex(16, '0');
    for (int i = 0; i < 16; ++i) hex[static_cast<size_t>(i)] = kHex[(h >> (60 - 4 * i)) & 0xf];
    return kPipePrefix + hex;
}

}  // namespace win
}  // namespace wyr_ipc
