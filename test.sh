#!/usr/bin/env bash
# Builds and runs every test in every preset: default, asan (address + undefined), tsan (thread), and
# windows (the MinGW-w64 cross build, tested under Wine).
# Usage: ./test.sh [PRESET...]
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh

jobs=$(nproc)
presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(default asan tsan windows)

for preset in "${presets[@]}"; do
  if [ "$preset" = windows ]; then
    echo "=== windows: cross build, tests under Wine"
    ./scripts/windows-tests.sh
    continue
  fi
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset: test"
  run=(ctest --preset "$preset" -j "$jobs")
  if [ "$preset" = tsan ] && setarch "$(uname -m)" -R true 2>/dev/null; then
    # ThreadSanitizer wants a fixed address layout on kernels with wide address randomisation.
    run=(setarch "$(uname -m)" -R "${run[@]}")
  fi
  "${run[@]}"
done
echo "=== all presets passed: ${presets[*]}"
