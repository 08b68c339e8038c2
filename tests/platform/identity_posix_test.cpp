// The trust rules on POSIX (nox_identity.h): which accounts each rule trusts, and which mode bits let
// someone besides the owner do what the rule guards.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "nox_identity.h"

namespace {

using nox::Trust;

constexpr unsigned kAgent = 1001;
constexpr unsigned kOther = 1002;

TEST(IdentityPosixTest, TheAgentIsItsEffectiveUid) {
    EXPECT_EQ(nox::own_uid(), static_cast<unsigned>(geteuid()));
}

TEST(IdentityPosixTest, EachRuleTrustsItsOwnAccounts) {
    struct Case {
        const char *label;
        Trust rule;
        unsigned uid;
        unsigned own;
        unsigned owner;
        bool trusted;
    } cases[] = {
        {"root keeps the root", Trust::kRootKeeper, 0, kAgent, 0, true},
        {"the agent keeps the root", Trust::kRootKeeper, kAgent, kAgent, 0, true},
        {"another user does not keep the root", Trust::kRootKeeper, kOther, kAgent, 0, false},
        {"an agent running as root keeps it alone with root", Trust::kRootKeeper, kAgent, 0, 0, false},
        {"the owner reads its secret", Trust::kSecretReader, kOther, kAgent, kOther, true},
        {"the agent does not read another owner's secret", Trust::kSecretReader, kAgent, kAgent, kOther,
         false},
        {"root is no secret reader by the rule", Trust::kSecretReader, 0, kAgent, kAgent, false},
        {"the agent's own user at the endpoint", Trust::kEndpointPeer, kAgent, kAgent, 0, true},
        {"root at the endpoint", Trust::kEndpointPeer, 0, kAgent, 0, true},
        {"another user at the endpoint", Trust::kEndpointPeer, kOther, kAgent, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(nox::uid_trusted(c.rule, c.uid, c.own, c.owner), c.trusted);
    }
}

TEST(IdentityPosixTest, ModesSayWhoElseMayWriteOrRead) {
    struct Case {
        Trust rule;
        unsigned mode;
        const char *who;  // null: nobody besides the owner
    } cases[] = {
        {Trust::kRootKeeper, 0750, nullptr},    {Trust::kRootKeeper, 0755, nullptr},
        {Trust::kRootKeeper, 0700, nullptr},    {Trust::kRootKeeper, 0770, "its group"},
        {Trust::kRootKeeper, 0757, "others"},   {Trust::kRootKeeper, 0777, "others"},
        {Trust::kRootKeeper, 01777, "others"},  {Trust::kRootKeeper, 02775, "its group"},
        {Trust::kSecretReader, 0600, nullptr},  {Trust::kSecretReader, 0700, nullptr},
        {Trust::kSecretReader, 0620, nullptr},  {Trust::kSecretReader, 0640, "its group"},
        {Trust::kSecretReader, 0604, "others"}, {Trust::kSecretReader, 0644, "others"},
        {Trust::kEndpointPeer, 0777, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(nox::mode_text(c.mode));
        const char *who = nox::mode_grants_others(c.rule, c.mode);
        if (c.who == nullptr) {
            EXPECT_EQ(who, nullptr) << who;
        } else {
            ASSERT_NE(who, nullptr);
            EXPECT_STREQ(who, c.who);
        }
    }
    EXPECT_EQ(nox::mode_text(040750), "0750");
    EXPECT_EQ(nox::mode_text(01777), "1777");
}

}  // namespace
