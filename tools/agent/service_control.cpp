// The service status machine, the recovery policy and the service's command line (service_control.h).

#include "service_control.h"

namespace agent {

void ServiceControl::report(ServiceState state, uint32_t accepted, uint32_t wait_hint_ms) {
    const bool pending = state == ServiceState::start_pending || state == ServiceState::stop_pending;
    // The check point counts up within one pending state and is 0 in the others.
    status_.check_point = !pending ? 0 : status_.state == state ? status_.check_point + 1 : 1;
    status_.state = state;
    status_.controls_accepted = accepted;
    status_.wait_hint_ms = pending ? wait_hint_ms : 0;
    sink_.report(status_);
}

void ServiceControl::starting() {
    status_ = ServiceStatus();
    stop_requested_ = false;
    report(ServiceState::start_pending, 0, kStartWaitHintMs);
}

void ServiceControl::running() {
    if (status_.state != ServiceState::start_pending) return;
    if (stop_requested_) {
        report(ServiceState::stop_pending, 0, kStopWaitHintMs);
        return;
    }
    report(ServiceState::running, kAcceptStop | kAcceptShutdown | kAcceptPreshutdown, 0);
}

uint32_t ServiceControl::control(uint32_t code) {
    switch (code) {
        case kControlStop:
        case kControlShutdown:
        case kControlPreshutdown:
            if (status_.state == ServiceState::stopped) return kNoError;
            if (!stop_requested_) {
                stop_requested_ = true;
                sink_.request_stop();
            }
            // While starting, the status stays start pending until the agent has started or given up, so
            // the manager never sees a stop pending that goes back to running.
            if (status_.state == ServiceState::running)
                report(ServiceState::stop_pending, 0, kStopWaitHintMs);
            return kNoError;
        case kControlInterrogate:
            sink_.report(status_);
            return kNoError;
        default:
            return kErrorCallNotImplemented;
    }
}

void ServiceControl::stopped(int exit_code) {
    status_.win32_exit_code = exit_code == 0 ? kNoError : kErrorServiceSpecific;
    status_.service_exit_code = exit_code == 0 ? 0 : static_cast<uint32_t>(exit_code);
    report(ServiceState::stopped, 0, 0);
}

RecoveryPolicy recovery_policy() {
    return RecoveryPolicy{86400,
                          {{RecoveryAction::restart, 5000},
                           {RecoveryAction::restart, 30000},
                           {RecoveryAction::restart, 60000}}};
}

bool quote_argument(const std::string &arg, std::string *out) {
    for (const char c : arg) {
        if (c == '"' || static_cast<unsigned char>(c) < 0x20) return false;
    }
    size_t trailing = 0;
    while (trailing < arg.size() && arg[arg.size() - 1 - trailing] == '\\') ++trailing;
    // Backslashes are literal except before a quote: only the run before the closing quote is doubled.
    *out = "\"" + arg + std::string(trailing, '\\') + "\"";
    return true;
}

bool service_command_line(const std::string &program, const std::string &root, std::string *line,
                          std::string *why) {
    std::string p, r;
    if (program.empty() || !quote_argument(program, &p)) {
        *why = "the program path '" + program + "' cannot be quoted for the service manager";
        return false;
    }
    if (root.empty() || !quote_argument(root, &r)) {
        *why = "the data root '" + root + "' cannot be quoted for the service manager";
        return false;
    }
    *line = p + " --service --root " + r;
    return true;
}

}  // namespace agent
