// OS-independent pieces of the agent programs' OS services.

#include "agent_os.h"

namespace agent {

std::string root_above_program() {
    const std::string self = program_path();
    const size_t bin = self.find_last_of("/\\");
    const size_t top =
        bin == std::string::npos || bin == 0 ? std::string::npos : self.find_last_of("/\\", bin - 1);
    if (top == std::string::npos) return std::string();
    return self.substr(0, top == 0 ? 1 : top);
}

}  // namespace agent
