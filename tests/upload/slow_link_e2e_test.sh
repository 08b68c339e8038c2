#!/usr/bin/env bash
# A slow link delivers everything; KIND (the third argument) says which slow link:
#   crossing  the test receiver reads at 512 bytes a second with a small receive buffer, so a batch takes
#             seconds to cross; there is no total timeout, only a connection timeout and a low-speed
#             limit, so every envelope arrives in whole batches. Short on purpose: 20 small envelopes.
#   halving   the receiver reads each batch at 512 bytes a second, slower than one whole batch can cross
#             within timeout_seconds. After two timeouts in a row the sender halves its batches (down to
#             one envelope) until they go through, and says so in the log.
# Either prints the throughput it reached.
# Usage: slow_link_e2e_test.sh BUILD_DIR UPLOAD_DRIVER crossing|halving
. "$(dirname "$0")/delivery_lib.sh"
install_root
as_program driver "$2"
kind=${3:-}
mkdir -p "$root/etc" "$root/var/outbox"
case "$kind" in
  crossing)
    count=20
    echo throttle:512 >"$root/slow.mode"
    start_receiver slow --rcvbuf 2048
    # 20 envelopes of about 200 bytes: one batch of about 4.3 KB, about 8 s at 512 B/s. A stall (nothing
    # moving for timeout_seconds) would still be cut short.
    settings=(low_speed_limit=64 timeout_seconds=20 connect_timeout_seconds=5)
    run=("$root" 1 "$count" --drain 60)
    ;;
  halving)
    [ "$windows" -eq 1 ] && skip "the sender's halving is the same code under Wine; this run takes real seconds"
    count=24
    echo slow:512 >"$root/slow.mode"
    start_receiver slow
    settings=(timeout_seconds=1)
    # The envelopes wait in the outbox already: the driver only delivers them.
    python3 - "$root/var/outbox/segment-00000000000000000001.jsonl" "$count" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    for i in range(1, int(sys.argv[2]) + 1):
        f.write('{"host_uuid":"slow","seq_id":"%d","send_time":"2026-12-25T00:00:00.000Z","message":"%s"}\n'
                % (i, "s" * 40))
PY
    run=("$root" 1 0 --drain 90 --quiet)
    ;;
  *)
    echo "usage: $0 BUILD_DIR UPLOAD_DRIVER crossing|halving"
    exit 2
    ;;
esac
{
  echo "url = http://127.0.0.1:$port/ingest"
  for s in "${settings[@]}"; do echo "${s%%=*} = ${s#*=}"; done
} >"$root/etc/upload.conf"

t0=$EPOCHREALTIME
"${driver[@]}" "${run[@]}" >"$root/acked" 2>"$root/driver.err" ||
  fail "not drained over the slow link: $(cat "$root/driver.err"); $(status queued_envelopes) queued; $(status last_error)"
t1=$EPOCHREALTIME
python3 - "$kind" "$count" "$root/slow.got" "$root/slow.requests" "$t0" "$t1" <<'PY' || fail "see above"
import json, sys
kind, count, got_path, req_path, t0, t1 = sys.argv[1:]
count = int(count)
secs = float(t1.replace(",", ".")) - float(t0.replace(",", "."))
try:
    got = [json.loads(l) for l in open(got_path, encoding="utf-8")]
except FileNotFoundError:
    got = []
reqs = [json.loads(l) for l in open(req_path)]
problems = []
missing = sorted(set(range(1, count + 1)) - {int(e["seq_id"]) for e in got})
if missing:
    problems.append("not delivered: %s (the receiver holds %d envelopes)" % (missing, len(got)))
if kind == "crossing":
    done = [r for r in reqs if r.get("read_seconds") is not None and r["lines"] > 0]
    if not done:
        problems.append("no throttled request")
    else:
        sent = sum(r["bytes"] for r in done)
        read = sum(r["read_seconds"] for r in done)
        print("slow link: %d requests, %d bytes read in %.1f s by the receiver: %.0f bytes a second (drained in %.0f s)"
              % (len(reqs), sent, read, sent / read if read else 0, secs))
        longest = max(r["read_seconds"] for r in done)
        if longest < 4:
            problems.append("the link was not slow (the longest batch took %.1f s)" % longest)
else:
    sizes = [r["lines"] for r in reqs]
    # What crossed, once each: the receiver also records a batch cut off by the timeout.
    sent = sum({json.loads(l)["seq_id"]: len(l) for l in open(got_path, "rb")}.values()) if got else 0
    print("FIGURE slow link 512 B/s, timeout_seconds 1: %d envelopes (%d bytes) in %.1f s, %.0f B/s; "
          "%d requests, lines per request %s" % (count - len(missing), sent, secs, sent / secs, len(reqs), sizes))
    if len(reqs) < 2 or max(sizes) <= min(sizes):
        problems.append("the batches were never halved")
for p in problems:
    print("FAIL:", p)
sys.exit(1 if problems else 0)
PY
if [ "$kind" = halving ]; then
  grep -q "two timeouts in a row: batches of at most" "$agent_log" || fail "no line saying the batches were halved"
fi
finish
