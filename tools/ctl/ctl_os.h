// The control tool's two OS services: where its program lives (for the default agent root) and whether a
// path is a folder. Same behaviour as the agent host's, so both programs find the same root.
#pragma once

#include <string>

namespace ctl {

// Absolute path of the running program, or empty.
std::string program_path();

bool is_dir(const std::string &path);

}  // namespace ctl
