// The agent host's program entry around the agent itself: on Windows the service mode (--service) and the
// service's registration (--install-service, --uninstall-service); elsewhere the agent alone.
#pragma once

#include <string>

namespace agent {

using AgentMain = int (*)(int argc, char **argv);

// Runs the program: the service options here, everything else through agent_main.
int run_program(int argc, char **argv, AgentMain agent_main);
// The lines --help adds for the service options (empty where there are none).
const char *service_usage();
// From here on the lines of the log that an operator acts on (the base library picks them) are also shown
// where operators look: on standard error, in journald's form when it is the journal's stream (systemd's
// JOURNAL_STREAM), else as plain lines; in the Event Log, with their levels, for a service.
void copy_operator_lines();
// One line of the agent host's own that an operator acts on (a refused setting, a second agent), written
// to standard error in the same form; for lines before the log is open, or that the log does not take.
void tell_operator(int severity, const std::string &text);
// The agent has started its plug-in: a service reports running and writes the start to the Event Log.
void service_running(const char *version, const std::string &root);

}  // namespace agent
