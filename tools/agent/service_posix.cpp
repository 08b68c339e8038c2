// Outside Windows the agent host is only the agent: a service manager (systemd) runs it as it is.

#include "service.h"

namespace agent {

int run_program(int argc, char **argv, AgentMain agent_main) {
    return agent_main(argc, argv);
}

const char *service_usage() {
    return "";
}

void service_running(const char *, const std::string &) {}

}  // namespace agent
