// The trust rules on Windows (nox_identity.h): the accounts each rule trusts, held to a table of SIDs, and
// the one DACL walk held to tables of DACLs in SDDL (Wine does not enforce DACLs, so the rule is shown on
// descriptors rather than on files). The token's user SID is compared with what the system itself says.

#include <windows.h>
// After windows.h, which they build on.
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nox_identity.h"
#include "nox_utf16.h"
#include "sddl_test_support.h"

namespace {

using nox::Trust;

constexpr wchar_t kOwn[] = L"S-1-5-21-1111-2222-3333-1001";
constexpr wchar_t kOther[] = L"S-1-5-21-1111-2222-3333-1002";
constexpr wchar_t kInstaller[] = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

using sddl_test::narrow;
using sddl_test::Sd;

struct Sid {
    PSID sid = nullptr;
    explicit Sid(const wchar_t *text) { EXPECT_TRUE(ConvertStringSidToSidW(text, &sid)); }
    ~Sid() { LocalFree(sid); }
    Sid(const Sid &) = delete;
    Sid &operator=(const Sid &) = delete;
};

TEST(IdentityWindowsTest, TheAgentIsItsTokensUser) {
    const nox::Sid &own = nox::own_user_sid();
    ASSERT_FALSE(own.empty());
    // What the system names as this process's user, asked another way.
    wchar_t name[256];
    DWORD len = 256;
    ASSERT_TRUE(GetUserNameW(name, &len));
    std::vector<unsigned char> sid(SECURITY_MAX_SID_SIZE);
    DWORD sid_len = static_cast<DWORD>(sid.size());
    wchar_t domain[256];
    DWORD domain_len = 256;
    SID_NAME_USE use;
    ASSERT_TRUE(LookupAccountNameW(nullptr, name, sid.data(), &sid_len, domain, &domain_len, &use));
    EXPECT_TRUE(EqualSid(sid.data(), const_cast<unsigned char *>(own.data())))
        << nox::sid_text(own.data()) << " vs " << nox::sid_text(sid.data());
    EXPECT_EQ(nox::process_user_sid(GetCurrentProcess()), own);
    EXPECT_EQ(&nox::own_user_sid(), &own) << "read once";
}

TEST(IdentityWindowsTest, SidsInTheirTextForm) {
    Sid system(L"S-1-5-18"), other(kOther);
    EXPECT_EQ(nox::sid_text(system.sid), "S-1-5-18");
    EXPECT_EQ(nox::sid_text(other.sid), narrow(kOther));
    EXPECT_EQ(nox::sid_text(nullptr), "(unknown)");
    unsigned char junk[16] = {0xff};
    EXPECT_EQ(nox::sid_text(junk, "no SID"), "no SID");
}

TEST(IdentityWindowsTest, EachRuleTrustsItsOwnAccounts) {
    Sid own(kOwn), other(kOther), system(L"S-1-5-18"), admins(L"S-1-5-32-544"), users(L"S-1-5-32-545"),
        everyone(L"S-1-1-0"), installer(kInstaller);
    struct Case {
        const char *label;
        Trust rule;
        PSID sid;
        PSID owner;  // of the object, for the secret rule
        bool trusted;
    } cases[] = {
        {"root: the agent's account", Trust::kRootKeeper, own.sid, nullptr, true},
        {"root: SYSTEM", Trust::kRootKeeper, system.sid, nullptr, true},
        {"root: Administrators", Trust::kRootKeeper, admins.sid, nullptr, true},
        {"root: TrustedInstaller", Trust::kRootKeeper, installer.sid, nullptr, true},
        {"root: another account", Trust::kRootKeeper, other.sid, nullptr, false},
        {"root: Users", Trust::kRootKeeper, users.sid, nullptr, false},
        {"root: Everyone", Trust::kRootKeeper, everyone.sid, nullptr, false},
        {"root: no SID", Trust::kRootKeeper, nullptr, nullptr, false},
        {"secret: its owner", Trust::kSecretReader, other.sid, other.sid, true},
        {"secret: SYSTEM", Trust::kSecretReader, system.sid, own.sid, true},
        {"secret: Administrators", Trust::kSecretReader, admins.sid, own.sid, true},
        {"secret: the agent, not its owner", Trust::kSecretReader, own.sid, other.sid, false},
        {"secret: TrustedInstaller", Trust::kSecretReader, installer.sid, own.sid, false},
        {"secret: Users", Trust::kSecretReader, users.sid, own.sid, false},
        {"endpoint: the agent's account", Trust::kEndpointPeer, own.sid, nullptr, true},
        {"endpoint: SYSTEM", Trust::kEndpointPeer, system.sid, nullptr, true},
        {"endpoint: Administrators", Trust::kEndpointPeer, admins.sid, nullptr, false},
        {"endpoint: another account", Trust::kEndpointPeer, other.sid, nullptr, false},
        {"endpoint: no SID", Trust::kEndpointPeer, nullptr, nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(nox::sid_trusted(c.rule, c.sid, own.sid, c.owner), c.trusted);
    }
    // An agent whose own account could not be read trusts no account as its own.
    EXPECT_FALSE(nox::sid_trusted(Trust::kRootKeeper, own.sid, nullptr));
    EXPECT_FALSE(nox::sid_trusted(Trust::kEndpointPeer, own.sid, nullptr));
}

// A secret file may be read by its owner, SYSTEM and Administrators; anyone else's read entry names them.
TEST(IdentityWindowsTest, SecretsAreReadByTheirOwnerSystemAndAdministratorsOnly) {
    struct Case {
        const char *label;
        std::wstring dacl;
        bool refused;
        const char *who;
    } cases[] = {
        {"owner, SYSTEM and Administrators",
         std::wstring(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;") + kOther + L")", false, ""},
        {"users may read", L"D:(A;;FR;;;BU)", true, "S-1-5-32-545 (0x120089)"},
        {"users may write but not read", L"D:(A;;0x116;;;BU)", false, ""},
        {"everyone generic read", L"D:(A;;GR;;;WD)", true, "S-1-1-0"},
        {"the agent's account, not the owner", std::wstring(L"D:(A;;FR;;;") + kOwn + L")", true,
         "S-1-5-21-1111-2222-3333-1001"},
        {"users, inherit-only", L"D:(A;OICIIO;FR;;;BU)", false, ""},
        {"a deny entry", L"D:(D;;FA;;;WD)", false, ""},
    };
    Sid own(kOwn), owner(kOther);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Sd sd(c.dacl);
        std::string who;
        const void *sid = nullptr;
        EXPECT_EQ(nox::dacl_grants_others(sd.dacl(), Trust::kSecretReader, own.sid, owner.sid,
                                          nox::kReadRights, &who, &sid),
                  c.refused)
            << who;
        if (c.refused) {
            EXPECT_EQ(who.rfind(c.who, 0), 0u) << who;
            ASSERT_NE(sid, nullptr);
            EXPECT_EQ(nox::sid_text(sid) + " (", who.substr(0, nox::sid_text(sid).size() + 2));
        }
    }
}

TEST(IdentityWindowsTest, RootKeepersAloneMayWriteInTheRoot) {
    struct Case {
        const char *label;
        std::wstring dacl;
        bool refused;
        const char *who;  // start of *who when refused
    } cases[] = {
        {"the agent's own DACL",
         std::wstring(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;") + kOwn + L")", false, ""},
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
        EXPECT_EQ(
            nox::dacl_grants_others(sd.dacl(), Trust::kRootKeeper, own.sid, nullptr, nox::kWriteRights, &who),
            c.refused)
            << who;
        if (c.refused) {
            EXPECT_EQ(who.rfind(c.who, 0), 0u) << who;
        }
    }
    std::string who;
    EXPECT_TRUE(
        nox::dacl_grants_others(nullptr, Trust::kRootKeeper, own.sid, nullptr, nox::kWriteRights, &who))
        << "a null DACL lets everyone in";
}

// Above a link's target, adding to a folder is harmless (a volume's root lets every user make a folder);
// taking away, renaming or re-permitting what is there is not.
TEST(IdentityWindowsTest, AboveALinksTargetOnlyRightsToChangeWhatIsThereCount) {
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
        EXPECT_EQ(nox::dacl_grants_others(sd.dacl(), Trust::kRootKeeper, own.sid, nullptr,
                                          nox::kReplaceRights, &who),
                  c.refused)
            << who;
    }
}

}  // namespace
