#!/usr/bin/env bash
# The run-status request answered through the agent's real IPC endpoint: "recv_succ" with the sixteen
# report blocks; a status request while the agent runs (status not 1) is answered and saves nothing.
# Usage: run_status_e2e_test.sh BUILD_DIR PROBE
. "$(dirname "$0")/lib.sh"
install_root
as_program probe "$2"
seq_file="$root/var/data/seq_temp.log"

# Under Wine the agent stops by itself (see stop_agent).
fixtures=(--assets "$root/share/host_state/fixtures")
if [ "$windows" -eq 1 ]; then start_agent "${fixtures[@]}" --stop-after 12 || finish; else start_agent "${fixtures[@]}" || finish; fi
# probe KIND OUT: one request; the answer in OUT, with the line ends a Windows program writes undone.
probe_to() {
  "${probe[@]}" "$root" "$1" >"$2.raw" 2>>"$root/probe_err.txt" ||
    fail "request of kind $1 failed: $(cat "$root/probe_err.txt")"
  tr -d '\r' <"$2.raw" >"$2"
}
# Start-up has stored the sequence file's first mark; the status request must leave it as it is.
mark=$(cat "$seq_file" 2>/dev/null)
[ -n "$mark" ] || fail "start-up stored no sequence mark"
probe_to 2 "$root/run_status.txt"
probe_to 1 "$root/status.txt"
[ "$(cat "$seq_file" 2>/dev/null)" = "$mark" ] ||
  fail "a status request with the agent running saved the number: '$mark' became '$(cat "$seq_file")'"
stop_agent

out="$root/run_status.txt"
[ "$(head -n 1 "$out")" = "status=0 code=0 text=recv_succ" ] || fail "run-status answer: $(head -n 1 "$out")"
[ "$(head -n 1 "$root/status.txt")" = "status=0 code=0 text=recv_succ" ] ||
  fail "status answer: $(head -n 1 "$root/status.txt")"
# Sixteen blocks in code order, each a name line and five counter lines.
names="HOST_ALL HOST_INFO HOST_STATUS HOST_PROCESS HOST_USER HOST_PORT_LISTENING HOST_CRON HOST_SOFTWARE
  HOST_DATABASE HOST_WEB_SERVICE HOST_WEB_SITE HOST_WEB_FRAME HOST_WEB_APP HOST_IP IP_LIST PROC_TYPE"
[ "$(tail -n +2 "$out" | grep '^==' | tr '\n' ' ')" = "$(printf '==%s ' $names)" ] ||
  fail "report blocks are not the sixteen types in order: $(grep '^==' "$out" | tr '\n' ' ')"
[ "$(tail -n +2 "$out" | wc -l)" -eq 96 ] || fail "report has $(tail -n +2 "$out" | wc -l) lines, not 96"
tail -n +2 "$out" | grep -v '^==' | grep -qvE '^(run_times|exec_failed|format_msg_failed|upload_times|upload_failed_times): [0-9]+$' &&
  fail "a counter line is not 'name: number'"
# The start-up fetched the primary IP once, from the fixture.
grep -A2 '^==HOST_IP$' "$out" | tr '\n' ' ' | grep -qF "==HOST_IP run_times: 1 exec_failed: 0" ||
  fail "HOST_IP block: $(grep -A5 '^==HOST_IP$' "$out" | tr '\n' ' ')"
expect_order "$agent_log" "==host_state_obtain_run_status" "host_state_status_handler"
finish
