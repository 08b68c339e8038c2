#!/usr/bin/env bash
# The store on a real cluster: ZooKeeper and four ClickHouse servers on 127.0.0.1 as 2 shards x 2 replicas
# (cluster_lib.sh), the schema made by deploy/clickhouse/cluster-schema.sh, and a single private server
# beside it with schema.sql.
#   The agent serves a sample host (--assets, snapshot A, then B) and delivers through the cluster's url
#   (the insert table, synchronous inserts) on node 1. While it delivers more (a collection of every type
#   asked for over IPC again and again), the other replica of its host's shard is killed with -9 and
#   started again, then ZooKeeper is stopped until the replicated tables turn read-only and the agent's
#   inserts fail, and started again. The agent stops; upload_driver drains its outbox. Then the cluster
#   holds every sequence number the agent handed out (1 to the stored mark, none missing), both replicas
#   of the shard hold the same envelopes, and every item of every document is stored once.
#   Then a fleet made of the agent's envelopes (hosts on both shards, each with a different number of
#   them, some batches sent twice) goes into the cluster and the single server, the agent's own envelopes
#   into the single server too: every query of queries.sql gives the same rows in the same order on the
#   single server as on the cluster (asked on node 1 and on node 4).
# Skipped (77) where ZooKeeper or ClickHouse is not installed.
. "$(dirname "$0")/cluster_lib.sh"
here=$(cd "$(dirname "$0")" && pwd)
driver=$2
began=$SECONDS
install_root
start_cluster
start_store
echo "cluster and single server up in $((SECONDS - began)) s"

# The derivation on other shapes than schema.sql's (cluster_probe.sql): 30 hosts of 10 rows each inserted on
# node 2, 100 of the rows again with a higher version.
"$ch/cluster-schema.sh" "$cluster" "$here/cluster_probe.sql" >"$root/probe.sql" &&
  chn 1 --multiquery <"$root/probe.sql" >/dev/null || fail "the probe schema's cluster form was not applied"
probe_url="http://127.0.0.1:$(node_http 2)/?insert_distributed_sync=1&query=INSERT%20INTO%20probe.events_insert%20FORMAT%20JSONEachRow"
python3 -c 'import json
for k in range(30):
    for s in range(1, 11):
        print(json.dumps({"host_uuid": "p%d" % k, "seq_id": s, "version": 0, "body": "abcde"[(k + s) % 5] + ";x"}))' >"$root/probe.jsonl"
head -n 100 "$root/probe.jsonl" | sed 's/"version": 0/"version": 1/' >"$root/probe-again.jsonl"
for f in probe probe-again; do
  curl -sf --noproxy '*' --data-binary "@$root/$f.jsonl" "$probe_url" >/dev/null || fail "$f.jsonl not taken"
done
chn 4 --insert_distributed_sync=1 --query "INSERT INTO probe.notes_insert VALUES ('k', 'v')" || fail "probe.notes_insert took nothing"
sync_replicas probe.events_local probe.newest_local 'probe.`.inner.kinds_local`' probe.notes_local
got=$(chn 3 --format TSV --query "SELECT
  (SELECT concat(toString(count()), ' ', toString(sum(version)), ' ', toString(sum(twice)), ' ', toString(uniqExact(kind))) FROM probe.events FINAL),
  (SELECT concat(toString(count()), ' ', toString(sum(top))) FROM probe.newest_per_host),
  (SELECT sum(c) FROM probe.kinds),
  (SELECT count() FROM probe.events FINAL WHERE (host_uuid, seq_id) IN (SELECT host_uuid, seq_id FROM probe.events WHERE version = 1)),
  (SELECT count() FROM probe.notes)")
[ "$got" = "$(printf '300 100 3300 5\t30 300\t400\t100\t1')" ] || fail "the probe schema on the cluster answers [$got]"
got=$(for n in 1 3; do chn "$n" --query "SELECT uniqExact(host_uuid) FROM probe.events_local"; done | tr '\n' ' ')
[[ "$got" =~ ^[1-9][0-9]*\ [1-9][0-9]*\ $ ]] || fail "probe hosts on shards 1 and 2: $got"

mkdir -p "$root/etc"
printf 'url = %s\nbatch_max_envelopes = 100\ntimeout_seconds = 5\n' "$(cluster_url 1)" >"$root/etc/upload.conf"
host=4000000001
echo "$host" >"$root/etc/host_id"
printf 'beacon of the cluster test\n' >"$root/beacon.bin"
python3 "$here/make_snapshots.py" "$store_src/fixtures" "$root/assets-a" "$root/assets-b" "$root/beacon.bin" ||
  { echo "FAIL: fixture folders not made"; exit 1; }
cp -a "$root/assets-a" "$root/assets"

delivered() { delivery_field delivered_envelopes; }
idle_with() {
  [ "$(delivery_field state)" = idle ] && [ "$(delivery_field queued_envelopes)" = 0 ] &&
    [ "$(delivered)" -ge "$1" ] 2>/dev/null
}
delivered_beyond() { [ "$(delivered)" -ge "$1" ] 2>/dev/null; }
start_agent --assets "$root/assets" || { finish; exit 1; }
wait_for 60 idle_with 13 || { fail "the first collection was not delivered: $(cat "$root/var/outbox/delivery.json")"; finish; }
for f in "$root/assets-b"/*.json; do
  cp "$f" "$root/assets/.next" && mv "$root/assets/.next" "$root/assets/$(basename "$f")"
done

# A collection of every type every quarter of a second (at most 400) while the faults happen.
(for _ in $(seq 1 400); do
  "$root/bin/host-state-ctl" --root "$root" cmd 0 >/dev/null 2>&1
  [ -f "$root/enough" ] && exit 0
  sleep 0.25
done) &
child_pid=$!

# The replica of the agent's shard that node 1 is not: killed while the inserts go on, then started again.
shard=$(chn 1 --query "SELECT cityHash64('$host') % 2 + 1")
victim=${nodes[$((shard * 2 - 1))]}
before=$(delivered)
kill -KILL "$(cat "$victim/pid")"
wait_for 60 delivered_beyond $((before + 22)) || fail "nothing delivered with a replica of shard $shard killed"
"$ch/private-server.sh" restart "$victim" >"$root/restart.out" 2>&1 || fail "the killed replica did not start again: $(cat "$root/restart.out")"

# ZooKeeper stopped until the inserts fail (the tables turn read-only), then started again.
stop_zookeeper
retrying() { [ "$(delivery_field state)" = retrying ]; }
wait_for 60 retrying || fail "the inserts did not fail without ZooKeeper: $(cat "$root/var/outbox/delivery.json")"
got=$(delivery_field last_error)
run_zookeeper
echo "without ZooKeeper the sender was told: $got"
before=$(delivered)
wait_for 90 delivered_beyond $((before + 11)) || fail "nothing delivered once ZooKeeper was back: $(cat "$root/var/outbox/delivery.json")"
touch "$root/enough"
wait "$child_pid"
child_pid=
stop_agent
agent_pid=
made=$(($(grep -o '^[0-9]*' "$root/var/data/seq_temp.log" | head -n 1) - 1))
"$driver" "$root" 1 0 --drain 120 --quiet 2>"$root/driver.err" || fail "the outbox was not drained: $(cat "$root/driver.err")"
[ -z "$(ls -A "$root/var/outbox/rejected" 2>/dev/null)" ] || fail "envelopes rejected: $(ls "$root/var/outbox/rejected")"

# Every sequence number the agent handed out is in the cluster, and on both replicas of the shard.
want="$made	$made	1	$made"
sync_replicas inventory.envelopes_local inventory.items_local
count_sql="SELECT count(), uniqExact(seq_id), min(seq_id), max(seq_id) FROM (SELECT DISTINCT seq_id, send_time FROM inventory.TABLE WHERE host_uuid = '$host')"
got=$(chn 1 --query "${count_sql/TABLE/envelopes}")
[ "$got" = "$want" ] || fail "the cluster holds (envelopes, numbers, lowest, highest) [$got] of the agent's $made"
for n in $((shard * 2 - 1)) $((shard * 2)); do
  got=$(chn "$n" --query "${count_sql/TABLE/envelopes_local}")
  [ "$got" = "$want" ] || fail "replica $n of shard $shard holds [$got] of the agent's $made"
done
got=$(chn 1 --query "SELECT (SELECT sum(item_count) FROM inventory.envelopes FINAL), (SELECT count() FROM inventory.items FINAL)")
items=${got%%	*}
[ "$items" -gt 0 ] && [ "$got" = "$items	$items" ] || fail "items (in the documents, stored): [$got]"
echo "cluster: the agent's $made envelopes stored, $items items, in $((SECONDS - began)) s"

# The fleet: hosts 4100000000 + k, each with the first 13 + 7k mod (made - 13) of the agent's envelopes;
# the first batch goes twice to both stores.
chn 1 --format JSONEachRow --query "SELECT send_time, send_timestamp, host_uuid, host_ip, ip_list, seq_id, app_name, message
  FROM inventory.envelopes FINAL WHERE host_uuid = '$host' ORDER BY seq_id" >"$root/agent.jsonl"
python3 - "$root/agent.jsonl" "$root/fleet" <<'PY'
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8", errors="surrogateescape")]
out = open(sys.argv[2] + ".jsonl", "w", encoding="utf-8", errors="surrogateescape")
for k in range(40):
    for e in lines[:13 + (7 * k) % max(1, len(lines) - 13)]:
        out.write(json.dumps(dict(e, host_uuid=str(4100000000 + k)), ensure_ascii=False) + "\n")
PY
post() { curl -sf --noproxy '*' --data-binary "@$2" "$1" >/dev/null; }
single_url="http://127.0.0.1:$http_port/?query=INSERT%20INTO%20inventory.envelopes%20FORMAT%20JSONEachRow"
head -n 200 "$root/fleet.jsonl" >"$root/fleet-first.jsonl"
for f in fleet-first fleet; do
  post "$(cluster_url 3)" "$root/$f.jsonl" || fail "$f not taken by the cluster"
  post "$single_url" "$root/$f.jsonl" || fail "$f not taken by the single server"
done
post "$single_url" "$root/agent.jsonl" || fail "the agent's envelopes not taken by the single server"
sync_replicas inventory.envelopes_local inventory.items_local
got=$(for n in 1 3; do chn "$n" --query "SELECT uniqExact(host_uuid) FROM inventory.envelopes_local"; done | tr '\n' ' ')
[[ "$got" =~ ^[1-9][0-9]*\ [1-9][0-9]*\ $ ]] || fail "hosts on shards 1 and 2: $got"

# Every query of queries.sql on both (the MD5 list given the beacon's digest, as an operator would).
python3 - "$ch/queries.sql" "$root/q" "$(md5sum "$root/beacon.bin" | cut -d' ' -f1)" <<'PY'
import re, sys
for block in re.split(r";\s*\n", open(sys.argv[1]).read()):
    lines = block.strip().splitlines()
    m = next((re.match(r"-- (\d+)\.", l) for l in lines if re.match(r"-- \d+\.", l)), None)
    sql = "\n".join(l for l in lines if not l.startswith("--")).strip()
    if m and sql:
        if m.group(1) == "4":
            sql = re.sub(r"md5 IN \([^)]*\)", "md5 IN ('%s')" % sys.argv[3], sql)
        open("%s%s.sql" % (sys.argv[2], m.group(1)), "w").write(sql)
PY
[ -f "$root/q1.sql" ] || fail "no query in queries.sql"
for q in "$root"/q*.sql; do
  name=$(basename "$q" .sql)
  chq --format TSV --query "$(cat "$q")" >"$root/$name.single" 2>&1 || fail "$name on the single server: $(head -c 300 "$root/$name.single")"
  for n in 1 4; do
    chn "$n" --format TSV --query "$(cat "$q")" >"$root/$name.node$n" 2>&1 || fail "$name on node $n: $(head -c 300 "$root/$name.node$n")"
    cmp -s "$root/$name.single" "$root/$name.node$n" ||
      fail "$name: node $n answers differently: $(diff "$root/$name.single" "$root/$name.node$n" | head -n 6)"
  done
  echo "$name: $(wc -l <"$root/$name.single") rows, the same on the cluster"
done
for q in 1 2 4 6; do [ -s "$root/q$q.single" ] || fail "query $q answers nothing: the comparison shows nothing"; done
echo "whole test: $((SECONDS - began)) s"
finish
