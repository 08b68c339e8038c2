// The walk below the agent root on Windows (nox_dirs.h): the protected DACL of every folder it makes, and
// the refusal of a root or folder whose DACL lets anyone but SYSTEM, Administrators and the agent's account
// write in it. Wine keeps a DACL that is set (in an extended attribute of the Unix file) and shows it back,
// but does not enforce it: the rule itself is held to a table of DACLs in SDDL.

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

struct Sid {
    PSID sid = nullptr;
    explicit Sid(const wchar_t *text) { EXPECT_TRUE(ConvertStringSidToSidW(text, &sid)); }
    ~Sid() { LocalFree(sid); }
    Sid(const Sid &) = delete;
    Sid &operator=(const Sid &) = delete;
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

TEST(DirsWindowsTest, OnlyOthersWithWriteRightsAreRefused) {
    struct Case {
        const char *label;
        std::wstring dacl;
        bool refused;
        const char *who;  // start of *who when refused
    } cases[] = {
        {"the agent's own DACL", nox::agent_folder_sddl(kOwn), false, ""},
        {"users may read and list", L"D:P(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)", false, ""},
        {"users may add files and folders (ProgramData's grant)", L"D:(A;OICI;FA;;;SY)(A;CI;0x6;;;BU)", true,
         "S-1-5-32-545 (0x6)"},
        {"everyone full", L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;WD)", true, "S-1-1-0"},
        {"authenticated users modify", L"D:(A;OICI;0x1301bf;;;AU)", true, "S-1-5-11"},
        {"generic write", L"D:(A;;GW;;;BU)", true, "S-1-5-32-545"},
        {"change of permissions only", L"D:(A;;WD;;;BU)", true, "S-1-5-32-545"},
        {"delete only", L"D:(A;;SD;;;BU)", true, "S-1-5-32-545"},
        {"creator owner, inherit-only", L"D:(A;OICIIO;FA;;;CO)(A;OICI;FA;;;SY)", false, ""},
        {"another user full, inherit-only", L"D:(A;OICIIO;FA;;;BU)", false, ""},
        {"a deny entry", L"D:(D;OICI;FA;;;BU)(A;OICI;FA;;;BA)", false, ""},
        {"TrustedInstaller full",
         L"D:(A;OICI;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)", false, ""},
        {"the agent's account full", std::wstring(L"D:(A;OICI;FA;;;") + kOwn + L")", false, ""},
        {"another account full", L"D:(A;OICI;FA;;;S-1-5-21-1111-2222-3333-1002)", true,
         "S-1-5-21-1111-2222-3333-1002"},
        {"an empty DACL: nobody", L"D:P", false, ""},
    };
    Sid own(kOwn);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Sd sd(c.dacl);
        std::string who;
        EXPECT_EQ(nox::dacl_lets_others_write(sd.dacl(), own.sid, &who), c.refused) << who;
        if (c.refused) {
            EXPECT_EQ(who.rfind(c.who, 0), 0u) << who;
        }
    }
    std::string who;
    EXPECT_TRUE(nox::dacl_lets_others_write(nullptr, own.sid, &who)) << "a null DACL lets everyone in";
}

// Above a link's target, adding to a folder is harmless (a volume's root lets every user make a folder);
// taking away, renaming or re-permitting what is there is not.
TEST(DirsWindowsTest, AboveALinksTargetOnlyRightsToChangeWhatIsThereCount) {
    struct Case {
        const char *label;
        const wchar_t *dacl;
        bool refused;
    } cases[] = {
        {"users may add folders (a volume's root)", L"D:(A;OICI;FA;;;SY)(A;;0x4;;;AU)(A;OICI;0x1200a9;;;BU)",
         false},
        {"users may add files and folders", L"D:(A;CI;0x6;;;BU)", false},
        {"users may delete what is inside", L"D:(A;;0x40;;;BU)", true},
        {"users may delete the folder", L"D:(A;;SD;;;BU)", true},
        {"users may change its permissions", L"D:(A;;WD;;;BU)", true},
        {"users may take it over", L"D:(A;;WO;;;BU)", true},
        {"everyone full (Wine's /tmp)", L"D:(A;OICI;0x1301ff;;;WD)", true},
        {"everyone may read (Wine's 0755)", L"D:(A;OICI;0x1200a9;;;WD)", false},
    };
    Sid own(kOwn);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Sd sd(c.dacl);
        std::string who;
        EXPECT_EQ(nox::dacl_grants_others(sd.dacl(), own.sid, nox::kReplaceRights, &who), c.refused) << who;
    }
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
