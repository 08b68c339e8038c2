/* Raw Unix socket helpers of the IPC tests, for the POSIX-only cases as well as for the portable raw
 * connections. The client side uses async-signal-safe calls only: a forked child of the multi-threaded
 * test runs it too. */
#ifndef IPC_TEST_POSIX_H
#define IPC_TEST_POSIX_H

#include <cstddef>
#include <string>

namespace ipc_test {

// Blocking socket connected to path, or -1 with errno set.
int raw_connect(const char *path);
bool send_all(int fd, const char *p, size_t n);
// Reads up to cap bytes until the peer closes or nothing arrives for timeout_ms.
size_t read_some(int fd, char *buf, size_t cap, int timeout_ms);
// A listening socket bound at path by the test itself; closed without unlinking, it is stale.
int bind_socket_at(const std::string &path);

}  // namespace ipc_test

#endif
