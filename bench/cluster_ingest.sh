#!/usr/bin/env bash
# Ingest into the cluster beside one server, in the same run: envelopes made of the sample host's fixture
# documents for HOSTS hosts (each type once a host, its own host_uuid and sequence numbers) posted as the
# agents post them (NDJSON batches of BATCH envelopes, POSTERS at a time) into
#   - one private server (schema.sql, inventory.envelopes),
#   - the cluster of tests/store/cluster_lib.sh (2 shards x 2 replicas, one ZooKeeper, all on this machine)
#     through node 1's insert table with insert_distributed_sync=1,
#   - the same with insert_quorum=2 (a 2xx once both replicas of the shard have the batch).
# Each from empty tables; a run ends when every batch is answered 2xx, and the stored envelopes are counted.
#
#   bench/cluster_ingest.sh BUILD_DIR [HOSTS] [BATCH] [POSTERS]      (defaults 400 500 1; 13 envelopes a host)
# Exit 77 where ZooKeeper or ClickHouse is not installed.
build_arg=${1:?usage: $0 BUILD_DIR [HOSTS] [BATCH] [POSTERS]}
hosts=${2:-400} batch=${3:-500} posters=${4:-1}
set -- "$build_arg"
. "$(dirname "$0")/../tests/store/cluster_lib.sh"
start_cluster
start_store
python3 - "$store_src/fixtures" "$hosts" "$root/load" "$batch" <<'PY'
import json, os, sys, time
fixtures, hosts, out, batch = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
docs = [json.dumps(json.load(open(os.path.join(fixtures, n), encoding="utf-8")), ensure_ascii=False)
        for n in sorted(os.listdir(fixtures)) if n.endswith(".json")]
lines = []
for h in range(hosts):
    for i, doc in enumerate(docs):
        t = 1798070400 + h * 60 + i
        lines.append(json.dumps({"send_time": time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(t)), "send_timestamp": t * 1000, "host_uuid": str(3000000000 + h),
                                 "host_ip": "10.%d.%d.%d" % (h >> 16 & 255, h >> 8 & 255, h & 255), "ip_list": "",
                                 "seq_id": str(i + 1), "app_name": "brim-windows", "message": doc}, ensure_ascii=False))
os.makedirs(out, exist_ok=True)
for b in range(0, len(lines), batch):
    with open(os.path.join(out, "batch-%06d.jsonl" % b), "w", encoding="utf-8") as f:
        f.write("\n".join(lines[b:b + batch]) + "\n")
print("%d envelopes, %.1f MB, %d batches" % (len(lines), sum(len(l) + 1 for l in lines) / 1e6, -(-len(lines) // batch)))
PY
total=$((hosts * $(ls "$store_src"/fixtures/*.json | wc -l)))
bytes=$(cat "$root"/load/*.jsonl | wc -c)

# run NAME URL CLIENT...: posts every batch to URL (POSTERS at a time) and prints the figures: the stored
# envelopes counted at once and, on the cluster, again once every replica has fetched every part (a read
# right after a 2xx may be served by the replica that does not have the batch yet), and the codes of the
# answers that were not 2xx.
run() {
  local name=$1 url=$2
  shift 2
  local t0 t1 failed stored synced n
  rm -f "$root"/load/*.answer
  t0=${EPOCHREALTIME/[.,]/}
  failed=$(ls "$root"/load/*.jsonl | xargs -P "$posters" -I{} sh -c \
    'c=$(curl -s -o "$1.answer" -w "%{http_code}" --noproxy "*" --data-binary @"$1" "$2"); echo "$c"' _ {} "$url" |
    grep -vc '^200$')
  t1=${EPOCHREALTIME/[.,]/}
  local count="SELECT count() FROM (SELECT DISTINCT host_uuid, seq_id, send_time FROM inventory.envelopes)"
  stored=$("$@" --query "$count")
  synced=$stored
  if [ "$1" = chn ]; then
    for n in 1 2 3 4; do chn "$n" --query "SYSTEM SYNC REPLICA inventory.envelopes_local"; done
    synced=$("$@" --query "$count")
  fi
  python3 -c 'import sys
n, b, us, name, failed, stored, synced = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), *sys.argv[4:]
print("%-34s %6d envelopes in %6.2f s: %7.0f envelopes/s, %5.1f MB/s; %s batches not 2xx; stored %s at once, %s synced"
      % (name, n, us / 1e6, n / (us / 1e6), b / 1e6 / (us / 1e6), failed, stored, synced))' \
    "$total" "$bytes" $((t1 - t0)) "$name" "$failed" "$stored" "$synced"
  [ "$failed" -eq 0 ] || echo "    answers not 2xx: $(cat "$root"/load/*.answer | grep -o '^Code: [0-9]*' | sort | uniq -c | tr -s ' \n' ' ')"
}
run "one server" "http://127.0.0.1:$http_port/?query=INSERT%20INTO%20inventory.envelopes%20FORMAT%20JSONEachRow" chq
run "cluster, insert_distributed_sync=1" "$(cluster_url 1)" chn 1
# The replicated tables are emptied on every replica by dropping their partitions on one replica of a shard.
for n in 1 3; do
  for p in $(chn "$n" --query "SELECT DISTINCT partition FROM system.parts WHERE database = 'inventory' AND table = 'envelopes_local' AND active"); do
    chn "$n" --query "ALTER TABLE inventory.envelopes_local DROP PARTITION $p"
  done
  for p in $(chn "$n" --query "SELECT DISTINCT partition FROM system.parts WHERE database = 'inventory' AND table = 'items_local' AND active"); do
    chn "$n" --query "ALTER TABLE inventory.items_local DROP PARTITION $p"
  done
done
run "cluster, and insert_quorum=2" "$(cluster_url 1)&insert_quorum=2" chn 1
