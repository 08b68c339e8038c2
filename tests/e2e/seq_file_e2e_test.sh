#!/usr/bin/env bash
# The sequence number survives the agent: its stop sends the status request that saves the number, and a
# file that does not load is replaced by 1. The file holds decimal digits only, no line end. A file that
# cannot be written stops no envelope.
. "$(dirname "$0")/lib.sh"
install_root
# Under Wine the agent stops by itself, through the same stop path (see stop_agent).
stop_args=()
[ "$windows" -eq 1 ] && stop_args=(--stop-after 4)
seq_file="$root/var/data/seq_temp.log"
mkdir -p "$root/var/data"

# With no asset documents nothing is collected, so no number is taken between the load and the save.
empty_assets="$root/no-documents"
mkdir -p "$empty_assets"

# check_restart CONTENT EXPECTED: over a file holding CONTENT (none: no file) the agent starts, is stopped
# (SIGTERM), and leaves a file holding exactly EXPECTED.
check_restart() {
  if [ "$1" = none ]; then rm -f "$seq_file"; else printf '%s' "$1" >"$seq_file"; fi
  start_agent --assets "$empty_assets" "${stop_args[@]}" || return
  stop_agent
  printf '%s' "$2" | cmp -s - "$seq_file" ||
    fail "over '$1' the stopped agent left '$(cat "$seq_file" 2>/dev/null)', not '$2'"
  expect_line "$agent_log" "read_seq_from_file suc [$2]"
  expect_order "$agent_log" "work_thread_func init suc." "host_state_status_handler" \
    "stop: host_hdl answered recv_succ, agent status 2"
}

check_restart 41 41
check_restart 0 1
check_restart "no digits" 1
check_restart none 1
check_restart 18446744073709551614 18446744073709551614

# With the sample host's documents the start-up collection takes one number per envelope: the stop saves
# the next one, so a restart hands out none of them again.
printf '41' >"$seq_file"
clear_outbox
if start_agent --assets "$root/share/host_state/fixtures" "${stop_args[@]}"; then
  stop_agent
  sent=$(outbox_text | wc -l)
  [ "$sent" -gt 0 ] || fail "the start-up collection sent nothing"
  [ "$(cat "$seq_file")" = "$((41 + sent))" ] ||
    fail "after $sent envelopes from 41 the file holds '$(cat "$seq_file")', not $((41 + sent))"
fi

# A sequence file that cannot be written (a folder stands where its store writes first) does not stop the
# envelopes: the start-up collection sends them all, numbered on from the file; `status` says since when
# the store fails; once the way is clear, a later envelope's store works again, and the stop's save then
# stores the exact next number.
status_text() { "${ctl[@]}" status 2>&1 | tr -d '\r'; }
printf '41' >"$seq_file"
rm -rf "$seq_file.tmp"
mkdir "$seq_file.tmp"
clear_outbox
late_stop=()
[ "$windows" -eq 1 ] && late_stop=(--stop-after 30)
if start_agent --assets "$root/share/host_state/fixtures" "${late_stop[@]}"; then
  sent=$(outbox_text | wc -l)
  [ "$sent" -gt 0 ] || fail "no envelope while the sequence file cannot be written"
  expect_line "$agent_log" "sequence store failing since "
  status_text >"$root/status.txt"
  expect_line "$root/status.txt" "sequence store failing since "
  [ "$(tail -n 1 "$root/status.txt")" = recv_succ ] || fail "status while failing: $(cat "$root/status.txt")"
  rmdir "$seq_file.tmp"
  # The store is tried again at most once a second, by the next number taken: a collection takes one.
  store_works() {
    "${ctl[@]}" --wait 0 cmd 2001 5 >/dev/null 2>&1
    status_text >"$root/status.txt"
    ! grep -qF "failing" "$root/status.txt"
  }
  poll=0.5 wait_for 15 store_works || fail "the store still fails once its way is clear"
  expect_line "$agent_log" "sequence store works again"
  stop_agent
  sent=$(outbox_text | wc -l)
  numbers=$(outbox_text | python3 -c 'import json,sys; print(" ".join(json.loads(l)["seq_id"] for l in sys.stdin))')
  [ "$numbers" = "$(seq -s ' ' 41 $((40 + sent)))" ] || fail "envelopes numbered '$numbers', not 41 to $((40 + sent))"
  [ "$(cat "$seq_file")" = "$((41 + sent))" ] ||
    fail "after $sent envelopes from 41 the file holds '$(cat "$seq_file")', not $((41 + sent))"
fi
finish
