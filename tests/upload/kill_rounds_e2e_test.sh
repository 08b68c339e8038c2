#!/usr/bin/env bash
# At least once under kill -9: rounds of the upload plug-in (in upload_driver, a host of its own) handing
# over numbered envelopes and delivering them, each round killed -9 at a random moment; then one clean run
# drains the outbox. No run leaves a sanitizer report. KIND (the third argument) says where they go:
#   receiver  the test receiver, flapping (200, 503, 429, connections dropped before and after the batch
#             was taken). It must hold every envelope that `_upload2mgr` answered 0 for, each line whole
#             and byte for byte; repeats are whole envelopes only. Rounds: NOX_UPLOAD_KILL_ROUNDS
#             (default 25).
#   store     a private ClickHouse, stopped during every third round and started again after it. After
#             OPTIMIZE ... FINAL, inventory.envelopes holds every envelope that `_upload2mgr` answered 0
#             for, exactly once and byte for byte as sent. Rounds: NOX_STORE_KILL_ROUNDS (default 12).
#             Skipped where ClickHouse is not installed.
# Usage: kill_rounds_e2e_test.sh BUILD_DIR UPLOAD_DRIVER receiver|store
kind=${3:-}
case "$kind" in
  receiver) . "$(dirname "$0")/delivery_lib.sh" ;;
  store) . "$(dirname "$0")/../store/store_lib.sh" ;;
  *)
    echo "usage: $0 BUILD_DIR UPLOAD_DRIVER receiver|store"
    exit 2
    ;;
esac
driver=$2
install_root
[ "$windows" -eq 1 ] && skip "kill -9 of a Windows program under Wine is not a crash of that program"

# Per KIND: the rounds, the envelopes a round hands over, the kill's moment (in hundredths of a second, from
# kill_from to kill_from + kill_span), the last run's drain limit, and what happens around each round.
case "$kind" in
  receiver)
    rounds=${NOX_UPLOAD_KILL_ROUNDS:-25}
    per_round=400
    kill_from=5 kill_span=45
    drain=$((30 + rounds / 2))
    mkdir -p "$root/etc"
    start_receiver flap
    printf 'url = http://127.0.0.1:%s/ingest\nbatch_max_envelopes = 100\nsegment_max_bytes = 256K\ntimeout_seconds = 2\n' \
      "$port" >"$root/etc/upload.conf"
    round_starts() { echo "flap:$1" >"$root/flap.mode"; }
    round_ended() { :; }
    rounds_over() { echo 200 >"$root/flap.mode"; }
    ;;
  store)
    rounds=${NOX_STORE_KILL_ROUNDS:-12}
    per_round=300
    kill_from=10 kill_span=60
    drain=40
    start_store
    write_upload_conf "batch_max_envelopes = 50" "segment_max_bytes = 64K" "timeout_seconds = 2"
    down=0
    # Every third round runs against a stopped store; it comes back for the next one.
    round_starts() { if [ $(($1 % 3)) -eq 0 ]; then stop_store; down=1; fi; }
    round_ended() { if [ "$down" -eq 1 ]; then restart_store; down=0; fi; }
    rounds_over() { :; }
    ;;
esac

: >"$root/acked"
next=1
for r in $(seq 1 "$rounds"); do
  round_starts "$r"
  "$driver" "$root" "$next" "$per_round" >"$root/round.out" 2>"$root/round.err" &
  child_pid=$!
  # The kill's moment, drawn anew each round (not a wait for anything the driver does).
  sleep "0.$(printf '%02d' $((RANDOM % kill_span + kill_from)))"
  kill -KILL "$child_pid" 2>/dev/null
  wait "$child_pid" 2>/dev/null
  child_pid=
  cat "$root/round.out" >>"$root/acked"
  check_sanitizers "$root/round.err" "round $r"
  next=$((next + per_round))
  round_ended
done
rounds_over
if ! "$driver" "$root" "$next" 0 --drain "$drain" 2>"$root/round.err"; then
  fail "the last run did not drain the outbox: $(cat "$root/round.err"); $(delivery_field queued_envelopes) still queued (not lost)"
fi
check_sanitizers "$root/round.err" "the last run"

if [ "$kind" = receiver ]; then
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
  exit
fi

# Background merges may have dropped the repeats the rounds made already: every seventh envelope is
# stored once more, as a batch sent again would be. Repeats stay in the table until parts merge; FINAL
# merges them now.
chq --query "INSERT INTO inventory.envelopes SELECT * FROM inventory.envelopes WHERE host_uuid = 'driver' AND seq_id % 7 = 0" ||
  fail "the repeats were not inserted"
before=$(chq --query "SELECT count() FROM inventory.envelopes")
chq --query "OPTIMIZE TABLE inventory.envelopes FINAL" || fail "OPTIMIZE failed"
chq --query "SELECT seq_id, send_time, host_uuid, message FROM inventory.envelopes WHERE host_uuid = 'driver' ORDER BY seq_id FORMAT JSONEachRow" \
  >"$root/stored" || fail "the table cannot be read"
raw=$(chq --query "SELECT count() FROM inventory.envelopes")
python3 - "$root/acked" "$root/stored" "$raw" "$rounds" "$before" <<'PY' || fail "see above"
import collections, json, sys
acked_path, stored_path, raw, rounds, before = sys.argv[1:]
acked = sorted({int(l) for l in open(acked_path) if l.strip().isdigit()})
rows = [json.loads(l) for l in open(stored_path)]
seen = collections.Counter(int(r["seq_id"]) for r in rows)
problems = []
lost = [i for i in acked if seen[i] == 0]
if lost:
    problems.append("%d acknowledged envelopes are not in the store, e.g. %s" % (len(lost), lost[:5]))
twice = [i for i, n in seen.items() if n > 1]
if twice:
    problems.append("%d envelopes are in the table more than once after OPTIMIZE FINAL, e.g. %s" % (len(twice), twice[:5]))
for r in rows:
    i = int(r["seq_id"])
    want = chr(ord("a") + i % 26) * (100 + i % 900)
    if r["message"] != want or r["send_time"] != "2026-12-24T00:00:00.000Z":
        problems.append("envelope %d is not as sent: %r" % (i, r["message"][:40]))
        break
if len(acked) < 100:
    problems.append("only %d envelopes were acknowledged over the rounds: the rounds proved little" % len(acked))
if int(raw) != len(rows):
    problems.append("the table holds %s rows, %d of them the driver's" % (raw, len(rows)))
print("kill -9 rounds into ClickHouse: %s; acknowledged %d; stored %d distinct (plus %d more handed over and"
      " stored before the kill cut the acknowledgement); rows before OPTIMIZE %s; lost %d; twice after FINAL %d"
      % (rounds, len(acked), len(seen), len(set(seen) - set(acked)), before, len(lost), len(twice)))
for p in problems[:10]:
    print("FAIL:", p)
sys.exit(1 if problems else 0)
PY
finish
