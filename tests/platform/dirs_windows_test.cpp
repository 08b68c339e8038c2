// The walk below the agent root on Windows (nox_dirs.h): the protected DACL of every folder it makes, the
// refusal of a root or someone else's folder whose DACL lets anyone but SYSTEM, Administrators and the
// agent's account write in it, and the tightening of the agent's own such folder. The DACL rule itself is
// held to its tables in identity_windows_test.cpp. Under Wine only what it keeps of a DACL in the Unix mode
// can be shown here (Everyone's entry).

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
#include "nox_identity.h"
#include "nox_utf16.h"
#include "sddl_test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr wchar_t kOwn[] = L"S-1-5-21-1111-2222-3333-1001";

std::wstring wide(const std::string &s) {
    std::wstring w;
    nox::to_utf16(s, &w);
    return w;
}

using sddl_test::narrow;
using sddl_test::Sd;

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
    bool walk(const char *rel, bool create, std::string *why, std::string *notes = nullptr) {
        nox::DirHandle d = nox::kNoDir;
        const bool ok =
            nox::open_dir_below_root(narrow(root_.wstring()), path(rel), create, 0750, &d, why, notes);
        nox::close_dir(d);
        return ok;
    }
    // Who besides SYSTEM, Administrators and this account may write in `p`, as its DACL reads now ("" for
    // nobody); its owner's SID text in *owner.
    std::string others_who_write(const std::string &p, std::string *owner = nullptr) {
        PSID o = nullptr;
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR sd = nullptr;
        EXPECT_EQ(GetNamedSecurityInfoW(wide(p).c_str(), SE_FILE_OBJECT,
                                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &o, nullptr,
                                        &dacl, nullptr, &sd),
                  static_cast<DWORD>(ERROR_SUCCESS));
        std::string who;
        const nox::Sid &own = nox::own_user_sid();
        nox::dacl_grants_others(dacl, nox::Trust::kRootKeeper, own.data(), nullptr, nox::kWriteRights, &who);
        if (owner != nullptr) *owner = nox::sid_text(o);
        LocalFree(sd);
        return who;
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

// The root is taken as it is, and refused when others may write in it: the agent cannot tell whose it is.
TEST_F(DirsWindowsFolderTest, ARootOthersMayWriteIsRefusedWithOneLine) {
    const std::wstring good = nox::agent_folder_sddl(own_sid_text());
    std::string why;
    set_dacl(narrow(root_.wstring()), good + L"(A;OICI;FA;;;WD)");
    ASSERT_EQ(others_who_write(narrow(root_.wstring())).rfind("S-1-1-0 (", 0), 0u) << "the DACL did not hold";
    EXPECT_FALSE(walk("var\\data", true, &why));
    EXPECT_EQ(why.rfind("agent root " + narrow(root_.wstring()) + " lets S-1-1-0 (", 0), 0u) << why;
    EXPECT_NE(why.find("write in it: refused ("), std::string::npos) << why;
    EXPECT_EQ(why.find('\n'), std::string::npos);
    EXPECT_FALSE(fs::exists(root_ / "var")) << "made inside a refused root";
    set_dacl(narrow(root_.wstring()), good);
    EXPECT_TRUE(walk("var\\data", true, &why)) << why;
}

// A folder of the agent's own account that others may write in gets the DACL the agent gives the folders it
// makes, with one line; the walk goes on through it.
TEST_F(DirsWindowsFolderTest, TheAgentsOwnLooseFolderIsTightenedWithOneLine) {
    const std::wstring own = own_sid_text();
    struct Case {
        const char *label;
        const wchar_t *extra;  // added to the agent's own DACL
        bool wine;             // whether Wine keeps it (it keeps Everyone's entry, in the Unix mode)
    } cases[] = {
        {"everyone full", L"(A;OICI;FA;;;WD)", true},
        {"users may add files and folders (ProgramData's grant)", L"(A;CI;0x6;;;BU)", false},
        {"authenticated users modify", L"(A;OICI;0x1301bf;;;AU)", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        if (under_wine() && !c.wine) continue;
        std::error_code ec;
        fs::remove_all(root_ / "var", ec);
        std::string why, notes, owner;
        ASSERT_TRUE(walk("var", true, &why)) << why;
        set_dacl(path("var"), nox::agent_folder_sddl(own) + c.extra);
        const std::string before = others_who_write(path("var"), &owner);
        ASSERT_NE(before, "") << "the loose DACL did not hold";
        ASSERT_EQ(owner, narrow(own)) << "the folder the agent made is not its own";
        ASSERT_TRUE(walk("var\\data", true, &why, &notes)) << why;
        EXPECT_EQ(notes,
                  path("var") + " let " + before +
                      " write in it: tightened to the agent's own DACL (SYSTEM, Administrators and the "
                      "agent's account)\n");
        EXPECT_EQ(others_who_write(path("var")), "");
        EXPECT_TRUE(fs::is_directory(root_ / "var" / "data"));
        notes.clear();
        EXPECT_TRUE(walk("var\\data", false, &why, &notes)) << why;
        EXPECT_EQ(notes, "") << "tightened twice";
    }
}

}  // namespace
