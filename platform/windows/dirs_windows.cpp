// Folders below the agent root on Windows (nox_dirs.h): each part below the root is looked at as itself
// (its own attributes, never its target's) and refused when it is a reparse point (a symbolic link, a
// junction or a mount point) or not a folder; missing parts are created.

#include <windows.h>

#include <string>

#include "nox_dirs.h"
#include "nox_utf16.h"

namespace nox {
namespace {

bool is_sep(char c) {
    return c == '/' || c == '\\';
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when dir lies below root; separators of either kind, letters in any case (as NTFS compares them).
bool is_below(const std::string &root, const std::string &dir) {
    size_t r = root.size();
    while (r > 0 && is_sep(root[r - 1])) --r;
    if (r == 0 || dir.size() <= r) return false;
    for (size_t i = 0; i < r; ++i) {
        if (is_sep(root[i]) ? !is_sep(dir[i]) : lower(root[i]) != lower(dir[i])) return false;
    }
    return is_sep(dir[r]);
}

std::string error_text(DWORD code) {
    return "error " + std::to_string(static_cast<unsigned long>(code));
}

// Makes one part of the walk: made when missing (and `create`), then refused unless a plain folder.
bool check_part(const std::string &shown, bool create, std::string *why) {
    std::wstring wide;
    if (!to_utf16(shown, &wide)) {
        *why = shown + " is not a valid UTF-8 path";
        return false;
    }
    DWORD attrs = GetFileAttributesW(wide.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES && create &&
        (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND)) {
        if (!CreateDirectoryW(wide.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
            *why = shown + " cannot be created: " + error_text(GetLastError());
            return false;
        }
        attrs = GetFileAttributesW(wide.c_str());
    }
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        *why = shown + ": " + error_text(GetLastError());
        return false;
    }
    if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        *why = shown + " is a link or junction, not a folder (links below the agent root are refused)";
        return false;
    }
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        *why = shown + " is not a folder";
        return false;
    }
    return true;
}

}  // namespace

bool open_dir_below_root(const std::string &root, const std::string &dir, bool create, int mode,
                         DirHandle *out, std::string *why) {
    (void)mode;  // access on Windows follows the parent's rules
    *out = kNoDir;
    if (!is_below(root, dir)) {
        std::wstring wide;
        if (!to_utf16(dir, &wide)) {
            *why = dir + " is not a valid UTF-8 path";
            return false;
        }
        if (create) {
            for (size_t i = 3; i <= wide.size(); ++i) {
                if (i == wide.size() || wide[i] == L'/' || wide[i] == L'\\')
                    CreateDirectoryW(wide.substr(0, i).c_str(), nullptr);
            }
        }
        const DWORD attrs = GetFileAttributesW(wide.c_str());
        if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            *why = dir + " is not a folder";
            return false;
        }
        return true;
    }
    size_t i = root.size();
    while (i > 0 && is_sep(root[i - 1])) --i;
    std::string shown = dir.substr(0, i);
    while (i < dir.size()) {
        while (i < dir.size() && is_sep(dir[i])) ++i;
        size_t j = i;
        while (j < dir.size() && !is_sep(dir[j])) ++j;
        if (j == i) break;
        shown += '\\';
        shown.append(dir, i, j - i);
        i = j;
        if (!check_part(shown, create, why)) return false;
    }
    return true;
}

void close_dir(DirHandle) {}

bool split_parent(const std::string &path, std::string *dir, std::string *name) {
    const size_t cut = path.find_last_of("/\\");
    if (cut == std::string::npos || cut + 1 >= path.size()) return false;
    *dir = path.substr(0, cut);
    *name = path.substr(cut + 1);
    return true;
}

}  // namespace nox
