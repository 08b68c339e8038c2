#!/usr/bin/env bash
# The plug-in driven through the control tool against a running agent: status, an on-demand collection that
# reaches the outbox, the header print, the scheduler reset, messages the plug-in refuses, and a run-status
# report whose upload counts match what the outbox received.
. "$(dirname "$0")/lib.sh"
install_root
command -v python3 >/dev/null || { echo "python3 is needed to read the envelopes"; exit 1; }
outbox="$root/outbox.jsonl"  # snap_outbox before each look

# ctl_ok ARGS...: the tool gets an answer (exit 0); its output in out.txt, line ends undone.
ctl_ok() {
  "${ctl[@]}" "$@" >"$root/out.raw" 2>"$root/err.txt"
  local rc=$?
  tr -d '\r' <"$root/out.raw" >"$root/out.txt"
  [ "$rc" -eq 0 ] || fail "'$*' exited $rc: $(cat "$root/err.txt")"
  check_sanitizers "$root/err.txt" "'$*'"
  return "$rc"
}

# events TYPE: how many envelopes in the outbox carry that event_id inside their message.
events() {
  snap_outbox "$outbox"
  python3 - "$outbox" "$1" <<'PY'
import json, sys
path, want = sys.argv[1:]
try:
    lines = open(path, encoding="utf-8").read().splitlines()
except FileNotFoundError:
    lines = []
print(sum(1 for l in lines if json.loads(json.loads(l)["message"]).get("event_id") == want))
PY
}

# log_count TEXT: lines of the plug-in's log that hold TEXT.
log_count() { grep -cF -- "$1" "$agent_log"; }

# Under Wine the agent stops by itself (see stop_agent), well before its first scheduler tick at 30 s.
fixtures="$root/share/host_state/fixtures"
if [ "$windows" -eq 1 ]; then start_agent --assets "$fixtures" --stop-after 25 || finish; else start_agent --assets "$fixtures" || finish; fi

# Status: the answer text, through the root the tool finds from its own folder.
ctl_ok status && [ "$(cat "$root/out.txt")" = recv_succ ] || fail "status printed '$(cat "$root/out.txt")'"

# An on-demand listening-port collection: one more HOST_PORT_LISTENING envelope, the last one sent.
before=$(events HOST_PORT_LISTENING)
# The tool says "sent" (the plug-in answers no command), then prints the run's lines from the log, from the
# command's first line to the collection's finish line.
ctl_ok --root "$root" cmd 2001 5 && [ "$(head -n 1 "$root/out.txt")" = sent ] ||
  fail "cmd 2001 5 printed '$(cat "$root/out.txt")'"
expect_order "$root/out.txt" "recv ipc cmd 2001" "recv realtime coll task, type is HOST_PORT_LISTENING" \
  "start coll run HOST_PORT_LISTENING" "upload2mgr: " "coll run HOST_PORT_LISTENING finish"
[ "$(tail -n 1 "$root/out.txt" | grep -cF "coll run HOST_PORT_LISTENING finish")" -eq 1 ] ||
  fail "cmd 2001 5 printed past the finish line: $(tail -n 1 "$root/out.txt")"
[ -s "$root/err.txt" ] && fail "cmd 2001 5 warned: $(cat "$root/err.txt")"
[ "$(events HOST_PORT_LISTENING)" -eq $((before + 1)) ] ||
  fail "cmd 2001 5: $(events HOST_PORT_LISTENING) listening-port envelopes, not $((before + 1))"
tail -n 1 "$outbox" | grep -qF '\"event_id\":\"HOST_PORT_LISTENING\"' ||
  fail "the last envelope is not the listening ports: $(tail -c 200 "$outbox")"
expect_order "$agent_log" "recv ipc cmd 2001" "recv msg: 5, len: 1" \
  "recv realtime coll task, type is HOST_PORT_LISTENING"

# The header print: its four lines between the start and end lines, in the log and printed by the tool.
ctl_ok --root "$root" cmd 17
expect_order "$root/out.txt" "sent" "recv ipc cmd 17" "==start print qor_header" $'seq_id\t-> ' \
  $'host_ip\t-> ' "==end print qor_header"
n=$(grep -nF "==start print qor_header" "$agent_log" | head -n 1 | cut -d: -f1)
if [ -z "$n" ]; then
  fail "cmd 17 logged no header print"
else
  tail -n +"$n" "$agent_log" >"$root/header.txt"
  expect_order "$root/header.txt" "==start print qor_header" $'seq_id\t-> ' $'host_uuid\t-> ' \
    $'host_ip\t-> ' $'ip_list\t-> ' "==end print qor_header"
fi

# The scheduler reset. Its effect, all four tasks on the next tick, waits 30 s for that tick and is left to
# the unit tests with their manual clock.
ctl_ok --root "$root" cmd 3003
expect_line "$agent_log" "##################debug 3003 end"
expect_line "$root/out.txt" "##################debug 3003 end"

# Without a message the tool sends an empty one, so commands run and the realtime request finds no digits;
# the plug-in's own refusals: a type out of range, a message of 128 bytes, a code outside its table.
ctl_ok --root "$root" cmd 2001
expect_order "$agent_log" "##################debug 3003 end" "msg strtol error, no digits were found"
# What the plug-in will refuse is sent all the same, with a warning on stderr, and the tool shows the
# plug-in's refusal.
ctl_ok --root "$root" cmd 2001 13
expect_line "$agent_log" "recv error realtime task type: 13"
expect_line "$root/out.txt" "recv error realtime task type: 13"
expect_line "$root/err.txt" "warning: 2001 collects asset types 0 to 12; the plug-in will refuse '13'"
ctl_ok --root "$root" cmd 3001 "$(printf '%0128d' 1)"
expect_line "$agent_log" "recv ipc msg len exceed, msg_size[128]"
expect_line "$root/out.txt" "recv ipc msg len exceed, msg_size[128]"
expect_line "$root/err.txt" "warning: the plug-in refuses messages of 128 bytes or more (this one has 128)"
ctl_ok --root "$root" --wait 1 cmd -5 && [ "$(head -n 1 "$root/out.txt")" = sent ] ||
  fail "cmd -5 printed '$(cat "$root/out.txt")'"
expect_line "$agent_log" "recv ipc cmd -5"
expect_line "$root/out.txt" "recv ipc cmd -5"
expect_line "$root/err.txt" "warning: -5 is not a command of the plug-in"
[ "$(log_count "recv msg is null")" -eq 0 ] || fail "a command from the tool arrived with a null message"

# Run status: the 16 blocks, then the answer; each type's upload_times is what its envelopes in the outbox
# number, and no upload failed.
ctl_ok --root "$root" run-status
cp "$root/out.txt" "$root/run_status.txt"
[ "$(tail -n 1 "$root/run_status.txt")" = recv_succ ] || fail "run-status ends with '$(tail -n 1 "$root/run_status.txt")'"
snap_outbox "$outbox"
python3 - "$root/run_status.txt" "$outbox" <<'PY' || fail "run status against the outbox: see above"
import collections, json, sys
report, outbox = sys.argv[1:]
names = ["HOST_ALL", "HOST_INFO", "HOST_STATUS", "HOST_PROCESS", "HOST_USER", "HOST_PORT_LISTENING", "HOST_CRON",
         "HOST_SOFTWARE", "HOST_DATABASE", "HOST_WEB_SERVICE", "HOST_WEB_SITE", "HOST_WEB_FRAME", "HOST_WEB_APP",
         "HOST_IP", "IP_LIST", "PROC_TYPE"]
lines = open(report).read().splitlines()[:-1]
blocks, problems = collections.OrderedDict(), []
for line in lines:
    if line.startswith("=="):
        blocks[line[2:]] = {}
    elif blocks:
        key, _, value = line.partition(": ")
        blocks[next(reversed(blocks))][key] = int(value)
if list(blocks) != names or len(lines) != 96:
    problems.append("blocks %s in %d lines" % (list(blocks), len(lines)))
sent = collections.Counter(json.loads(json.loads(l)["message"])["event_id"]
                           for l in open(outbox, encoding="utf-8").read().splitlines())
for name in names[1:13]:
    b = blocks.get(name, {})
    if b.get("upload_times") != sent.get(name, 0) or b.get("upload_failed_times") != 0:
        problems.append("%s: upload_times %s, upload_failed_times %s, %d in the outbox"
                        % (name, b.get("upload_times"), b.get("upload_failed_times"), sent.get(name, 0)))
if sent.get("HOST_PORT_LISTENING", 0) < 2 or sum(sent.values()) < 12:
    problems.append("too few envelopes to compare: %s" % dict(sent))
if set(sent) - set(names[1:13]):
    problems.append("envelopes of other types: %s" % (set(sent) - set(names[1:13])))
for p in problems:
    print("FAIL:", p)
sys.exit(1 if problems else 0)
PY
stop_agent
finish
