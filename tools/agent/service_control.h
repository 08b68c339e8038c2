// The agent host as a Windows service, in the parts that do not need Windows: the status it reports to
// the service manager for each event of its life and each control it receives, the recovery actions and
// the command line it registers. service_windows.cpp feeds this with the real calls; the tests feed it
// with recorded ones, so shutdown, a stop while starting and the recovery settings are checked on every
// OS, including what Wine's service manager never sends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace agent {

// The service manager's own numbers (winsvc.h), so that a status can be passed to it unchanged.
enum class ServiceState : uint32_t { stopped = 1, start_pending = 2, stop_pending = 3, running = 4 };
enum ServiceControlCode : uint32_t {
    kControlStop = 0x1,
    kControlInterrogate = 0x4,
    kControlShutdown = 0x5,
    kControlPreshutdown = 0xF,
};
enum ServiceAccept : uint32_t { kAcceptStop = 0x1, kAcceptShutdown = 0x4, kAcceptPreshutdown = 0x100 };
constexpr uint32_t kNoError = 0;
constexpr uint32_t kErrorCallNotImplemented = 120;  // ERROR_CALL_NOT_IMPLEMENTED
constexpr uint32_t kErrorServiceSpecific = 1066;    // ERROR_SERVICE_SPECIFIC_ERROR

// What SetServiceStatus is given (SERVICE_STATUS without the service type, which is always "own process").
struct ServiceStatus {
    ServiceState state = ServiceState::stopped;
    uint32_t controls_accepted = 0;
    uint32_t win32_exit_code = kNoError;
    uint32_t service_exit_code = 0;
    uint32_t check_point = 0;
    uint32_t wait_hint_ms = 0;
};

// Where the statuses go (SetServiceStatus) and how a stop control reaches the agent's stop wait.
class ServiceSink {
  public:
    virtual ~ServiceSink() = default;
    virtual void report(const ServiceStatus &status) = 0;
    virtual void request_stop() = 0;
};

// The status of one service run. Not thread-safe by itself: service_windows.cpp calls it under one lock,
// from the service thread (starting, running, stopped) and from the control handler (control).
class ServiceControl {
  public:
    // Start: the plug-in's start entry waits up to 5 s for its worker, the upload plug-in opens its
    // outbox. Stop: the plug-in has 5 s to answer the stop status request (which stores the sequence
    // number), then the upload sender ends its batch; both hints leave room above that.
    static constexpr uint32_t kStartWaitHintMs = 30000;
    static constexpr uint32_t kStopWaitHintMs = 20000;

    explicit ServiceControl(ServiceSink &sink) : sink_(sink) {}

    // The service thread began: start pending, no control accepted yet.
    void starting();
    // The agent runs: stop, preshutdown and shutdown accepted. A stop that came while starting is
    // reported as stop pending instead.
    void running();
    // A control from the service manager; the answer for the control handler (0 or
    // ERROR_CALL_NOT_IMPLEMENTED). Stop, preshutdown and shutdown each ask the agent to stop once.
    uint32_t control(uint32_t code);
    // The agent ended with `exit_code`: stopped, with 0 or ERROR_SERVICE_SPECIFIC_ERROR and the code.
    void stopped(int exit_code);

    const ServiceStatus &status() const { return status_; }
    bool stop_requested() const { return stop_requested_; }

  private:
    void report(ServiceState state, uint32_t accepted, uint32_t wait_hint_ms);

    ServiceSink &sink_;
    ServiceStatus status_;
    bool stop_requested_ = false;
};

// One recovery action of the service (SC_ACTION): what the manager does after the service's process
// ends without reporting stopped.
struct RecoveryAction {
    enum Type : uint32_t { none = 0, restart = 1 } type;
    uint32_t delay_ms;
};
struct RecoveryPolicy {
    uint32_t reset_period_s;  // a service that ran this long without failing starts again at the first
    std::vector<RecoveryAction> actions;
};
// Restart after 5 s, then 30 s, then every 60 s; the count starts over after a day without a failure.
RecoveryPolicy recovery_policy();

// The service's command line: the quoted program, --service and --root with the quoted data root, as
// the manager passes it to CreateProcess and the C runtime splits it back into argv. False (and a reason)
// for a path that cannot be quoted so that it comes back unchanged (a quote or a control character).
bool service_command_line(const std::string &program, const std::string &root, std::string *line,
                          std::string *why);
// One argument quoted for the C runtime's splitting: in quotes, the backslashes before the closing quote
// doubled. False for text holding a quote or a control character.
bool quote_argument(const std::string &arg, std::string *out);

}  // namespace agent
