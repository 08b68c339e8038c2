// The walk below the agent root on Windows (nox_dirs.h): the protected DACL of every folder it makes, the
// refusal of a root or someone else's folder whose DACL lets anyone but SYSTEM, Administrators and the
// agent's account write in it, and the tightening of the agent's own such folder. (The DACL rule itself is
// held to its table in identity_windows_test.cpp.) Wine keeps a DACL that is set (in an extended attribute of
// the Unix file) and shows it back, but does not enforce it: the rule itself is held to a table of DACLs in
// SDDL.

#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "nox_dirs.h"
#include "nox_utf16.h"

namespace fs = std::filesystem;

namespace {

constexpr wchar_t kOwn[] = L"S-1-5-21-1111-2222-3333-1001";

std::wstring wide(const std::string &s) {
    std::wstring w;
    nox::to_utf16(s, &w);
    return w;
}

std::string narrow(const std::wstring &w) {
    std::string s;
    nox::to_utf8(w, &s);
    return s;
}

// A security descriptor from SDDL, freed with the test.
struct Sd {
    PSECURITY_DESCRIPTOR sd = nullptr;
    explicit Sd(const std::wstring &sddl) {
        EXPECT_TRUE(
            ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
            << narrow(sddl);
    }
    ~Sd() { LocalFree(sd); }
    Sd(const Sd &) = delete;
    Sd &operator=(const Sd &) = delete;
    PACL dacl() const {
        BOOL present = FALSE, defaulted = FALSE;
        PACL acl = nullptr;
        EXPECT_TRUE(GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted));
        return present ? acl : nullptr;
    }
};

std::wstring own_sid_text() {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD need = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &need);
    std::vector<unsigned char> buf(need);
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, buf.data(), need, &need));
    CloseHandle(token);
    LPWSTR text = nullptr;
    EXPECT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buf.data())->User.Sid, &text));
    std::wstring out = text;
    LocalFree(text);
    return out;
}

// Wine keeps no DACL that is set: it turns it into the Unix file's mode bits and shows a DACL made from them
// (the owner, SYSTEM, and Everyone for the "other" bits).
bool under_wine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

TEST(DirsWindowsTest, FoldersGetAProtectedDaclForSystemAdministratorsAndTheAgent) {
    EXPECT_EQ(nox::agent_folder_sddl(kOwn),
              std::wstring(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;") + kOwn + L")");
    // An agent that runs as SYSTEM needs no entry of its own.
    EXPECT_EQ(nox::agent_folder_sddl(L"S-1-5-18"), L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
}

class DirsWindowsFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        root_ = fs::temp_directory_path() / ("nox_dirs_test." + std::to_string(stamp));
        fs::create_directories(root_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    std::string path(const char *rel) const { return narrow((root_ / rel).make_preferred().wstring()); }
    bool walk(const char *rel, bool create, std::string *why) {
        nox::DirHandle d = nox::kNoDir;
        const bool ok = nox::open_dir_below_root(narrow(root_.wstring()), path(rel), create, 0750, &d, why);
        nox::close_dir(d);
        return ok;
    }
    // Gives a folder the DACL `sddl` as it stands (protected, nothing inherited).
    void set_dacl(const std::string &p, const std::wstring &sddl) {
        Sd sd(sddl);
        ASSERT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t *>(wide(p).c_str()), SE_FILE_OBJECT,
                                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, sd.dacl(), nullptr),
                  static_cast<DWORD>(ERROR_SUCCESS));
    }
    fs::path root_;
};

TEST_F(DirsWindowsFolderTest, FoldersItMakesKeepTheProtectedDacl) {
    std::string why;
    ASSERT_TRUE(walk("var\\data", true, &why)) << why;
    const std::wstring own = own_sid_text();
    for (const char *rel : {"var", "var\\data"}) {
        SCOPED_TRACE(rel);
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_EQ(GetNamedSecurityInfoW(wide(path(rel)).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, &dacl, nullptr, &sd),
                  static_cast<DWORD>(ERROR_SUCCESS));
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
        if (!under_wine()) {
            EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "the DACL inherits from above";
        }
        ASSERT_NE(dacl, nullptr);
        std::set<std::wstring> sids;
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            void *raw = nullptr;
            ASSERT_TRUE(GetAce(dacl, i, &raw));
            const auto *ace = static_cast<const ACCESS_ALLOWED_ACE *>(raw);
            ASSERT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
            EXPECT_EQ(ace->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
                      OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
            EXPECT_EQ(ace->Mask & FILE_ALL_ACCESS, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
            LPWSTR text = nullptr;
            ASSERT_TRUE(ConvertSidToStringSidW(const_cast<DWORD *>(&ace->SidStart), &text));
            sids.insert(text);
            LocalFree(text);
        }
        std::set<std::wstring> want = {L"S-1-5-18", L"S-1-5-32-544", own};
        if (under_wine()) want.erase(L"S-1-5-32-544");  // no group entry in what Wine shows
        EXPECT_EQ(sids, want);
        LocalFree(sd);
    }
    // Walking it again accepts what it made.
    EXPECT_TRUE(walk("var\\data", false, &why)) << why;
}

TEST_F(DirsWindowsFolderTest, ARootOrFolderOthersMayWriteIsRefusedWithOneLine) {
    if (under_wine()) {
        GTEST_SKIP() << "Wine keeps no DACL that is set; e2e.agent_refusals refuses a folder that others may "
                        "write, which Wine shows as Everyone's write entry";
    }
    const std::wstring own = own_sid_text();
    const std::wstring good = nox::agent_folder_sddl(own);
    std::string why;
    ASSERT_TRUE(walk("var", true, &why)) << why;
    set_dacl(path("var"), good + L"(A;CI;0x6;;;BU)");
    EXPECT_FALSE(walk("var\\data", true, &why));
    EXPECT_EQ(why.rfind(path("var") + " lets S-1-5-32-545 (0x6) write in it: refused", 0), 0u) << why;
    EXPECT_EQ(why.find('\n'), std::string::npos);
    EXPECT_FALSE(fs::exists(root_ / "var" / "data")) << "made inside a refused folder";

    set_dacl(path("var"), good);
    set_dacl(narrow(root_.wstring()), good + L"(A;OICI;FA;;;WD)");
    EXPECT_FALSE(walk("var\\data", true, &why));
    EXPECT_NE(why.find("agent root "), std::string::npos) << why;
    EXPECT_NE(why.find("lets S-1-1-0"), std::string::npos) << why;
    set_dacl(narrow(root_.wstring()), good);
    EXPECT_TRUE(walk("var\\data", true, &why)) << why;
}

}  // namespace
