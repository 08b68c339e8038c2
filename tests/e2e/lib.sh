# Helpers of the end-to-end scripts: a temporary agent root installed from the build tree, and checks.
set -u
build=$1
root=$(mktemp -d "${TMPDIR:-/tmp}/nox_e2e.XXXXXX")
trap 'rm -rf "$root"' EXIT
failures=0

# After install_root: agent=(...) runs the installed agent host, lib is the shared library suffix, and
# windows is 1 for a Windows build (run under Wine).
install_root() {
  cmake --install "$build" --prefix "$root" >/dev/null || { echo "install into $root failed"; exit 1; }
  if [ -f "$root/bin/host-state-agent.exe" ]; then
    windows=1
    lib=dll
    agent=(wine "$root/bin/host-state-agent.exe")
  else
    windows=0
    lib=so
    agent=("$root/bin/host-state-agent")
  fi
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

# wait_for SECONDS COMMAND...: true once COMMAND succeeds, false after SECONDS.
wait_for() {
  local n=$(($1 * 20))
  shift
  for _ in $(seq 1 "$n"); do "$@" && return 0; sleep 0.05; done
  return 1
}

# The plug-in's log in the agent root.
agent_log="$root/var/log/agent/host_state/host_state.log"

# start_agent [ARGS...]: runs the installed agent in the background (its pid in agent_pid) and waits up
# to 60 s for the plug-in's "work_thread_func init suc." line in a fresh log. 1 (and a failure) when the
# line does not come; the agent is then stopped.
start_agent() {
  rm -f "$agent_log"
  "${agent[@]}" "$@" >"$root/out.txt" 2>"$root/err.txt" &
  agent_pid=$!
  for _ in $(seq 1 600); do
    grep -qF "work_thread_func init suc." "$agent_log" 2>/dev/null && return 0
    kill -0 "$agent_pid" 2>/dev/null || break
    sleep 0.1
  done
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
  if grep -qE 'ERROR: AddressSanitizer|WARNING: ThreadSanitizer|runtime error:' "$root/err.txt"; then
    fail "sanitizer report from the agent: $(head -n 20 "$root/err.txt")"
  fi
}
