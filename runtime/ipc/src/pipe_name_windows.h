/* How an agent root becomes the name of its pipe on Windows. Kept apart so that the tests can hold the
 * derivation to its rules with spellings of a root that the running system would never hand out. */
#ifndef WYR_IPC_PIPE_NAME_WINDOWS_H
#define WYR_IPC_PIPE_NAME_WINDOWS_H

#include <cstdint>
#include <string>

#include "fnv1a.h"

namespace wyr_ipc {
namespace win {

using wyr_ipc::fnv1a64;

// The root as the pipe name is derived from it, in UTF-8: absolute, backslashes, no "\\?\" prefix, no
// trailing separator (but "c:\"), lower case. Empty when root is not valid UTF-8 or has no full path.
std::string normalized_root(const std::string &root);

// "\\.\pipe\nox-agent-" and 16 lower-case hex digits of fnv1a64(normalized_root(root)); empty when the
// root cannot be normalised.
std::string pipe_name(const std::string &root);

}  // namespace win
}  // namespace wyr_ipc

#endif
