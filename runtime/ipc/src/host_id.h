/* The pieces of the host id: parsing the configured id, and the machine identity the fallback is derived
 * from (one implementation per OS). */
#ifndef WYR_IPC_HOST_ID_H
#define WYR_IPC_HOST_ID_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "fnv1a.h"

namespace wyr_ipc {

// The configured id: optional white space around 1 or more decimal digits, value at most 4294967295.
bool parse_host_id(const char *text, size_t len, uint32_t *out);

// The text that identifies this machine (POSIX: /etc/machine-id, else /var/lib/dbus/machine-id, else the
// host name; Windows: the registry's MachineGuid, else the computer name), white space trimmed; empty when
// none can be read.
std::string machine_identity();

// Reads a small file whole: 1 read, 0 the file does not exist, -1 it cannot be read, -2 larger than cap.
int read_small_file(const std::string &path, size_t cap, std::string *out);

}  // namespace wyr_ipc

#endif
