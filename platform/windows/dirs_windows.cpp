// Folders below the agent root on Windows (nox_dirs.h): each part below the root is looked at as itself
// (its own attributes, never its target's) and refused when it is a reparse point (a symbolic link, a
// junction or a mount point) or not a folder. Missing parts are made with a protected DACL that lets in
// SYSTEM, Administrators and the agent's own account only (the counterpart of the POSIX modes). The root
// is refused when its DACL lets anyone else write in it; so is every part that was there before, unless it
// belongs to the agent's account, which then gives it its own protected DACL (the POSIX tightening).

#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <vector>

#include <string>

#include "nox_dirs.h"
#include "nox_identity.h"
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

const char kDaclRule[] =
    "the agent root and its folders may grant write access to SYSTEM, Administrators and the agent's account "
    "only";

// This process's user SID (nox_identity.h), null when the token cannot be read.
PSID own_sid() {
    const Sid &own = own_user_sid();
    return own.empty() ? nullptr : const_cast<unsigned char *>(own.data());
}

// The security of a folder the agent makes, built once (never freed: folders are made until the end).
SECURITY_ATTRIBUTES *agent_folder_security() {
    static SECURITY_ATTRIBUTES *sa = []() -> SECURITY_ATTRIBUTES * {
        const std::string text = sid_text(own_sid(), "");
        std::wstring own;
        if (text.empty() || !to_utf16(text, &own)) return nullptr;
        const std::wstring sddl = agent_folder_sddl(own);
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                                  nullptr))
            return nullptr;
        auto *out = new SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
        return out;
    }();
    return sa;
}

// Refuses a folder whose DACL lets others write in it.
bool check_dacl(const std::wstring &wide, const std::string &shown, std::string *why) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD r = GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                          nullptr, &dacl, nullptr, &sd);
    if (r != ERROR_SUCCESS) {
        *why = shown + ": its permissions cannot be read: " + error_text(r);
        return false;
    }
    std::string who;
    const bool others = dacl_grants_others(dacl, Trust::kRootKeeper, own_sid(), nullptr, kWriteRights, &who);
    LocalFree(sd);
    if (others) {
        *why = shown + " lets " + who + " write in it: refused (" + kDaclRule + ")";
        return false;
    }
    return true;
}

const char kFollowRule[] =
    "a link below the agent root is followed only when it and every folder of its target belong to SYSTEM, "
    "Administrators or the agent's account and no one else may change them";

// The owner and DACL of `path` (a folder), held to the rule for a link's target: owned by the agent's kind,
// and no one else with `rights`. False with *problem.
bool trusted_by_name(const std::wstring &path, const std::string &shown, unsigned long rights,
                     std::string *problem) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD r = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                          nullptr, &dacl, nullptr, &sd);
    if (r != ERROR_SUCCESS) {
        *problem = shown + ": its permissions cannot be read: " + error_text(r);
        return false;
    }
    std::string who;
    bool ok = true;
    if (!sid_trusted(Trust::kRootKeeper, owner, own_sid())) {
        *problem = shown + " belongs to " + sid_text(owner, "no one");
        ok = false;
    } else if (dacl_grants_others(dacl, Trust::kRootKeeper, own_sid(), nullptr, rights, &who)) {
        *problem = shown + " lets " + who + " change it";
        ok = false;
    }
    LocalFree(sd);
    return ok;
}

// `shown` is a reparse point below the root. Followed when the link belongs to the agent's kind, its target
// folder may be written by no one else, and no folder above the target lets anyone else delete, rename or
// re-permission what is in it (a volume's root commonly lets every user add a folder, which changes nothing
// that is there). Otherwise false with *why naming the link.
bool follow_link(const std::wstring &wide, const std::string &shown, std::string *why) {
    const HANDLE link = CreateFileW(
        wide.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (link == INVALID_HANDLE_VALUE) {
        *why = shown + " is a link or junction that cannot be read: " + error_text(GetLastError());
        return false;
    }
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD r = GetSecurityInfo(link, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                    nullptr, nullptr, &sd);
    CloseHandle(link);
    const bool owner_ok = r == ERROR_SUCCESS && sid_trusted(Trust::kRootKeeper, owner, own_sid());
    const std::string owner_text =
        r == ERROR_SUCCESS ? sid_text(owner, "an unknown account") : std::string("an unknown account");
    LocalFree(sd);

    // Where it leads, as the system resolves it.
    const HANDLE target = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (target == INVALID_HANDLE_VALUE) {
        *why = shown + " is a link or junction that cannot be followed: " + error_text(GetLastError());
        return false;
    }
    std::wstring final_path(32768, L'\0');
    const DWORD n = GetFinalPathNameByHandleW(target, &final_path[0], static_cast<DWORD>(final_path.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    BY_HANDLE_FILE_INFORMATION info;
    const bool is_dir = GetFileInformationByHandle(target, &info) != 0 &&
                        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    CloseHandle(target);
    if (n == 0 || n >= final_path.size()) {
        *why = shown + " is a link or junction whose target cannot be named: " + error_text(GetLastError());
        return false;
    }
    final_path.resize(n);
    if (final_path.compare(0, 4, L"\\\\?\\") == 0) final_path.erase(0, 4);
    std::string to;
    to_utf8(final_path, &to);
    const std::string head = shown + " is a link to " + to;
    if (!is_dir) {
        *why = head + ", not a folder";
        return false;
    }
    if (!owner_ok) {
        *why = head + " that belongs to " + owner_text + ": refused (" + kFollowRule + ")";
        return false;
    }
    // "X:\\" first, then each folder down to the target.
    if (final_path.size() < 3 || final_path[1] != L':' || final_path[2] != L'\\') {
        *why = head + ": refused, only a folder on a local drive is followed";
        return false;
    }
    while (final_path.size() > 3 && final_path.back() == L'\\') final_path.pop_back();
    std::vector<std::wstring> above;  // "X:\\", then each folder down to the target's parent
    if (final_path.size() > 3) above.push_back(final_path.substr(0, 3));
    for (size_t i = 3; i < final_path.size(); ++i) {
        if (final_path[i] == L'\\') above.push_back(final_path.substr(0, i));
    }
    std::string problem;
    bool ok = true;
    for (const std::wstring &folder : above) {
        std::string folder_text;
        to_utf8(folder, &folder_text);
        ok = trusted_by_name(folder, folder_text, kReplaceRights, &problem);
        if (!ok) break;
    }
    if (ok && trusted_by_name(final_path, to, kWriteRights, &problem)) return true;
    *why = head + ": refused, " + problem + " (" + kFollowRule + ")";
    return false;
}

// Makes one part of the walk: made when missing (and `create`), then refused unless a plain folder that
// only the agent's kind may write.
bool check_part(const std::string &shown, bool create, std::string *why, std::string *notes) {
    std::wstring wide;
    if (!to_utf16(shown, &wide)) {
        *why = shown + " is not a valid UTF-8 path";
        return false;
    }
    DWORD attrs = GetFileAttributesW(wide.c_str());
    bool made = false;
    if (attrs == INVALID_FILE_ATTRIBUTES && create &&
        (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND)) {
        SECURITY_ATTRIBUTES *sa = agent_folder_security();
        if (sa == nullptr) {
            *why =
                shown + " cannot be created: its permissions cannot be built: " + error_text(GetLastError());
            return false;
        }
        made = CreateDirectoryW(wide.c_str(), sa) != 0;
        if (!made && GetLastError() != ERROR_ALREADY_EXISTS) {
            *why = shown + " cannot be created: " + error_text(GetLastError());
            return false;
        }
        attrs = GetFileAttributesW(wide.c_str());
    }
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        *why = shown + ": " + error_text(GetLastError());
        return false;
    }
    if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return follow_link(wide, shown, why);
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        *why = shown + " is not a folder";
        return false;
    }
    return made || hold_dir_below_root(kNoDir, shown, 0, why, notes);
}

}  // namespace

std::wstring agent_folder_sddl(const std::wstring &own_sid) {
    std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    if (!own_sid.empty() && own_sid != L"S-1-5-18") sddl += L"(A;OICI;FA;;;" + own_sid + L")";
    return sddl;
}

bool hold_dir_below_root(DirHandle, const std::string &shown, int, std::string *why, std::string *notes) {
    std::wstring wide;
    if (!to_utf16(shown, &wide)) {
        *why = shown + " is not a valid UTF-8 path";
        return false;
    }
    // Looked at and tightened through one handle of the folder itself: a reparse point put in its place
    // meanwhile is not followed. WRITE_DAC only where the agent may change the DACL.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE h = CreateFileW(wide.c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES, share, nullptr,
                           OPEN_EXISTING, flags, nullptr);
    const bool may_tighten = h != INVALID_HANDLE_VALUE;
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        h = CreateFileW(wide.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING,
                        flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *why = shown + ": its permissions cannot be read: " + error_text(GetLastError());
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        CloseHandle(h);
        *why = shown + " is not a folder (it changed while it was looked at)";
        return false;
    }
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD r = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                    &owner, nullptr, &dacl, nullptr, &sd);
    if (r != ERROR_SUCCESS) {
        CloseHandle(h);
        *why = shown + ": its permissions cannot be read: " + error_text(r);
        return false;
    }
    std::string who;
    const bool loose = dacl_grants_others(dacl, Trust::kRootKeeper, own_sid(), nullptr, kWriteRights, &who);
    const bool own_folder = owner != nullptr && own_sid() != nullptr && EqualSid(owner, own_sid());
    const std::string owner_text = sid_text(owner, "no one");
    LocalFree(sd);
    if (!loose) {
        CloseHandle(h);
        return true;
    }
    // The agent's own folder gets the DACL it gives every folder it makes; anyone else's is refused.
    SECURITY_ATTRIBUTES *sa = own_folder && may_tighten ? agent_folder_security() : nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    PACL tight = nullptr;
    DWORD set = ERROR_ACCESS_DENIED;
    if (sa != nullptr && GetSecurityDescriptorDacl(sa->lpSecurityDescriptor, &present, &tight, &defaulted) &&
        present) {
        set = SetSecurityInfo(h, SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, tight, nullptr);
    }
    CloseHandle(h);
    if (!own_folder) {
        *why = shown + " lets " + who + " write in it and belongs to " + owner_text + ": refused (" +
               kDaclRule + ")";
        return false;
    }
    if (set != ERROR_SUCCESS) {
        *why = shown + " lets " + who + " write in it and cannot be tightened: " + error_text(set);
        return false;
    }
    const std::string line =
        shown + " let " + who +
        " write in it: tightened to the agent's own DACL (SYSTEM, Administrators and the "
        "agent's account)";
    if (notes != nullptr) {
        *notes += line + "\n";
    } else {
        fprintf(stderr, "%s\n", line.c_str());
    }
    return true;
}

bool open_dir_below_root(const std::string &root, const std::string &dir, bool create, int mode,
                         DirHandle *out, std::string *why, std::string *notes) {
    (void)mode;  // every folder made gets the one protected DACL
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
    {
        std::wstring wide;
        if (!to_utf16(shown, &wide) || !check_dacl(wide, "agent root " + shown, why)) return false;
    }
    while (i < dir.size()) {
        while (i < dir.size() && is_sep(dir[i])) ++i;
        size_t j = i;
        while (j < dir.size() && !is_sep(dir[j])) ++j;
        if (j == i) break;
        shown += '\\';
        shown.append(dir, i, j - i);
        i = j;
        if (!check_part(shown, create, why, notes)) return false;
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
