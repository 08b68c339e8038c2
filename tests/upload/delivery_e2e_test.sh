#!/usr/bin/env bash
# Delivery end to end with the agent and the sample host's documents, against the test receiver on
# 127.0.0.1: without a url the outbox is kept; with one, what the earlier run left and the new run's
# envelopes arrive byte for byte, in order, over one reused connection; a 400 puts the batch into rejected/;
# a 503 shows as retrying and is delivered once the server takes it; a bad setting holds delivery back
# until fixed; a stalled server times out; the spool cap drops the oldest segment with its line. The
# status file and `host-state-ctl delivery` tell each state. Under Wine: the first two (http).
. "$(dirname "$0")/delivery_lib.sh"
install_root
fixtures="$root/share/host_state/fixtures"
mkdir -p "$root/etc"
conf="$root/etc/upload.conf"
start_receiver main
url="http://127.0.0.1:$port/ingest"

# run_until SECONDS COMMAND...: the agent with the fixtures until COMMAND holds (at most SECONDS), then
# stopped. Under Wine the agent stops by itself after SECONDS and COMMAND is checked then.
run_until() {
  local limit=$1
  shift
  if [ "$windows" -eq 1 ]; then
    start_agent --assets "$fixtures" --stop-after "$limit" || return 1
    stop_agent
    "$@"
    return
  fi
  start_agent --assets "$fixtures" || return 1
  wait_for "$limit" "$@"
  local ok=$?
  stop_agent
  return $ok
}

# ctl_delivery_says TEXT: `host-state-ctl delivery` prints TEXT.
ctl_delivery_says() {
  "${ctl[@]}" --root "$root" delivery >"$root/ctl.out" 2>&1 || { fail "host-state-ctl delivery failed: $(cat "$root/ctl.out")"; return 1; }
  grep -qF -- "$1" "$root/ctl.out" || { fail "host-state-ctl delivery does not say '$1': $(tr -d '\r' <"$root/ctl.out")"; return 1; }
}

# ---- 1. no url: kept for another program, and said so
"${ctl[@]}" --root "$root" delivery >"$root/ctl.out" 2>&1 && fail "a delivery status before any run"
have13() { [ "$(outbox_text | wc -l)" -ge 13 ]; }
run_until 4 have13
expect_line "$agent_log" "is kept for another program to ship"
snap_outbox "$root/first.jsonl"
[ "$(lines_of "$root/first.jsonl")" -eq 13 ] || fail "the first run left $(lines_of "$root/first.jsonl") envelopes, not 13"
[ "$(lines_of "$root/main.got")" -eq 0 ] || fail "delivered without a url"
ctl_delivery_says '"state":	"stopped"'
[ "$(status queued_envelopes)" = 13 ] || fail "status: $(status queued_envelopes) queued, not 13"

# ---- 2. a url: the earlier run's envelopes first, then this run's, byte for byte
printf 'url = %s\n' "$url" >"$conf"
got26() { [ "$(lines_of "$root/main.got")" -ge 26 ]; }
run_until 8 got26 || fail "the receiver holds $(lines_of "$root/main.got") envelopes, not 26"
# Delivered segments are gone; this run's own segment stays (it was still being written).
cat "$root/first.jsonl" >"$root/expected.jsonl"
outbox_text >>"$root/expected.jsonl"
cmp -s "$root/expected.jsonl" "$root/main.got" || fail "the receiver's lines differ from what the agent stored"
python3 - "$root/main.got" "$root/main.requests" <<'PY' || fail "order or requests: see above"
import json, sys
got = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8")]
seqs = [int(e["seq_id"]) for e in got]
reqs = [json.loads(l) for l in open(sys.argv[2])]
problems = []
if len(seqs) != 26 or seqs != sorted(set(seqs)):
    problems.append("seq_ids %s" % seqs)
if {r["content_type"] for r in reqs} != {"application/x-ndjson"}:
    problems.append("content types %s" % {r["content_type"] for r in reqs})
if len({r["conn"] for r in reqs}) > 2:  # one connection per run
    problems.append("%d connections for %d requests" % (len({r["conn"] for r in reqs}), len(reqs)))
for p in problems:
    print("FAIL:", p)
sys.exit(1 if problems else 0)
PY
[ "$(status delivered_envelopes)" = 26 ] || fail "status: $(status delivered_envelopes) delivered, not 26"
[ "$(status queued_envelopes)" = 0 ] || fail "status: $(status queued_envelopes) still queued"
grep -qE "LOG_INFO .*upload: delivering .*var.outbox to $url\$" <(tr -d '\r' <"$agent_log") || fail "no line saying where delivery goes"
ctl_delivery_says '"delivered_envelopes":	26'

# ---- 2b. 401: the batch waits (auth_error, nothing put aside); a change of upload.conf tries again at once
echo 401 >"$root/main.mode"
want=$(( $(lines_of "$root/main.got") + 13 ))
if [ "$windows" -eq 1 ]; then start_agent --assets "$fixtures" --stop-after 18; else start_agent --assets "$fixtures"; fi
auth_waits() { [ "$(status state)" = auth_error ]; }
wait_for 15 auth_waits || fail "status says '$(status state)' while the server answers 401"
ctl_delivery_says '"state":	"auth_error"'
ctl_delivery_says '"last_error":	"HTTP 401: token expired"'
ctl_delivery_says 'rejected/: empty'
grep -qE "LOG_ERR .*upload: $url refused the credentials: HTTP 401: token expired; the batch of [0-9]+ envelopes waits" <(tr -d '\r' <"$agent_log") ||
  fail "no LOG_ERR line for the refused credentials"
[ -z "$(ls "$root/var/outbox/rejected" 2>/dev/null)" ] || fail "a 401 put envelopes into rejected/"
echo 200 >"$root/main.mode"
printf 'url = %s\n\n' "$url" >"$conf"  # the operator fixed the credentials
taken() { [ "$(lines_of "$root/main.got")" -ge "$want" ]; }
wait_for 8 taken || fail "after the 401s the receiver holds $(lines_of "$root/main.got"), not $want"
stop_agent

# ---- 2c. lines a strict store refuses, among good ones: a line that is not JSON and a line cut off by a
# crash never leave the agent; a line the store refuses (seq_id a number) is found by halving the batch.
# Only those three go to rejected/; every good line is delivered. The store answers 400, then as ClickHouse
# does (500, "Code: 27").
for mode in strict400 strict500; do
  clear_outbox
  rm -rf "$root/var/outbox/rejected"
  python3 - "$root/var/outbox/segment-00000000000000000001.jsonl" <<'PY'
import sys
def env(i):
    return '{"host_uuid":"e2e","seq_id":"%d","send_time":"2026-12-25T00:00:00.000Z","message":"m%d"}' % (i, i)
lines = [env(900001), env(900002), "not json at all", env(900003), '{"host_uuid":"e2e","seq_id":900004}',
         '{"host_uuid":"e2e","seq_id":"9000' + env(900005), env(900006)]
open(sys.argv[1], "w").write("\n".join(lines) + "\n")
PY
  echo "$mode" >"$root/main.mode"
  want=$(( $(lines_of "$root/main.got") + 13 + 5 ))
  sorted_out() { [ "$(ls "$root/var/outbox/rejected" 2>/dev/null | wc -l)" -ge 3 ] && [ "$(lines_of "$root/main.got")" -ge "$want" ]; }
  run_until 8 sorted_out || fail "$mode: $(ls "$root/var/outbox/rejected" 2>/dev/null | wc -l) files in rejected/, $(lines_of "$root/main.got") of $want lines delivered"
  python3 - "$root/main.got" "$root/var/outbox/rejected" "$mode" <<'PY' || fail "$mode: see above"
import json, os, sys
got = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8")]
seqs = {e["seq_id"] for e in got}
problems = []
for i in (900001, 900002, 900003, 900005, 900006):
    if str(i) not in seqs:
        problems.append("good line %d not delivered" % i)
d = sys.argv[2]
kept = sorted(open(os.path.join(d, f), encoding="utf-8", errors="replace").read() for f in os.listdir(d))
want = sorted(["not json at all\n", '{"host_uuid":"e2e","seq_id":900004}\n', '{"host_uuid":"e2e","seq_id":"9000'])
if kept != want:
    problems.append("rejected/ holds %r, not %r" % (kept, want))
for f in os.listdir(d):
    if not f.endswith(".jsonl") or "-segment-00000000000000000001-" not in f:
        problems.append("rejected file name %s lacks its segment and offset" % f)
for p in problems:
    print("FAIL (%s):" % sys.argv[3], p)
sys.exit(1 if problems else 0)
PY
  expect_line "$agent_log" "segment-00000000000000000001.jsonl at offset"
  expect_line "$agent_log" "does not begin with { at byte 0; not sent, kept in"
done
echo 200 >"$root/main.mode"

if [ "$windows" -eq 1 ]; then finish; exit; fi

# ---- 3. 400 for everything: the receiver is the problem, not the lines. Halving stops, nothing goes to
# rejected/, the envelopes stay queued and the state says so with the receiver's answer.
echo 400 >"$root/main.mode"
clear_outbox
rm -rf "$root/var/outbox/rejected"
got_before=$(lines_of "$root/main.got")
rejected_before=$(status rejected_envelopes)
blamed() { [ "$(status state)" = receiver_rejects_everything ]; }
run_until 8 blamed || fail "status says '$(status state)' while the receiver refuses everything"
[ "$(status rejected_envelopes)" = "$rejected_before" ] || fail "status: $(status rejected_envelopes) rejected, not $rejected_before"
[ -z "$(ls -A "$root/var/outbox/rejected" 2>/dev/null)" ] || fail "rejected/ holds $(ls "$root/var/outbox/rejected")"
[ "$(status queued_envelopes)" = 13 ] || fail "status: $(status queued_envelopes) queued, not 13"
expect_line "$agent_log" "the receiver refused every envelope"
ctl_delivery_says 'HTTP 400: bad batch: line 1 is not an envelope'
[ "$(lines_of "$root/main.got")" -eq "$got_before" ] || fail "a refused batch was recorded as taken"
outbox_text >"$root/kept.jsonl"

# ---- 3b. the receiver is fixed: the kept envelopes arrive first, each once, then the new run's
echo 200 >"$root/main.mode"
want=$(( got_before + 26 ))
delivered26() { [ "$(lines_of "$root/main.got")" -ge "$want" ]; }
run_until 15 delivered26 || fail "after the fix the receiver holds $(lines_of "$root/main.got"), not $want"
head -n 13 <(tail -n +$((got_before + 1)) "$root/main.got") | cmp -s - "$root/kept.jsonl" ||
  fail "the kept envelopes did not arrive first, as they were"
[ -z "$(ls -A "$root/var/outbox/rejected" 2>/dev/null)" ] || fail "rejected/ not empty after the fix"

# ---- 3c. replay-rejected puts what rejected/ holds back in front of the queue, and it arrives first
mkdir -p "$root/var/outbox/rejected"
head -n 2 "$root/kept.jsonl" >"$root/replayed.jsonl"
cp "$root/replayed.jsonl" "$root/var/outbox/rejected/20270101T000000.000Z-segment-00000000000000000001-00000000000000000000.jsonl"
"${ctl[@]}" --root "$root" replay-rejected >"$root/replay.out" 2>&1 || fail "replay-rejected failed: $(cat "$root/replay.out")"
[ "$(grep -c 'lines back in the queue as replay-' "$root/replay.out")" -eq 1 ] || fail "replay-rejected said: $(cat "$root/replay.out")"
"${ctl[@]}" --root "$root" delivery >"$root/ctl.out" 2>&1
grep -qF 'rejected/: empty' "$root/ctl.out" || fail "rejected/ not empty after the replay"
got_before=$(lines_of "$root/main.got")
want=$(( got_before + 15 ))
replayed() { [ "$(lines_of "$root/main.got")" -ge "$want" ]; }
run_until 8 replayed || fail "after the replay the receiver holds $(lines_of "$root/main.got"), not $want"
head -n 2 <(tail -n +$((got_before + 1)) "$root/main.got") | cmp -s - "$root/replayed.jsonl" ||
  fail "the replayed lines did not arrive first, as they were"

# ---- 4. 503: retrying, visible at once; delivered once the server takes it again
echo 503 >"$root/main.mode"
start_agent --assets "$fixtures"
retrying() { [ "$(status state)" = retrying ]; }
wait_for 5 retrying || fail "status says '$(status state)' while the server answers 503"
ctl_delivery_says '"last_error":	"HTTP 503: busy"'
ctl_delivery_says '"state":	"retrying"'
want=$(( $(lines_of "$root/main.got") + 13 ))
echo 200 >"$root/main.mode"
got39() { [ "$(lines_of "$root/main.got")" -ge "$want" ]; }
wait_for 10 got39 || fail "after the 503s the receiver holds $(lines_of "$root/main.got"), not $want"
stop_agent
expect_line "$agent_log" "works again after"

# ---- 5. a bad setting: said once, nothing sent, nothing dropped; the fixed file is taken within seconds
printf 'url = %s\nbatch_max_envelopes = lots\n' "$url" >"$conf"
start_agent --assets "$fixtures"
want=$(lines_of "$root/main.got")
bad() { [ "$(status state)" = settings_error ]; }
wait_for 5 bad || fail "status says '$(status state)' with a bad setting"
expect_line "$agent_log" "batch_max_envelopes (line 2): wants a number from 1 to 1000000; delivery waits until the file is fixed"
ctl_delivery_says "batch_max_envelopes (line 2)"
grep -qF "lots" "$agent_log" "$root/var/outbox/delivery.json" && fail "the bad value is echoed"
[ "$(lines_of "$root/main.got")" -eq "$want" ] || fail "delivered with a bad setting"
want=$((want + 13))
printf 'url = %s\n' "$url" >"$conf"
got52() { [ "$(lines_of "$root/main.got")" -ge "$want" ]; }
wait_for 8 got52 || fail "the fixed settings were not taken: $(lines_of "$root/main.got") delivered"
stop_agent
[ "$(status dropped_envelopes)" = 0 ] || fail "dropped $(status dropped_envelopes) envelopes"

# ---- 6. a server that stalls (nothing moves for timeout_seconds): a timeout, then delivered. libcurl
# judges the speed over its last 5 s, so a stall right after the batch went out is seen within 6 s.
printf 'url = %s\ntimeout_seconds = 1\n' "$url" >"$conf"
echo stall:10 >"$root/main.mode"
start_agent --assets "$fixtures"
timed_out() { status last_error | grep -q '^timeout'; }
wait_for 10 timed_out || fail "no timeout in the status: '$(status last_error)'"
want=$(( $(lines_of "$root/main.got") + 13 ))
echo 200 >"$root/main.mode"
got65() { [ "$(lines_of "$root/main.got")" -ge "$want" ]; }
wait_for 10 got65 || fail "after the stall the receiver holds $(lines_of "$root/main.got"), not $want"
stop_agent

# ---- 7. the server is down and the spool is full: the oldest segment goes, with its line
closed_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'url = http://127.0.0.1:%s/\nsegment_max_bytes = 8K\nspool_max_bytes = 32K\n' "$closed_port" >"$conf"
clear_outbox
dropped() { [ "$(status dropped_envelopes)" -gt 0 ] 2>/dev/null; }
run_until 6 dropped || fail "nothing dropped with 42 KB of envelopes and a 32 KB spool"
grep -qE "LOG_ERR .*dropped the oldest segment segment-[0-9]+\.jsonl with [0-9]+ undelivered envelopes, seq_id [0-9]+ to [0-9]+" "$agent_log" ||
  fail "no LOG_ERR line for the dropped segment"
stored=$(cat "$root/var/outbox"/segment-*.jsonl | wc -c)
[ "$stored" -le 32768 ] || fail "the outbox holds $stored bytes, above the 32 KB cap"
ctl_delivery_says '"last_error":	"connection failed'
finish
