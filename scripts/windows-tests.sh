#!/usr/bin/env bash
# Builds the Windows DLLs and programs with MinGW-w64 and runs the test suite under Wine, in a fresh Wine
# prefix inside the build tree, with one persistent wineserver for the whole run.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps-windows.sh

jobs=$(nproc)
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"

# Wine maps Unix file names through the locale's character set: without a UTF-8 locale (an empty
# environment has none) names outside ASCII do not survive. C.UTF-8 is always there on Debian.
export LC_ALL=C.UTF-8
export WINEPREFIX="$PWD/build/windows/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
wineserver -k </dev/null >/dev/null 2>&1 || true
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
# Wine's background processes keep pipes open after a program ends; a persistent server started here, with
# every standard stream on /dev/null, keeps the test runner from waiting on them.
wineserver -p </dev/null >/dev/null 2>&1
trap 'wineserver -k </dev/null >/dev/null 2>&1 || true' EXIT
wineboot -i </dev/null >/dev/null 2>&1
# Test programs live beside, not in, the folder of the DLLs they link.
WINEPATH="$(winepath -w "$PWD/build/windows/bin")"
export WINEPATH
if ! ctest --preset windows -j "$jobs"; then
  # Under load a Wine process now and then fails to start, and its test ends in 0.00 s with no output. The
  # failed tests run once more, one at a time and with their output: a test that fails again is a failure.
  echo "=== windows: the failed tests once more, one at a time"
  ctest --preset windows --rerun-failed --output-on-failure
fi
