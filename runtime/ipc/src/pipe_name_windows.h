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

// The folder `root` names: its volume's serial number and its file id. False when it cannot be opened or
// is not a folder.
bool folder_identity(const std::string &root, uint32_t *volume, uint64_t *file_id);

// "\\.\pipe\nox-agent-" and the folder's identity in lower-case hex (8 digits of the volume's serial
// number, '-', 16 of the file id); for a root that cannot be opened, 16 hex digits of
// fnv1a64(normalized_root(root)). Empty when neither can be had.
std::string pipe_name(const std::string &root);

}  // namespace win
}  // namespace wyr_ipc

#endif
