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

}  // namespace
