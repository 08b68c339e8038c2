#!/usr/bin/env bash
# Builds the agent, installs it into ./agent-root and runs it there until Ctrl-C.
# Extra arguments go to the agent (for example --stop-after 60, or --assets DIR).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh

cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
cmake --install build/default --prefix "$PWD/agent-root" >/dev/null
exec "$PWD/agent-root/bin/host-state-agent" "$@"
