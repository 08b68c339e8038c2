/* The OS-independent part of the IPC transport: the monotonic clock that every deadline is measured on. */
#include <chrono>

#include "ipc_transport.h"

namespace wyr_ipc {

int64_t monotonic_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t deadline_after(int timeout_ms) {
    if (timeout_ms <= 0) return kNoDeadline;
    return monotonic_ms() + timeout_ms;
}

}  // namespace wyr_ipc
