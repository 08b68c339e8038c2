// Folders below the agent root on Windows (nox_dirs.h): each part below the root is looked at as itself
// (its own attributes, never its target's) and refused when it is a reparse point (a symbolic link, a
// junction or a mount point) or not a folder. Missing parts are made with a protected DACL that lets in
// SYSTEM, Administrators and the agent's own account only (the counterpart of the POSIX modes); the root
// and every part that was there before are refused when their DACL lets anyone else write in them.

#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <vector>

#include <string>

#include "nox_dirs.h"
#include "nox_utf16.h"

static_assert(nox::kWriteRights == (FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                                    FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                    GENERIC_ALL | MAXIMUM_ALLOWED),
              "write rights");
static_assert(nox::kReplaceRights == (FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                      GENERIC_ALL | MAXIMUM_ALLOWED),
              "replace rights");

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

// This process's user SID, read once; empty when the token cannot be read.
const std::vector<unsigned char> &own_sid() {
    static const std::vector<unsigned char> sid = [] {
        std::vector<unsigned char> out;
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
        DWORD need = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &need);
        std::vector<unsigned char> buf(need);
        if (need > 0 && GetTokenInformation(token, TokenUser, buf.data(), need, &need)) {
            const PSID user = reinterpret_cast<TOKEN_USER *>(buf.data())->User.Sid;
            out.assign(static_cast<unsigned char *>(user),
                       static_cast<unsigned char *>(user) + GetLengthSid(user));
        }
        CloseHandle(token);
        return out;
    }();
    return sid;
}

// The security of a folder the agent makes, built once (never freed: folders are made until the end).
SECURITY_ATTRIBUTES *agent_folder_security() {
    static SECURITY_ATTRIBUTES *sa = []() -> SECURITY_ATTRIBUTES * {
        const std::vector<unsigned char> &own = own_sid();
        LPWSTR text = nullptr;
        if (own.empty() || !ConvertSidToStringSidW(const_cast<unsigned char *>(own.data()), &text))
            return nullptr;
        const std::wstring sddl = agent_folder_sddl(text);
        LocalFree(text);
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
    const std::vector<unsigned char> &own = own_sid();
    const bool others = dacl_lets_others_write(dacl, own.empty() ? nullptr : own.data(), &who);
    LocalFree(sd);
    if (others) {
        *why = shown + " lets " + who + " write in it: refused (" + kDaclRule + ")";
        return false;
    }
    return true;
}

bool is_trusted_sid(PSID sid, PSID own);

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
    const std::vector<unsigned char> &own = own_sid();
    PSID own_p = own.empty() ? nullptr : const_cast<unsigned char *>(own.data());
    std::string who;
    bool ok = true;
    if (owner == nullptr || !is_trusted_sid(owner, own_p)) {
        LPSTR text = nullptr;
        *problem = shown + " belongs to " +
                   (owner != nullptr && ConvertSidToStringSidA(owner, &text) ? std::string(text) : "no one");
        if (text != nullptr) LocalFree(text);
        ok = false;
    } else if (dacl_grants_others(dacl, own_p, rights, &who)) {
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
    const std::vector<unsigned char> &own = own_sid();
    PSID own_p = own.empty() ? nullptr : const_cast<unsigned char *>(own.data());
    const bool owner_ok = r == ERROR_SUCCESS && owner != nullptr && is_trusted_sid(owner, own_p);
    std::string owner_text = "an unknown account";
    LPSTR text = nullptr;
    if (r == ERROR_SUCCESS && owner != nullptr && ConvertSidToStringSidA(owner, &text)) owner_text = text;
    if (text != nullptr) LocalFree(text);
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
bool check_part(const std::string &shown, bool create, std::string *why) {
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
    return made || check_dacl(wide, shown, why);
}

bool is_trusted_sid(PSID sid, PSID own) {
    if (own != nullptr && EqualSid(sid, own)) return true;
    if (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid))
        return true;
    // NT SERVICE\TrustedInstaller, which owns the system's own folders.
    static const std::vector<unsigned char> installer = [] {
        std::vector<unsigned char> out;
        PSID p = nullptr;
        if (ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &p)) {
            out.assign(static_cast<unsigned char *>(p), static_cast<unsigned char *>(p) + GetLengthSid(p));
            LocalFree(p);
        }
        return out;
    }();
    return !installer.empty() && EqualSid(sid, const_cast<unsigned char *>(installer.data()));
}

}  // namespace

std::wstring agent_folder_sddl(const std::wstring &own_sid) {
    std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    if (!own_sid.empty() && own_sid != L"S-1-5-18") sddl += L"(A;OICI;FA;;;" + own_sid + L")";
    return sddl;
}

bool dacl_lets_others_write(const void *dacl_in, const void *own_in, std::string *who) {
    return dacl_grants_others(dacl_in, own_in, kWriteRights, who);
}

bool dacl_grants_others(const void *dacl_in, const void *own_in, unsigned long rights_wanted,
                        std::string *who) {
    const ACL *dacl = static_cast<const ACL *>(dacl_in);
    if (dacl == nullptr) {
        *who = "everyone (the folder has no DACL)";
        return true;
    }
    const ACCESS_MASK kWrite = static_cast<ACCESS_MASK>(rights_wanted);
    PSID own = const_cast<void *>(own_in);
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void *raw = nullptr;
        if (!GetAce(const_cast<ACL *>(dacl), i, &raw)) continue;
        const ACE_HEADER *h = static_cast<const ACE_HEADER *>(raw);
        if (h->AceType != ACCESS_ALLOWED_ACE_TYPE && h->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) continue;
        if ((h->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
        const auto *ace = static_cast<const ACCESS_ALLOWED_ACE *>(raw);
        const ACCESS_MASK rights = ace->Mask & kWrite;
        PSID sid = const_cast<DWORD *>(&ace->SidStart);
        if (rights == 0 || is_trusted_sid(sid, own)) continue;
        LPSTR text = nullptr;
        std::string name = ConvertSidToStringSidA(sid, &text) ? text : "a SID";
        if (text != nullptr) LocalFree(text);
        char mask[16];
        snprintf(mask, sizeof mask, "0x%lx", static_cast<unsigned long>(ace->Mask));
        *who = name + " (" + mask + ")";
        return true;
    }
    return false;
}

bool open_dir_below_root(const std::string &root, const std::string &dir, bool create, int mode,
                         DirHandle *out, std::string *why) {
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
