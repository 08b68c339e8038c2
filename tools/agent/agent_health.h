// The agent's own answer on the IPC channel: the handler "agent" answers a status request with what
// `host-state-ctl health` shows of the running process (its version, pid and start, the modules' liveness,
// each asset type's last collection) as one JSON object.
#pragma once

#include <cstdint>
#include <string>

namespace agent {

// The JSON text of the answer. `started_wall_ms` / `started_mono_ms`: the agent's start by the wall clock
// and by the liveness table's clock (wyr_monotonic_ms).
std::string health_answer(const char *version, int64_t started_wall_ms, int64_t started_mono_ms);

// Registers the handler "agent" (the endpoint must be running): true when it is registered. The start
// times are those given to health_answer.
bool register_health_handler(const char *version, int64_t started_wall_ms, int64_t started_mono_ms);

}  // namespace agent
