// What the agent tells the service manager through a service's life, checked against recorded statuses:
// the manager sees start pending, then running, then stop pending and stopped, whatever order the controls
// come in; shutdown (which Wine never sends) stops the agent as a stop does; and the registration's
// recovery actions and command line.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service_control.h"

namespace {

using agent::ServiceControl;
using agent::ServiceState;

class Recorder : public agent::ServiceSink {
  public:
    void report(const agent::ServiceStatus &s) override { statuses.push_back(s); }
    void request_stop() override { stops++; }
    std::vector<agent::ServiceStatus> statuses;
    int stops = 0;
};

const uint32_t kAll = agent::kAcceptStop | agent::kAcceptShutdown | agent::kAcceptPreshutdown;

TEST(ServiceControl, StartRunStopReportsEachStateWithItsHintAndControls) {
    Recorder r;
    ServiceControl c(r);
    c.starting();
    c.running();
    EXPECT_EQ(c.control(agent::kControlStop), agent::kNoError);
    c.stopped(0);
    ASSERT_EQ(r.statuses.size(), 4u);
    const struct {
        ServiceState state;
        uint32_t accepted, check_point, hint;
    } want[] = {{ServiceState::start_pending, 0, 1, ServiceControl::kStartWaitHintMs},
                {ServiceState::running, kAll, 0, 0},
                {ServiceState::stop_pending, 0, 1, ServiceControl::kStopWaitHintMs},
                {ServiceState::stopped, 0, 0, 0}};
    for (size_t i = 0; i < r.statuses.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.statuses[i].state, want[i].state);
        EXPECT_EQ(r.statuses[i].controls_accepted, want[i].accepted);
        EXPECT_EQ(r.statuses[i].check_point, want[i].check_point);
        EXPECT_EQ(r.statuses[i].wait_hint_ms, want[i].hint);
    }
    EXPECT_EQ(r.stops, 1);
    EXPECT_EQ(r.statuses.back().win32_exit_code, agent::kNoError);
}

// Shutdown and preshutdown stop the agent through the same path as a stop, once, however many come.
TEST(ServiceControl, ShutdownControlsStopOnceAndRepeatsAreHarmless) {
    const uint32_t codes[][3] = {
        {agent::kControlShutdown, agent::kControlShutdown, agent::kControlStop},
        {agent::kControlPreshutdown, agent::kControlShutdown, agent::kControlStop},
        {agent::kControlStop, agent::kControlStop, agent::kControlPreshutdown},
    };
    for (const auto &seq : codes) {
        SCOPED_TRACE(seq[0]);
        Recorder r;
        ServiceControl c(r);
        c.starting();
        c.running();
        for (uint32_t code : seq) EXPECT_EQ(c.control(code), agent::kNoError);
        EXPECT_EQ(r.stops, 1);
        EXPECT_TRUE(c.stop_requested());
        EXPECT_EQ(c.status().state, ServiceState::stop_pending);
        // The repeats change nothing: one stop pending was reported.
        EXPECT_EQ(r.statuses.size(), 3u);
        EXPECT_EQ(c.status().check_point, 1u);
        c.stopped(0);
        EXPECT_EQ(c.status().state, ServiceState::stopped);
        EXPECT_EQ(c.control(agent::kControlStop), agent::kNoError);
        EXPECT_EQ(r.stops, 1);
    }
}

// A stop that reaches the agent while it starts never shows the manager a stop pending that goes back to
// running: the start stays pending, then turns into the stop.
TEST(ServiceControl, StopWhileStartingTurnsTheStartIntoAStop) {
    Recorder r;
    ServiceControl c(r);
    c.starting();
    EXPECT_EQ(c.control(agent::kControlShutdown), agent::kNoError);
    EXPECT_EQ(r.stops, 1);
    EXPECT_EQ(c.status().state, ServiceState::start_pending);
    c.running();
    EXPECT_EQ(c.status().state, ServiceState::stop_pending);
    EXPECT_EQ(c.status().controls_accepted, 0u);
    for (const auto &s : r.statuses) EXPECT_NE(s.state, ServiceState::running);
}

TEST(ServiceControl, InterrogateReportsTheCurrentStatusAndOtherControlsAreNotImplemented) {
    Recorder r;
    ServiceControl c(r);
    c.starting();
    c.running();
    const size_t before = r.statuses.size();
    EXPECT_EQ(c.control(agent::kControlInterrogate), agent::kNoError);
    ASSERT_EQ(r.statuses.size(), before + 1);
    EXPECT_EQ(r.statuses.back().state, ServiceState::running);
    for (uint32_t code : {0x2u /* pause */, 0x3u /* continue */, 0x80u /* user-defined */}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(c.control(code), agent::kErrorCallNotImplemented);
    }
    EXPECT_EQ(r.stops, 0);
    EXPECT_EQ(r.statuses.size(), before + 1);
}

// A refusal (exit code 1, say a bad data root) reaches the manager as a service-specific error, which it
// shows and which does not count as a crash.
TEST(ServiceControl, AFailedRunStopsWithItsExitCode) {
    Recorder r;
    ServiceControl c(r);
    c.starting();
    c.stopped(1);
    ASSERT_EQ(r.statuses.size(), 2u);
    EXPECT_EQ(r.statuses[1].state, ServiceState::stopped);
    EXPECT_EQ(r.statuses[1].win32_exit_code, agent::kErrorServiceSpecific);
    EXPECT_EQ(r.statuses[1].service_exit_code, 1u);
    c.running();  // too late: nothing more is reported
    EXPECT_EQ(r.statuses.size(), 2u);
}

TEST(RecoveryPolicy, RestartsAfterACrashAtGrowingDelaysAndForgetsAfterADay) {
    const agent::RecoveryPolicy p = agent::recovery_policy();
    EXPECT_EQ(p.reset_period_s, 86400u);
    ASSERT_EQ(p.actions.size(), 3u);
    uint32_t last = 0;
    for (const auto &a : p.actions) {
        EXPECT_EQ(a.type, agent::RecoveryAction::restart);
        EXPECT_GT(a.delay_ms, last);
        last = a.delay_ms;
    }
    EXPECT_EQ(p.actions[0].delay_ms, 5000u);
    EXPECT_EQ(p.actions[2].delay_ms, 60000u);
}

// The C runtime splits the line back: backslashes are literal except in front of a quote, so a trailing
// backslash of the root is doubled, or the closing quote would be taken as part of the path.
TEST(ServiceCommandLine, QuotesProgramAndRootSoThatTheyComeBackUnchanged) {
    const struct {
        const char *program, *root, *line;
    } cases[] = {
        {"C:\\Program Files\\Host State Agent\\host-state-agent.exe", "C:\\ProgramData\\Host State Agent",
         "\"C:\\Program Files\\Host State Agent\\host-state-agent.exe\" --service --root "
         "\"C:\\ProgramData\\Host "
         "State Agent\""},
        {"C:\\a.exe", "D:\\", "\"C:\\a.exe\" --service --root \"D:\\\\\""},
        {"C:\\a.exe", "\\\\srv\\share\\root\\\\",
         "\"C:\\a.exe\" --service --root \"\\\\srv\\share\\root\\\\\\\\\""},
        {"C:\\a.exe", "C:\\agent\\\\x", "\"C:\\a.exe\" --service --root \"C:\\agent\\\\x\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.root);
        std::string line, why;
        ASSERT_TRUE(agent::service_command_line(c.program, c.root, &line, &why)) << why;
        EXPECT_EQ(line, c.line);
    }
}

TEST(ServiceCommandLine, RefusesWhatCannotBeQuoted) {
    const struct {
        const char *program, *root, *why;
    } cases[] = {
        {"C:\\a.exe", "C:\\data\" --assets \"C:\\x", "data root"},
        {"C:\\a.exe", "C:\\da\nta", "data root"},
        {"C:\\a.exe", "", "data root"},
        {"", "C:\\data", "program path"},
        {"C:\\a\"b.exe", "C:\\data", "program path"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.root);
        std::string line = "unchanged", why;
        EXPECT_FALSE(agent::service_command_line(c.program, c.root, &line, &why));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        EXPECT_EQ(line, "unchanged");
    }
}

}  // namespace
