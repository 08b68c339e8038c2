#!/usr/bin/env bash
# At least once into the real store: rounds of the upload plug-in (in upload_driver) handing over numbered
# envelopes and delivering them into a private ClickHouse, each round killed -9 at a random moment, the
# store stopped during some rounds and started again between them. Then one clean run drains the outbox.
# After OPTIMIZE ... FINAL, inventory.envelopes holds every envelope that `_upload2mgr` answered 0 for,
# exactly once and byte for byte as sent. Rounds: NOX_STORE_KILL_ROUNDS (default 12).
. "$(dirname "$0")/store_lib.sh"
driver=$2
install_root
rounds=${NOX_STORE_KILL_ROUNDS:-12}
per_round=300
start_store
write_upload_conf "batch_max_envelopes = 50" "segment_max_bytes = 64K" "timeout_seconds = 2"
: >"$root/acked"
next=1
down=0
for r in $(seq 1 "$rounds"); do
  # Every third round runs against a stopped store; it comes back for the next one.
  if [ $((r % 3)) -eq 0 ]; then stop_store; down=1; fi
  "$driver" "$root" "$next" "$per_round" >"$root/round.out" 2>"$root/round.err" &
  child_pid=$!
  sleep "0.$(printf '%02d' $((RANDOM % 60 + 10)))"
  kill -KILL "$child_pid" 2>/dev/null
  wait "$child_pid" 2>/dev/null
  child_pid=
  cat "$root/round.out" >>"$root/acked"
  if grep -qE 'ERROR: AddressSanitizer|WARNING: ThreadSanitizer|runtime error:' "$root/round.err"; then
    fail "sanitizer report from round $r: $(head -n 20 "$root/round.err")"
  fi
  next=$((next + per_round))
  if [ "$down" -eq 1 ]; then restart_store; down=0; fi
done
if ! "$driver" "$root" "$next" 0 --drain 40 2>"$root/round.err"; then
  fail "the last run did not drain the outbox: $(cat "$root/round.err"); $(delivery_field queued_envelopes) still queued"
fi
if grep -qE 'ERROR: AddressSanitizer|WARNING: ThreadSanitizer|runtime error:' "$root/round.err"; then
  fail "sanitizer report from the last run: $(head -n 20 "$root/round.err")"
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
