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
# Each run's lines (status and seconds of each test) and its JUnit file (each test's output), for the
# closing lines below.
runs="$PWD/build/windows/Testing/runs"
rm -rf "$runs"
mkdir -p "$runs"
if ! ctest --preset windows -j "$jobs" --output-junit "$runs/first.xml" | tee "$runs/first.txt"; then
  # Under load a Wine process now and then fails to start, and its test ends in 0.00 s with no output. The
  # failed tests run once more, one at a time and with their output: a test that fails again is a failure.
  echo "=== windows: the failed tests once more, one at a time"
  rc=0
  ctest --preset windows --rerun-failed --output-on-failure --output-junit "$runs/rerun.xml" |
    tee "$runs/rerun.txt" || rc=$?
  # Which tests ran again and why (how each first failed), and how each did the second time.
  python3 - "$runs" <<'PY'
import os, re, sys
import xml.etree.ElementTree as ET
runs = sys.argv[1]
line = re.compile(r"Test +#[0-9]+: (\S+) \.*\s*(?:\*\*\*)?(.*?)\s+([0-9.]+) sec")
def outcomes(name):
    found = {}
    try:
        for l in open(os.path.join(runs, name + ".txt"), errors="replace"):
            m = line.search(l)
            if m:
                found[m.group(1)] = (m.group(2).strip(), m.group(3))
    except OSError:
        pass
    return found
def outputs(name):
    try:
        return {c.get("name"): c.findtext("system-out") or "" for c in ET.parse(os.path.join(runs, name + ".xml")).iter("testcase")}
    except (OSError, ET.ParseError):
        return {}
first, again, said = outcomes("first"), outcomes("rerun"), outputs("first")
failed = [t for t, (status, _) in first.items() if status not in ("Passed", "Skipped")]
def output_of(test):
    if test not in said:
        return "its output not recorded"
    lines = [l for l in said[test].splitlines() if l.strip()]
    if not lines:
        return "no output"
    return "%d line%s of output, the last: %s" % (len(lines), "" if len(lines) == 1 else "s", lines[-1].strip()[:120])
print("=== windows: %d test%s failed on the first run and ran once more:" % (len(failed), "" if len(failed) == 1 else "s"))
for t in failed:
    status, secs = first[t]
    if t in again:
        status2, secs2 = again[t]
        then = "%s in %s s" % (status2.lower(), secs2)
    else:
        then = "not run again"
    print("  %s: first %s in %s s with %s; once more: %s" % (t, status.lower(), secs, output_of(t), then))
still = [t for t in failed if again.get(t, ("",))[0] not in ("Passed", "Skipped")]
print("=== windows: %s" % ("failed again: " + ", ".join(still) if still else "none failed the second time"))
PY
  exit "$rc"
fi
