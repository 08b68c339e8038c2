// Secret files for the upload tests: a token, password or key file readable by its owner only (as the
// settings demand), or by everyone besides (as they refuse).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "bridge_test_support.h"

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <aclapi.h>
// clang-format on
#endif

namespace bt {

// Writes `text` anew at p, readable by its owner only, or by everyone besides.
inline void write_secret(const std::filesystem::path &p, const std::string &text, bool only_owner) {
#ifdef _WIN32
    // Made with its access list (Wine keeps a file's access list as its Unix mode: one set later with
    // SetNamedSecurityInfoW is answered 0 and changes nothing, one given at creation is kept).
    std::error_code ec;
    std::filesystem::remove(p, ec);
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    alignas(8) char user[256];
    DWORD n = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof user, &n));
    CloseHandle(token);
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
    EXPLICIT_ACCESSW ea[2] = {};
    ea[0].grfAccessPermissions = FILE_ALL_ACCESS;
    ea[0].grfAccessMode = SET_ACCESS;
    ea[0].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    ea[0].Trustee.ptstrName = static_cast<LPWSTR>(reinterpret_cast<TOKEN_USER *>(user)->User.Sid);
    ea[1] = ea[0];
    ea[1].grfAccessPermissions = FILE_GENERIC_READ;
    ea[1].Trustee.ptstrName = static_cast<LPWSTR>(everyone);
    PACL acl = nullptr;
    ASSERT_EQ(SetEntriesInAclW(only_owner ? 1 : 2, ea, nullptr, &acl), static_cast<DWORD>(ERROR_SUCCESS));
    SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE);
    SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    SECURITY_ATTRIBUTES sa = {sizeof sa, &sd, FALSE};
    HANDLE h = CreateFileW(p.wstring().c_str(), GENERIC_WRITE, 0, &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD wrote = 0;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
    CloseHandle(h);
    LocalFree(acl);
    FreeSid(everyone);
#else
    bt::write_file(p, text);
    std::filesystem::permissions(
        p, only_owner ? std::filesystem::perms::owner_read | std::filesystem::perms::owner_write
                      : std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                            std::filesystem::perms::group_read | std::filesystem::perms::others_read);
#endif
}

}  // namespace bt
