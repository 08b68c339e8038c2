#!/usr/bin/env bash
# At least once under kill -9: rounds of the upload plug-in (in upload_driver, a host of its own) handing
# over numbered envelopes while the test receiver flaps (200, 503, 429, connections dropped before and
# after the batch was taken), each round killed -9 at a random moment. Then one clean run drains the
# outbox. The receiver must hold every envelope that `_upload2mgr` answered 0 for, each line whole and
# byte for byte; repeats are whole envelopes only. Rounds: NOX_UPLOAD_KILL_ROUNDS (default 25).
. "$(dirname "$0")/delivery_lib.sh"
driver=$2
install_root
if [ "$windows" -eq 1 ]; then
  echo "skipped: kill -9 of a Windows program under Wine is not a crash of that program"
  exit 0
fi
rounds=${NOX_UPLOAD_KILL_ROUNDS:-25}
per_round=400
mkdir -p "$root/etc"
start_receiver flap
printf 'url = http://127.0.0.1:%s/ingest\nbatch_max_envelopes = 100\nsegment_max_bytes = 256K\ntimeout_seconds = 2\n' \
  "$port" >"$root/etc/upload.conf"
: >"$root/acked"
next=1
for r in $(seq 1 "$rounds"); do
  echo "flap:$r" >"$root/flap.mode"
  "$driver" "$root" "$next" "$per_round" >"$root/round.out" 2>"$root/round.err" &
  pid=$!
  sleep "0.$(printf '%02d' $((RANDOM % 45 + 5)))"
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  cat "$root/round.out" >>"$root/acked"
  next=$((next + per_round))
done
echo 200 >"$root/flap.mode"
if ! "$driver" "$root" "$next" 0 --drain $((30 + rounds / 2)) 2>"$root/round.err"; then
  fail "the last run did not drain the outbox: $(cat "$root/round.err"); $(status queued_envelopes) still queued (not lost)"
fi
python3 - "$root/acked" "$root/flap.got" "$root/flap.requests" "$rounds" <<'PY' || fail "see above"
import collections, json, sys
acked_path, got_path, req_path, rounds = sys.argv[1:]
def envelope(i):
    return ('{"send_time":"2026-12-24T00:00:00.000Z","host_uuid":"driver","seq_id":"%d","message":"%s"}'
            % (i, chr(ord("a") + i % 26) * (100 + i % 900)))
acked = [int(l) for l in open(acked_path) if l.strip().isdigit()]
raw = open(got_path, "rb").read()
lines = raw.split(b"\n")
problems = []
if lines and lines[-1] != b"":
    problems.append("the record ends in a partial line")
seen = collections.Counter()
for l in lines[:-1]:
    try:
        i = int(json.loads(l)["seq_id"])
    except Exception:
        problems.append("not an envelope: %r" % l[:80])
        continue
    if l.decode() != envelope(i):
        problems.append("envelope %d is not whole: %r" % (i, l[:80]))
    seen[i] += 1
lost = [i for i in acked if seen[i] == 0]
if lost:
    problems.append("%d acknowledged envelopes never arrived, e.g. %s" % (len(lost), lost[:5]))
reqs = [json.loads(l) for l in open(req_path)]
modes = collections.Counter(r["mode"] for r in reqs)
dups = sum(n - 1 for n in seen.values() if n > 1)
print("kill -9 rounds: %s; acknowledged %d; received %d lines, %d distinct, %d repeats; lost %d; "
      "requests %d (%s)" % (rounds, len(acked), len(lines) - 1, len(seen), dups, len(lost), len(reqs),
                           ", ".join("%s %d" % kv for kv in sorted(modes.items()))))
for p in problems[:10]:
    print("FAIL:", p)
sys.exit(1 if problems else 0)
PY
finish
