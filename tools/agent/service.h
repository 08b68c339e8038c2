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
// The agent has started its plug-in: a service reports running and writes the start to the Event Log.
void service_running(const char *version, const std::string &root);

}  // namespace agent
