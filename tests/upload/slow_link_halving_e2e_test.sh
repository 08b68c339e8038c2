#!/usr/bin/env bash
# A slow link: the test receiver reads each batch at 512 bytes a second, slower than one whole batch can
# cross within timeout_seconds. After two timeouts in a row the sender halves its batches (down to one
# envelope) until they go through, and everything arrives. Prints the throughput it reached.
. "$(dirname "$0")/delivery_lib.sh"
driver=$2
install_root
if [ "$windows" -eq 1 ]; then
  echo "skipped: the sender's halving is the same code under Wine; this run takes real seconds"
  exit 0
fi
mkdir -p "$root/etc" "$root/var/outbox"
start_receiver slow
echo slow:512 >"$root/slow.mode"
printf 'url = http://127.0.0.1:%s/ingest\ntimeout_seconds = 1\n' "$port" >"$root/etc/upload.conf"
python3 - "$root/var/outbox/segment-00000000000000000001.jsonl" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    for i in range(1, 25):
        f.write('{"host_uuid":"slow","seq_id":"%d","send_time":"2026-12-25T00:00:00.000Z","message":"%s"}\n'
                % (i, "s" * 40))
PY
bytes=$(wc -c <"$root/var/outbox/segment-00000000000000000001.jsonl")
t0=$(date +%s.%N)
"$driver" "$root" 1 0 --drain 90 --quiet 2>"$root/driver.err" || fail "not drained: $(cat "$root/driver.err"); $(status queued_envelopes) queued"
t1=$(date +%s.%N)
python3 - "$root/slow.got" "$root/slow.requests" "$bytes" "$t0" "$t1" <<'PY' || fail "see above"
import json, sys
got = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8")]
seqs = {int(e["seq_id"]) for e in got}
reqs = [json.loads(l) for l in open(sys.argv[2])]
missing = sorted(set(range(1, 25)) - seqs)
if missing:
    print("FAIL: not delivered:", missing)
sizes = [r["lines"] for r in reqs]
secs = float(sys.argv[5]) - float(sys.argv[4])
print("FIGURE slow link 512 B/s, timeout_seconds 1: %d envelopes (%s bytes) in %.1f s, %.0f B/s; "
      "%d requests, lines per request %s" % (len(seqs), sys.argv[3], secs, int(sys.argv[3]) / secs, len(reqs), sizes))
if len(reqs) < 2 or max(sizes) <= min(sizes):
    print("FAIL: the batches were never halved")
    missing = missing or [0]
sys.exit(1 if missing else 0)
PY
grep -q "two timeouts in a row: batches of at most" "$root/var/log/agent/host_state/host_state.log" ||
  fail "no line saying the batches were halved"
finish
