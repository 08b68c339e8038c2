// The shapes of the lines an operator acts on: journald's priorities, the two forms on standard error,
// the check that JOURNAL_STREAM names standard error, and the Event Log's kinds.

#include <gtest/gtest.h>

#include <string>

#include "operator_copy.h"
#include "wyr_runtime.h"

namespace {

using agent::EventKind;
using agent::StderrForm;

TEST(OperatorCopyTest, SeveritiesMapToJournalPrioritiesAndEventKinds) {
    const struct {
        int severity;
        int priority;
        EventKind kind;
    } cases[] = {
        {LOG_CRIT, 2, EventKind::error},          {LOG_ERR, 3, EventKind::error},
        {WYR_LOG_WARNING, 4, EventKind::warning}, {LOG_INFO, 6, EventKind::information},
        {LOG_DEBUG, 7, EventKind::information},   {9, 6, EventKind::information},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.severity);
        EXPECT_EQ(agent::journal_priority(c.severity), c.priority);
        EXPECT_EQ(agent::event_kind(c.severity), c.kind);
    }
}

TEST(OperatorCopyTest, LinesCarryTheProgramAndInTheJournalsFormTheirPriority) {
    const struct {
        StderrForm form;
        int severity;
        const char *text;
        const char *line;
    } cases[] = {
        {StderrForm::plain, LOG_ERR, "upload: url (line 1): refused",
         "host-state-agent: upload: url (line 1): refused\n"},
        {StderrForm::journal, LOG_ERR, "upload: url (line 1): refused",
         "<3>host-state-agent: upload: url (line 1): refused\n"},
        {StderrForm::journal, LOG_CRIT, "x", "<2>host-state-agent: x\n"},
        {StderrForm::journal, WYR_LOG_WARNING, "works again", "<4>host-state-agent: works again\n"},
        // A text that looks like a priority of its own keeps the line's priority in front of it.
        {StderrForm::journal, LOG_ERR, "<7>x", "<3>host-state-agent: <7>x\n"},
        {StderrForm::plain, LOG_ERR, "", "host-state-agent: \n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(agent::stderr_line(c.form, c.severity, c.text), c.line);
    }
}

TEST(OperatorCopyTest, JournalStreamMustNameThisDeviceAndInode) {
    const struct {
        const char *value;
        bool names;
    } cases[] = {
        {"2049:131", true},    {"2049:132", false},  {"2048:131", false},
        {nullptr, false},      {"", false},          {"2049", false},
        {"2049:", false},      {":131", false},      {"2049:131x", false},
        {"2049:131:1", false}, {" 2049:131", false}, {"+2049:131", false},
        {"2049:-131", false},  {"2049;131", false},  {"99999999999999999999:131", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(null)");
        EXPECT_EQ(agent::journal_stream_is(c.value, 2049, 131), c.names);
    }
    // Device numbers use all 64 bits (major and minor packed high).
    EXPECT_TRUE(agent::journal_stream_is("18446744073709551615:1", UINT64_MAX, 1));
}

// A flood is cut to the burst and then one line each period; the next line that passes says how many
// were held back. Time is handed in, so each step is exact.
TEST(OperatorCopyTest, GuardPassesABurstThenOneEachPeriodAndCountsTheRest) {
    agent::CopyGuard guard(3, 1000);
    const struct {
        int64_t now_ms;
        bool passes;
        uint64_t held_back;  // when it passes
    } steps[] = {
        {5000, true, 0},  {5000, true, 0},  {5001, true, 0},  {5002, false, 0},
        {5999, false, 0},  // the burst is spent
        {6000, true, 2},   // one earned after a period, with the count of the two
        {6001, false, 0}, {8500, true, 1},  {8500, true, 0},  // two periods earned two
        {8501, false, 0}, {4000, false, 0},                   // a clock that goes back earns nothing
        {60000, true, 2}, {60000, true, 0}, {60000, true, 0}, {60000, false, 0},  // never above the burst
    };
    int i = 0;
    for (const auto &s : steps) {
        SCOPED_TRACE("step " + std::to_string(i++) + " at " + std::to_string(s.now_ms));
        uint64_t held = 99;
        EXPECT_EQ(guard.admit(s.now_ms, &held), s.passes);
        if (s.passes) {
            EXPECT_EQ(held, s.held_back);
        }
    }
}

// A full bucket earns nothing while it waits: after a quiet hour the burst is the burst, not more.
TEST(OperatorCopyTest, GuardAfterAQuietSpellAllowsTheBurstOnly) {
    agent::CopyGuard guard(2, 1000);
    uint64_t held = 0;
    EXPECT_TRUE(guard.admit(0, &held));
    EXPECT_TRUE(guard.admit(3600 * 1000, &held));
    EXPECT_TRUE(guard.admit(3600 * 1000, &held));
    EXPECT_FALSE(guard.admit(3600 * 1000, &held));
    EXPECT_EQ(agent::held_back_text(1), "1 operator line not shown here (the log has them)");
    EXPECT_EQ(agent::held_back_text(7), "7 operator lines not shown here (the log has them)");
}

}  // namespace
