#!/usr/bin/env bash
# Lines the store refuses for their content: an outbox of good envelopes with one line that is not JSON and
# one whose send_timestamp is not a number among them. ClickHouse answers such a batch with 500 and
# "Code: 27" (a parse error); the sender must treat that as a refusal of the content, split the batch, and
# keep only the two bad lines in ROOT/var/outbox/rejected/, while every good envelope is stored once.
. "$(dirname "$0")/store_lib.sh"
driver=$2
install_root
start_store
write_upload_conf "batch_max_envelopes = 100" "timeout_seconds = 5"
mkdir -p "$root/var/outbox"
python3 - "$root/var/outbox/segment-00000000000000000001.jsonl" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    for i in range(1, 251):
        if i == 137:
            f.write("this is not an envelope {\n")
        elif i == 201:
            f.write('{"send_time":"2026-12-24T00:00:00.000Z","send_timestamp":"soon","host_uuid":"bad","seq_id":"201","message":"x"}\n')
        else:
            f.write('{"send_time":"2026-12-24T00:00:00.000Z","send_timestamp":1798070400000,"host_uuid":"good",'
                    '"seq_id":"%d","message":"envelope %d"}\n' % (i, i))
PY
if ! "$driver" "$root" 1 0 --drain 30 2>"$root/drain.err"; then
  fail "the outbox was not drained: $(cat "$root/drain.err"); $(delivery_field queued_envelopes) still queued; last error: $(delivery_field last_error)"
fi
chq --query "OPTIMIZE TABLE inventory.envelopes FINAL"
stored=$(chq --query "SELECT groupArray(seq_id) FROM (SELECT seq_id FROM inventory.envelopes WHERE host_uuid = 'good' ORDER BY seq_id)")
want=$(python3 -c 'print("[" + ",".join(str(i) for i in range(1, 251) if i not in (137, 201)) + "]")')
[ "$stored" = "$want" ] || fail "the store does not hold each of the 248 good envelopes once: $(echo "$stored" | head -c 200)"
[ "$(chq --query "SELECT count() FROM inventory.envelopes WHERE host_uuid != 'good'")" = 0 ] || fail "a bad line was stored"
cat "$root"/var/outbox/rejected/* >"$root/rejected.txt" 2>/dev/null
expect_line "$root/rejected.txt" "this is not an envelope {"
expect_line "$root/rejected.txt" '"send_timestamp":"soon"'
[ "$(grep -c . "$root/rejected.txt")" = 2 ] ||
  fail "rejected/ holds $(grep -c . "$root/rejected.txt") lines, not the two bad ones: $(head -c 300 "$root/rejected.txt")"
[ "$(delivery_field rejected_envelopes)" = 2 ] || fail "delivery.json counts $(delivery_field rejected_envelopes) rejected envelopes, not 2"
finish
