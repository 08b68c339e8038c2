#!/usr/bin/env bash
# The inventory in the real store: the agent serves a sample host from a fixture folder (snapshot A),
# delivers its first collection into a private ClickHouse with deploy/clickhouse/schema.sql, then the folder
# changes (snapshot B: a port opened and one closed, a package removed, one upgraded and one installed, a
# user added and one removed) and one collection of every type is asked for over IPC. Then:
# inventory.items holds every item of every list document, each equal (as JSON) to the document's own, with
# its typed columns; every query of deploy/clickhouse/queries.sql runs; and their answers name exactly the
# changes between A and B, the added user, the port, the software and the process of the given MD5.
. "$(dirname "$0")/store_lib.sh"
here=$(cd "$(dirname "$0")" && pwd)
install_root
start_store
write_upload_conf
host=4000000001
echo "$host" >"$root/etc/host_id"
printf 'beacon of the store test\n' >"$root/beacon.bin"
beacon_md5=$(md5sum "$root/beacon.bin" | cut -d' ' -f1)
python3 "$here/make_snapshots.py" "$store_src/fixtures" "$root/assets-a" "$root/assets-b" "$root/beacon.bin" ||
  { echo "FAIL: fixture folders not made"; exit 1; }
cp -a "$root/assets-a" "$root/assets"

# idle_with DELIVERED: the sender is idle with nothing queued and has delivered at least DELIVERED.
idle_with() {
  [ "$(delivery_field state)" = idle ] && [ "$(delivery_field queued_envelopes)" = 0 ] &&
    [ "$(delivery_field delivered_envelopes)" -ge "$1" ] 2>/dev/null
}
start_agent --assets "$root/assets" || { finish; exit 1; }
# The start-up collection is 13 envelopes (HOST_PROCESS and HOST_PORT_LISTENING twice): the folder changes
# only once all of them are delivered, or a late type of the first collection would read snapshot B.
wait_for 60 idle_with 13 || fail "the first collection was not delivered: $(cat "$root/var/outbox/delivery.json")"
first=$(delivery_field delivered_envelopes)
for f in "$root/assets-b"/*.json; do
  cp "$f" "$root/assets/.next" && mv "$root/assets/.next" "$root/assets/$(basename "$f")"
done
"$root/bin/host-state-ctl" --root "$root" cmd 0 >"$root/ctl.out" 2>&1 || fail "collect all failed: $(cat "$root/ctl.out")"
# Types 1 to 12 but HOST_CRON: 11 envelopes more.
wait_for 60 idle_with $((first + 11)) || fail "the second collection was not delivered: $(cat "$root/var/outbox/delivery.json")"
stop_agent
agent_pid=
[ "$(delivery_field rejected_envelopes)" = 0 ] || fail "the store rejected envelopes: $(ls "$root/var/outbox/rejected")"

chq --query "OPTIMIZE TABLE inventory.envelopes FINAL" && chq --query "OPTIMIZE TABLE inventory.items FINAL" ||
  fail "OPTIMIZE failed"
chq --query "SELECT host_uuid, seq_id, send_time, event_id, item_count, message FROM inventory.envelopes FORMAT JSONEachRow" >"$root/envelopes.json"
chq --query "SELECT * FROM inventory.items FORMAT JSONEachRow" >"$root/items.json"
python3 - "$root/envelopes.json" "$root/items.json" "$host" "$first" <<'PY' || fail "see above"
import collections, json, sys
envelopes_path, items_path, host, first = sys.argv[1:]
envelopes = [json.loads(l) for l in open(envelopes_path, encoding="utf-8", errors="surrogateescape")]
items = collections.defaultdict(list)
for l in open(items_path, encoding="utf-8", errors="surrogateescape"):
    r = json.loads(l)
    items[(r["host_uuid"], r["event_id"], int(r["seq_id"]), r["send_time"])].append(r)
problems = []
expected_rows = 0
types = collections.Counter()
for e in envelopes:
    doc = json.loads(e["message"])
    types[e["event_id"]] += 1
    if e["host_uuid"] != host:
        problems.append("an envelope of host %s" % e["host_uuid"])
    if doc.get("event_id") != e["event_id"]:
        problems.append("event_id %r, the document says %r" % (e["event_id"], doc.get("event_id")))
    want = doc.get("list") if isinstance(doc.get("list"), list) else []
    got = sorted(items.pop((e["host_uuid"], e["event_id"], int(e["seq_id"]), e["send_time"]), []),
                 key=lambda r: r["item_index"])
    expected_rows += len(want)
    if int(e["item_count"]) != len(want):
        problems.append("%s %s: item_count %s, the list has %d" % (e["event_id"], e["seq_id"], e["item_count"], len(want)))
    if [r["item_index"] for r in got] != list(range(1, len(want) + 1)):
        problems.append("%s %s: %d items stored for a list of %d" % (e["event_id"], e["seq_id"], len(got), len(want)))
        continue
    for w, r in zip(want, got):
        try:
            stored = json.loads(r["item"])
        except ValueError:
            stored = None
        if stored != w:
            problems.append("%s %s item %d is not the document's: %r" % (e["event_id"], e["seq_id"], r["item_index"], r["item"][:80]))
            break
        typed = {"name": w.get("name", ""), "version": w.get("version", ""), "pid": w.get("pid", 0),
                 "port": w.get("local_port", w.get("port", 0)), "protocol": w.get("protocol", ""),
                 "process_name": w.get("process_name", ""), "path": w.get("process_path", ""),
                 "md5": w.get("process_md5", "").lower()}
        wrong = {k: (r[k], v) for k, v in typed.items() if str(r[k]) != str(v)}
        if wrong:
            problems.append("%s %s item %d: typed columns (stored, document) %s" % (e["event_id"], e["seq_id"], r["item_index"], wrong))
            break
if items:
    problems.append("items of no envelope: %s" % list(items)[:3])
for t, n in {"HOST_PORT_LISTENING": 3, "HOST_SOFTWARE": 2, "HOST_USER": 2, "HOST_PROCESS": 3, "HOST_WEB_SITE": 2}.items():
    if types[t] != n:
        problems.append("%d envelopes of %s, expected %d" % (types[t], t, n))
print("store: %d envelopes (%d delivered by the first collection), %d items, each equal to its document's"
      % (len(envelopes), int(first), expected_rows))
for p in problems[:10]:
    print("FAIL:", p)
sys.exit(1 if problems else 0)
PY

# Every query of queries.sql, as written (the MD5 list given the beacon's digest, as an operator would).
python3 - "$ch/queries.sql" "$root/q" "$beacon_md5" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
n = 0
for block in re.split(r";\s*\n", text):
    lines = block.strip().splitlines()
    m = next((re.match(r"-- (\d+)\.", l) for l in lines if re.match(r"-- \d+\.", l)), None)
    sql = "\n".join(l for l in lines if not l.startswith("--")).strip()
    if m and sql:
        if m.group(1) == "4":
            sql = re.sub(r"md5 IN \([^)]*\)", "md5 IN ('%s')" % sys.argv[3], sql)
        open("%s%s.sql" % (sys.argv[2], m.group(1)), "w").write(sql)
        n += 1
print("queries.sql: %d queries" % n)
PY
for q in "$root"/q*.sql; do
  chq --format JSONEachRow --query "$(cat "$q")" >"${q%.sql}.out" 2>"${q%.sql}.err" ||
    fail "query $(basename "$q") does not run: $(head -c 300 "${q%.sql}.err")"
done
[ "$(ls "$root"/q*.sql | wc -l)" -eq 7 ] || fail "queries.sql does not hold the seven queries"
python3 - "$root" "$host" "$beacon_md5" <<'PY' || fail "see above"
import json, sys
root, host, md5 = sys.argv[1:]
def rows(n):
    return [json.loads(l) for l in open("%s/q%d.out" % (root, n), encoding="utf-8", errors="surrogateescape")]
problems = []
def expect(n, what, got, want):
    if got != want:
        problems.append("query %d (%s): got %s, expected %s" % (n, what, sorted(got), sorted(want)))
hosts = rows(1)
expect(1, "hosts", {(r["host_uuid"], r["host_name"], r["host_ip"]) for r in hosts}, {(host, "HLV-APP-SRV01", "10.20.30.40")})
expect(2, "remote login ports", {(r["protocol"], r["port"], r["process_name"]) for r in rows(2)},
       {("tcp", 22, "sshd.exe"), ("tcp", 3389, "svchost.exe")})
expect(3, "software", {(r["name"], r["version"]) for r in rows(3)},
       {("openssl", "3.0.13-1~deb12u1"), ("Microsoft SQL Server 2019 (64-bit)", "15.0.4345.5"),
        ("SQL Server 2019 Common Files", "15.0.4345.5"), ("SQL Server 2019 Database Engine Services", "15.0.4345.5")})
expect(4, "MD5", {(r["pid"], r["name"], r["md5"]) for r in rows(4)}, {(7001, "beacon.exe", md5)})
expect(5, "users added", {(r["name"], r["present_now"]) for r in rows(5)}, {("intruder", 1)})
expect(6, "changes", {(r["change"], r["what"], r["before"], r["after"]) for r in rows(6)}, {
    ("port opened", "tcp 0.0.0.0 22", "", "sshd.exe"),
    ("port closed", "udp 0.0.0.0 123", "svchost.exe", ""),
    ("software removed", "Wireshark 4.2.2 x64", "4.2.2", ""),
    ("software upgraded", "Git", "2.43.0", "2.44.0"),
    ("software installed", "openssl", "", "3.0.13-1~deb12u1"),
    ("user added", "intruder", "", ""),
    ("user removed", "svc_backup", "", ""),
})
print("queries: %d hosts, %d changes" % (len(hosts), len(rows(6))))
for p in problems:
    print("FAIL:", p)
sys.exit(1 if problems else 0)
PY

# Bytes that are not UTF-8 inside an item's strings (the agent's collectors replace them, another sender
# may not): the split still takes each item whole.
printf '{"send_time":"2026-12-24T00:00:00.000Z","send_timestamp":1798070400000,"host_uuid":"raw","seq_id":"1","message":"{\\"count\\":3,\\"list\\":[{\\"name\\":\\"a\\",\\"pid\\":1},{\\"name\\":\\"b\xff\xfe}\\",\\"pid\\":2},{\\"name\\":\\"c\\",\\"pid\\":3}],\\"event_id\\":\\"HOST_PROCESS\\"}"}\n' |
  curl -sf --noproxy '*' --data-binary @- "http://127.0.0.1:$http_port/?query=INSERT%20INTO%20inventory.envelopes%20FORMAT%20JSONEachRow" >/dev/null ||
  fail "the envelope with bytes that are not UTF-8 was not stored"
got=$(chq --query "SELECT groupArray(concat(toString(item_index), ':', hex(name), ':', toString(pid))) FROM (SELECT * FROM inventory.items WHERE host_uuid = 'raw' ORDER BY item_index)")
[ "$got" = "['1:61:1','2:62FFFE7D:2','3:63:3']" ] || fail "items of a document with bytes that are not UTF-8: $got"

# Two reports of one second (send_timestamp counts whole seconds): the sequence number tells which came
# first, so an account of the second report is an added one.
now_s=$(date +%s)
stamp=$(date -u -d "@$now_s" +%Y-%m-%dT%H:%M:%S)
for seq in 1 2; do
  users='{\"name\":\"first\"}'
  [ "$seq" = 2 ] && users='{\"name\":\"first\"},{\"name\":\"late\"}'
  printf '{"send_time":"%s.00%sZ","send_timestamp":%s000,"host_uuid":"same-second","seq_id":"%s","message":"{\\"count\\":%s,\\"list\\":[%s],\\"event_id\\":\\"HOST_USER\\"}"}\n' \
    "$stamp" "$seq" "$now_s" "$seq" "$seq" "$users"
done | curl -sf --noproxy '*' --data-binary @- "http://127.0.0.1:$http_port/?query=INSERT%20INTO%20inventory.envelopes%20FORMAT%20JSONEachRow" >/dev/null ||
  fail "the envelopes of one second were not stored"
got=$(chq --format TSV --query "SELECT name, present_now FROM ($(cat "$root/q5.sql")) WHERE host_uuid = 'same-second'")
[ "$got" = "$(printf 'late\t1')" ] || fail "users added by a report of the same second as the first: [$got]"
finish
