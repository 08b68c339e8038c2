# Helpers of the end-to-end scripts: a temporary agent root installed from the build tree, and checks.
set -u
build=$1
root=$(mktemp -d "${TMPDIR:-/tmp}/nox_e2e.XXXXXX")
trap 'rm -rf "$root"' EXIT
failures=0

# After install_root: agent=(...) runs the installed agent host and ctl=(...) its control tool, lib is the
# shared library suffix, exe the programs' (".exe" or ""), and windows is 1 for a Windows build (run under
# Wine).
install_root() {
  cmake --install "$build" --prefix "$root" >/dev/null || { echo "install into $root failed"; exit 1; }
  if [ -f "$root/bin/host-state-agent.exe" ]; then
    windows=1
    lib=dll
    exe=.exe
  else
    windows=0
    lib=so
    exe=
  fi
  as_program agent "$root/bin/host-state-agent$exe"
  as_program ctl "$root/bin/host-state-ctl$exe"
}

# as_program NAME PATH: the array NAME runs the program PATH (through Wine for a Windows build).
as_program() {
  local -n program_=$1
  if [ "$windows" -eq 1 ]; then program_=(wine "$2"); else program_=("$2"); fi
}

# skip REASON: the test cannot show anything here; ctest counts it as skipped (SKIP_RETURN_CODE 77).
skip() {
  echo "SKIP: $*"
  exit 77
}

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# expect_line FILE TEXT: TEXT appears in a line of FILE.
expect_line() {
  grep -qF -- "$2" "$1" || fail "no line with '$2' in $1"
}

# expect_order FILE TEXT...: the texts appear in this order (first occurrence of each).
expect_order() {
  local file=$1 prev=0 n
  shift
  for t in "$@"; do
    n=$(grep -nF -- "$t" "$file" | head -n 1 | cut -d: -f1)
    if [ -z "$n" ]; then fail "no line with '$t' in $file"; continue; fi
    [ "$n" -gt "$prev" ] || fail "'$t' (line $n) comes before an earlier step (line $prev)"
    prev=$n
  done
}

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed; agent root kept in $root.kept"
    rm -rf "$root.kept"; cp -a "$root" "$root.kept"
    exit 1
  fi
  echo "all checks passed"
}

# outbox_text: every line the upload plug-in holds: an earlier version's envelopes.jsonl, then the segment
# files in name order (which is writing order).
outbox_text() {
  local d="$root/var/outbox" f
  [ -f "$d/envelopes.jsonl" ] && cat "$d/envelopes.jsonl"
  for f in "$d"/segment-*.jsonl; do [ -f "$f" ] && cat "$f"; done
  return 0
}
# snap_outbox FILE: outbox_text into FILE.
snap_outbox() { outbox_text >"$1"; }
# clear_outbox: no stored lines, no position.
clear_outbox() { rm -f "$root/var/outbox/envelopes.jsonl" "$root/var/outbox"/segment-*.jsonl "$root/var/outbox/position"; }

# delivery_field FIELD: a field of ROOT/var/outbox/delivery.json ("" when there is none).
delivery_field() {
  python3 - "$root/var/outbox/delivery.json" "$1" <<'PY' 2>/dev/null
import json, sys
try:
    v = json.load(open(sys.argv[1])).get(sys.argv[2], "")
except Exception:
    v = ""
print(int(v) if isinstance(v, float) and v.is_integer() else v)
PY
}

# wait_for SECONDS COMMAND...: true once COMMAND succeeds, false once SECONDS (whole seconds) have passed
# without it, however long COMMAND itself takes. COMMAND is tried every 0.05 s, or every $poll seconds
# where the caller sets poll for a COMMAND that does work each time (poll=0.5 wait_for 10 ...).
wait_for() {
  local end=$((${EPOCHREALTIME/[.,]/} + $1 * 1000000))
  shift
  while :; do
    "$@" && return 0
    [ "${EPOCHREALTIME/[.,]/}" -lt "$end" ] || return 1
    sleep "${poll:-0.05}"
  done
}

# check_sanitizers FILE WHAT: a failure when FILE, the standard error of WHAT, holds a sanitizer's report.
check_sanitizers() {
  if grep -qE 'ERROR: AddressSanitizer|WARNING: ThreadSanitizer|runtime error:' "$1"; then
    fail "sanitizer report from $2: $(head -n 20 "$1")"
  fi
  return 0
}

# The plug-in's log in the agent root.
agent_log="$root/var/log/agent/host_state/host_state.log"

# agent_started: the plug-in's log says start-up is over. started_or_gone: that, or the agent has ended.
agent_started() { grep -qF "work_thread_func init suc." "$agent_log" 2>/dev/null; }
started_or_gone() { agent_started || ! kill -0 "$agent_pid" 2>/dev/null; }

# start_agent [ARGS...]: runs the installed agent in the background (its pid in agent_pid) and waits up
# to 60 s for the plug-in's "work_thread_func init suc." line in a fresh log. 1 (and a failure) when the
# line does not come; the agent is then stopped.
start_agent() {
  rm -f "$agent_log"
  "${agent[@]}" "$@" >"$root/out.txt" 2>"$root/err.txt" &
  agent_pid=$!
  wait_for 60 started_or_gone
  agent_started && return 0
  fail "agent did not finish start-up: $(cat "$root/err.txt")"
  kill -KILL "$agent_pid" 2>/dev/null
  wait "$agent_pid" 2>/dev/null
  return 1
}

# stop_agent: SIGTERM to the agent started by start_agent, then waits for it; it must exit 0. Under Wine
# a signal does not reach the Windows program's stop handling, so there the agent must have been started
# with --stop-after and is only waited for.
stop_agent() {
  [ "$windows" -eq 1 ] || kill -TERM "$agent_pid"
  wait "$agent_pid"
  local rc=$?
  [ "$rc" -eq 0 ] || fail "agent exited $rc after SIGTERM: $(cat "$root/err.txt")"
  check_sanitizers "$root/err.txt" "the agent"
}
