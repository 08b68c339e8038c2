// Accounts and trust on Windows (nox_identity.h): the token's user SID, a SID's text, the trust rules over
// SIDs and the one walk of a DACL's entries that every check of "who else may do this" goes through.

#include <windows.h>
// After windows.h, which they build on.
#include <sddl.h>

#include <cstdio>

#include "nox_identity.h"

static_assert(nox::kWriteRights == (FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                                    FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                    GENERIC_ALL | MAXIMUM_ALLOWED),
              "write rights");
static_assert(nox::kReplaceRights == (FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                      GENERIC_ALL | MAXIMUM_ALLOWED),
              "replace rights");
static_assert(nox::kReadRights == (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL | MAXIMUM_ALLOWED),
              "read rights");

namespace nox {
namespace {

// NT SERVICE\TrustedInstaller, which owns the system's own folders.
bool is_trusted_installer(PSID sid) {
    static const Sid installer = [] {
        Sid out;
        PSID p = nullptr;
        if (ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &p)) {
            out.assign(static_cast<unsigned char *>(p), static_cast<unsigned char *>(p) + GetLengthSid(p));
            LocalFree(p);
        }
        return out;
    }();
    return !installer.empty() && EqualSid(sid, const_cast<unsigned char *>(installer.data()));
}

bool same(PSID a, const void *b) {
    PSID other = const_cast<void *>(b);
    return other != nullptr && IsValidSid(other) && EqualSid(a, other);
}

}  // namespace

Sid process_user_sid(void *process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(static_cast<HANDLE>(process), TOKEN_QUERY, &token)) return {};
    Sid out;
    DWORD need = 0;
    if (!GetTokenInformation(token, TokenUser, nullptr, 0, &need) &&
        GetLastError() == ERROR_INSUFFICIENT_BUFFER && need >= sizeof(TOKEN_USER)) {
        // operator new's alignment covers TOKEN_USER and the SID behind it.
        std::vector<unsigned char> info(need);
        if (GetTokenInformation(token, TokenUser, info.data(), need, &need)) {
            PSID sid = reinterpret_cast<TOKEN_USER *>(info.data())->User.Sid;
            if (sid != nullptr && IsValidSid(sid)) {
                out.resize(GetLengthSid(sid));
                if (!CopySid(static_cast<DWORD>(out.size()), out.data(), sid)) out.clear();
            }
        }
    }
    const DWORD err = GetLastError();
    CloseHandle(token);
    SetLastError(err);
    return out;
}

const Sid &own_user_sid() {
    static const Sid sid = process_user_sid(GetCurrentProcess());
    return sid;
}

std::string sid_text(const void *sid_in, const char *fallback) {
    PSID sid = const_cast<void *>(sid_in);
    LPSTR text = nullptr;
    if (sid == nullptr || !IsValidSid(sid) || !ConvertSidToStringSidA(sid, &text)) return fallback;
    std::string out = text;  // S-1-... is ASCII
    LocalFree(text);
    return out;
}

bool sid_trusted(Trust rule, const void *sid_in, const void *own, const void *owner) {
    PSID sid = const_cast<void *>(sid_in);
    if (sid == nullptr || !IsValidSid(sid)) return false;
    switch (rule) {
        case Trust::kRootKeeper:
            return same(sid, own) || IsWellKnownSid(sid, WinLocalSystemSid) ||
                   IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || is_trusted_installer(sid);
        case Trust::kSecretReader:
            return same(sid, owner) || IsWellKnownSid(sid, WinLocalSystemSid) ||
                   IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
        case Trust::kEndpointPeer:
            return same(sid, own) || IsWellKnownSid(sid, WinLocalSystemSid);
    }
    return false;
}

bool dacl_grants_others(const void *dacl_in, Trust rule, const void *own, const void *owner,
                        unsigned long rights_wanted, std::string *who, const void **sid_out) {
    const ACL *dacl = static_cast<const ACL *>(dacl_in);
    if (sid_out != nullptr) *sid_out = nullptr;
    if (dacl == nullptr) {
        *who = "everyone (the folder has no DACL)";
        return true;
    }
    const ACCESS_MASK wanted = static_cast<ACCESS_MASK>(rights_wanted);
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void *raw = nullptr;
        if (!GetAce(const_cast<ACL *>(dacl), i, &raw)) continue;
        const ACE_HEADER *h = static_cast<const ACE_HEADER *>(raw);
        if (h->AceType != ACCESS_ALLOWED_ACE_TYPE && h->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) continue;
        if ((h->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
        const auto *ace = static_cast<const ACCESS_ALLOWED_ACE *>(raw);
        PSID sid = const_cast<DWORD *>(&ace->SidStart);
        if ((ace->Mask & wanted) == 0 || sid_trusted(rule, sid, own, owner)) continue;
        char mask[16];
        snprintf(mask, sizeof mask, "0x%lx", static_cast<unsigned long>(ace->Mask));
        *who = sid_text(sid, "a SID") + " (" + mask + ")";
        if (sid_out != nullptr) *sid_out = sid;
        return true;
    }
    return false;
}

}  // namespace nox
