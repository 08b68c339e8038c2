#!/usr/bin/env bash
# The fleet's queries against the reference: a small fleet from bench/fleet_load.py (hosts of both kinds
# taken from a real run of the agent, restarts, changes, repeats, hosts that stopped during a start and
# hosts silent for days) goes into a store made by the previous schema (reference_schema.sql); its
# queries (reference_queries.sql) give the answers. Then the same store upgraded by upgrade.sql, and a
# fresh store of schema.sql holding the same envelopes, must give the same rows in the same order from
# queries.sql. A second upgrade.sql fails and changes nothing. Query 7 (changes of the last hour) is
# checked on a host made for it.
. "$(dirname "$0")/store_lib.sh"
here=$(cd "$(dirname "$0")" && pwd)
die() {
  fail "$@"
  finish
}
install_root
start_store
url="http://127.0.0.1:$http_port/?query=INSERT%20INTO%20inventory.envelopes%20FORMAT%20JSONEachRow&input_format_skip_unknown_fields=1"
chq --query "DROP DATABASE inventory" && chq --multiquery <"$here/reference_schema.sql" || die "the reference schema was not applied"

# No merges while the answers are compared: repeats stay stored twice, as after a lost answer, and every
# query must take each envelope and item once.
chq --query "SYSTEM STOP MERGES" || die "merges were not stopped"
now_s=$(date +%s)
load() {
  python3 "$store_src/bench/fleet_load.py" --url "$url" --agent-root "$root" --no-size --posters 2 "$@" \
    >>"$root/load.txt" 2>&1 || die "fleet_load.py $*: $(tail -n 5 "$root/load.txt")"
}
load --hosts 12 --days 5 --restart-rate 0.6 --change-rate 4 --cut-start --repeat --request-days 1 --end $((now_s - 60))
load --first-host 12 --hosts 4 --days 6 --change-rate 4 --end $((now_s - 5 * 86400))
chq --query "SELECT count(), uniqExact(host_uuid, seq_id, send_time), uniqExact(host_uuid) FROM inventory.envelopes" >"$root/counts"
read -r rows distinct hosts <"$root/counts"
[ "$hosts" = 16 ] && [ "$rows" -gt "$distinct" ] || die "the fleet: $rows envelopes, $distinct distinct, $hosts hosts"

# split FILE PREFIX: each numbered query of FILE as PREFIXN.sql, now() fixed at the test's start.
split() {
  python3 - "$1" "$2" "$now_s" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
for block in re.split(r";\s*\n", text):
    lines = block.strip().splitlines()
    m = next((re.match(r"-- (\d+)\.", l) for l in lines if re.match(r"-- \d+\.", l)), None)
    sql = "\n".join(l for l in lines if not l.startswith("--")).strip()
    if m and sql:
        open("%s%s.sql" % (sys.argv[2], m.group(1)), "w").write(sql.replace("now()", "toDateTime(%s)" % sys.argv[3]))
PY
}
split "$here/reference_queries.sql" "$root/ref_q"
split "$ch/queries.sql" "$root/new_q"
# answers PREFIX OUT: the answers of queries 1 to 6 as OUTN.tsv.
answers() {
  local n
  for n in 1 2 3 4 5 6; do
    chq --format TSV --query "$(cat "$1$n.sql")" >"$2$n.tsv" 2>"$2$n.err" || die "query $n of $1: $(head -c 300 "$2$n.err")"
  done
}
# same WHAT OUT: OUT's answers are the reference's, row for row.
same() {
  local n
  for n in 1 2 3 4 5 6; do
    cmp -s "$root/ref$n.tsv" "$2$n.tsv" ||
      fail "$1: query $n differs from the reference ($(wc -l <"$root/ref$n.tsv") rows, $(wc -l <"$2$n.tsv") rows):
$(diff "$root/ref$n.tsv" "$2$n.tsv" | head -n 10)"
  done
}
answers "$root/ref_q" "$root/ref"
for n in 1 2 3 5 6; do
  [ -s "$root/ref$n.tsv" ] || fail "the reference's query $n answers nothing: the data set shows nothing"
done
# The hosts that stopped during a start: their newest port list is a start's first, and the answers
# must pass over it.
[ "$(chq --query "SELECT count() FROM inventory.start_up_ports WHERE (host_uuid, seq_id) IN (SELECT host_uuid, max(seq_id) FROM inventory.envelopes WHERE event_id = 'HOST_PORT_LISTENING' GROUP BY host_uuid)")" -gt 0 ] ||
  fail "no host's newest port list is a start's first"
chq --format JSONEachRow --query "SELECT send_time, send_timestamp, host_uuid, host_ip, ip_list, seq_id, app_name, message FROM inventory.envelopes" >"$root/envelopes.json"

chq --multiquery <"$ch/upgrade.sql" && chq --multiquery <"$ch/schema.sql" || die "upgrade.sql and schema.sql on the reference store"
answers "$root/new_q" "$root/upgraded"
same "the upgraded store" "$root/upgraded"
[ "$(chq --query "SELECT uniqExact(host_uuid, event_id, seq_id, send_time, item_index) FROM inventory.items")" = \
  "$(chq --query "SELECT sum(item_count) FROM (SELECT item_count FROM inventory.envelopes LIMIT 1 BY host_uuid, seq_id, send_time)")" ] ||
  fail "the upgraded store's items are not those of its envelopes"
chq --multiquery <"$ch/upgrade.sql" 2>/dev/null && fail "a second upgrade.sql ran"
answers "$root/new_q" "$root/again"
same "the store after a second upgrade.sql" "$root/again"

chq --query "DROP DATABASE inventory" && chq --multiquery <"$ch/schema.sql" || die "a fresh schema.sql"
curl -sf --noproxy '*' --data-binary @"$root/envelopes.json" \
  "http://127.0.0.1:$http_port/?query=INSERT%20INTO%20inventory.envelopes%20FORMAT%20JSONEachRow" >/dev/null ||
  fail "the envelopes did not go into the fresh store"
answers "$root/new_q" "$root/fresh"
same "a fresh store" "$root/fresh"

# Query 7 on a host made for it (times in seconds before now): users, software and ports an hour and more
# ago, then within the hour a port opened (80), a start's ports (80 and 443: its first list, passed over)
# with a full list (80) after, then 443 opened and 22 closed; a package upgraded and one installed; an
# account added.
chq --query "DROP DATABASE inventory" && chq --multiquery <"$ch/schema.sql" || die "a fresh schema.sql"
python3 - "$now_s" >"$root/q7.json" <<'PY'
import json, sys, time
now = int(sys.argv[1])
seq = [0]
def env(ago, event_id, items, level=None):
    seq[0] += 1
    t = now - ago
    doc = {"count": len(items), "list": items, "event_id": event_id}
    if level:
        doc["collection_level"] = level
    print(json.dumps({"send_time": time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(t)), "send_timestamp": t * 1000,
                      "host_uuid": "q7", "host_ip": "192.0.2.7", "ip_list": "192.0.2.7", "seq_id": str(seq[0]),
                      "app_name": "brim-windows", "message": json.dumps(doc, separators=(",", ":"))}))
port = lambda n: {"protocol": "tcp", "local_ip": "0.0.0.0", "local_port": n, "pid": n, "process_name": "d%d" % n}
proc = [{"pid": 1, "name": "init", "cmdline": "/sbin/init"}]
env(18000, "HOST_PROCESS", proc)
env(18000 - 1, "HOST_USER", [{"name": "root"}])
env(18000 - 2, "HOST_SOFTWARE", [{"name": "a", "version": "1.0", "architecture": "amd64"}, {"name": "b", "version": "2.0", "architecture": "amd64"}])
env(7200, "HOST_PORT_LISTENING", [port(22)])
env(2400, "HOST_PORT_LISTENING", [port(22), port(80)])
env(1800, "HOST_SOFTWARE", [{"name": "a", "version": "1.1", "architecture": "amd64"}, {"name": "b", "version": "2.0", "architecture": "amd64"},
                            {"name": "c", "version": "1", "architecture": "amd64"}])
env(1800 - 1, "HOST_USER", [{"name": "root"}, {"name": "eve"}])
env(1200, "HOST_PROCESS", [{"pid": 1, "name": "init"}], "simple")
env(1200 - 1, "HOST_PORT_LISTENING", [port(22), port(80), port(443)])
env(1200 - 2, "HOST_PROCESS", proc)
env(1200 - 3, "HOST_PORT_LISTENING", [port(22), port(80)])
env(600, "HOST_PORT_LISTENING", [port(80), port(443)])
PY
curl -sf --noproxy '*' --data-binary @"$root/q7.json" "$url" >/dev/null || die "the host of query 7 was not stored"
sed -n '/^-- 7\./,/;$/p' "$ch/queries.sql" | grep -v '^--' | sed 's/;$//' >"$root/q7.sql"
[ -s "$root/q7.sql" ] || die "queries.sql has no query 7"
got=$(chq --format TSV --query "SELECT host_uuid, change, what, before, after, toUInt32(first_seen) FROM ($(cat "$root/q7.sql"))" 2>&1) ||
  fail "query 7: $got"
want=$(printf '%s\n' \
  "q7	port closed	tcp 0.0.0.0 22			$((now_s - 600))" \
  "q7	port opened	tcp 0.0.0.0 443			$((now_s - 600))" \
  "q7	port opened	tcp 0.0.0.0 80			$((now_s - 2400))" \
  "q7	software installed	c (amd64)		1	$((now_s - 1800))" \
  "q7	software upgraded	a (amd64)	1.0	1.1	$((now_s - 1800))" \
  "q7	user added	eve			$((now_s - 1799))")
[ "$got" = "$want" ] || fail "query 7 lists
$got
expected
$want"
finish
