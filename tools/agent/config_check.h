// host-state-agent --check-config: every settings file of ROOT/etc read as the agent and its modules read
// it, each problem told as "FILE:LINE: KEY: what is wrong" (or "FILE: what is wrong" for a file refused as a
// whole), never with a value the file holds. Only reads: nothing is laid out, locked, started or written.
#ifndef NOX_AGENT_CONFIG_CHECK_H
#define NOX_AGENT_CONFIG_CHECK_H

#include <string>
#include <vector>

namespace agent {

// The problems of the settings files under `root` (a resolved agent root); empty when all are good.
std::vector<std::string> check_config(const std::string &root);

}  // namespace agent

#endif
