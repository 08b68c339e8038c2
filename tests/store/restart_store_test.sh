#!/usr/bin/env bash
# Snapshots across restarts of the agent, in the real store. An agent's start sends its process list and
# its listening ports twice (a simple round, then the full collection), so "the last two snapshots" of a
# type would both come from the newest start; the views compare full snapshots only.
#   The sample host (--assets): the agent runs on snapshot A and stops; the folder changes to snapshot B (a
#   port opened and one closed, a package removed, one upgraded and one installed, a user added and one
#   removed); the agent starts again: query 6 names exactly those changes, query 5 the added user. One
#   more restart without a change: query 6 names none.
#   This host (live): a restart with a listener opened on 127.0.0.1 meanwhile shows it opened, the next
#   one (the listener gone) closed; neither shows a change of users or packages. Other programs on this
#   machine open and close ports of their own meanwhile, so only the listener of the test is looked at.
. "$(dirname "$0")/store_lib.sh"
here=$(cd "$(dirname "$0")" && pwd)
install_root
start_store
write_upload_conf
printf 'beacon of the store test\n' >"$root/beacon.bin"
python3 "$here/make_snapshots.py" "$store_src/fixtures" "$root/assets-a" "$root/assets-b" "$root/beacon.bin" ||
  { echo "FAIL: fixture folders not made"; exit 1; }

# Every query of queries.sql as $root/qN.sql.
python3 - "$ch/queries.sql" "$root/q" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
for block in re.split(r";\s*\n", text):
    lines = block.strip().splitlines()
    m = next((re.match(r"-- (\d+)\.", l) for l in lines if re.match(r"-- \d+\.", l)), None)
    sql = "\n".join(l for l in lines if not l.startswith("--")).strip()
    if m and sql:
        open("%s%s.sql" % (sys.argv[2], m.group(1)), "w").write(sql)
PY
[ -f "$root/q6.sql" ] && [ -f "$root/q5.sql" ] || { echo "FAIL: queries 5 and 6 not found in queries.sql"; exit 1; }

# run_once HOST [AGENT ARGS...]: the agent runs as HOST until its start-up collection is stored, and stops.
started_up() {
  grep -qF "init coll success." "$agent_log" 2>/dev/null && [ "$(delivery_field state)" = idle ] &&
    [ "$(delivery_field queued_envelopes)" = 0 ]
}
run_once() {
  echo "$1" >"$root/etc/host_id"
  shift
  start_agent "$@" || { finish; exit 1; }
  wait_for 90 started_up || fail "the start-up collection was not delivered: $(cat "$root/var/outbox/delivery.json")"
  stop_agent
  agent_pid=
}

# changes HOST: query 6's rows of HOST, one "change|what|before|after" a line, sorted.
changes() {
  chq --format TSV --query "SELECT change, what, before, after FROM ($(cat "$root/q6.sql")) WHERE host_uuid = '$1'" |
    tr '\t' '|' | LC_ALL=C sort
}
expect_changes() {
  local what=$1 host=$2 want=$3 got
  got=$(changes "$host")
  [ "$got" = "$want" ] || fail "$what: query 6 lists
$got
expected
$want"
}

sample=4000000001
cp -a "$root/assets-a" "$root/assets"
run_once "$sample" --assets "$root/assets"
for f in "$root/assets-b"/*.json; do cp "$f" "$root/assets/$(basename "$f")"; done
run_once "$sample" --assets "$root/assets"
expect_changes "the sample host, changed while the agent was stopped" "$sample" "$(LC_ALL=C sort <<'TXT'
port closed|udp 0.0.0.0 123|svchost.exe|
port opened|tcp 0.0.0.0 22||sshd.exe
software installed|openssl||3.0.13-1~deb12u1
software removed|Wireshark 4.2.2 x64|4.2.2|
software upgraded|Git|2.43.0|2.44.0
user added|intruder||
user removed|svc_backup||
TXT
)"
got=$(chq --format TSV --query "SELECT name, present_now FROM ($(cat "$root/q5.sql")) WHERE host_uuid = '$sample'")
[ "$got" = "$(printf 'intruder\t1')" ] || fail "query 5 after the restart: [$got]"
# Each start sent its ports twice and its process list twice, the first of each marked as the start's own.
got=$(chq --format TSV --query "SELECT event_id, collection_level, count() FROM inventory.envelopes FINAL
  WHERE host_uuid = '$sample' AND event_id IN ('HOST_PROCESS', 'HOST_PORT_LISTENING') GROUP BY event_id, collection_level ORDER BY event_id, collection_level")
[ "$got" = "$(printf 'HOST_PORT_LISTENING\tfull\t4\nHOST_PROCESS\tfull\t2\nHOST_PROCESS\tsimple\t2')" ] ||
  fail "the sample host's process and port envelopes by level: [$got]"
got=$(chq --query "SELECT count() FROM inventory.start_up_ports WHERE host_uuid = '$sample'")
[ "$got" = 2 ] || fail "$got ports of a start's simple round, expected one a start (2)"
run_once "$sample" --assets "$root/assets"
expect_changes "the sample host, a restart without a change" "$sample" ""

# This host. A listener on 127.0.0.1 held by a child of the test (killed on every exit).
live=4000000002
run_once "$live"
python3 -c 'import signal, socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
print(s.getsockname()[1], flush=True)
signal.pause()' >"$root/listener.port" &
child_pid=$!
wait_for 10 test -s "$root/listener.port" || fail "the listener did not start"
port=$(cat "$root/listener.port")
run_once "$live"
kill -KILL "$child_pid"
wait "$child_pid" 2>/dev/null
child_pid=
got=$(changes "$live")
grep -qxF "port opened|tcp 127.0.0.1 $port||python3" <<<"$got" ||
  fail "this host: the listener on port $port is not listed as opened: [$got]"
if grep -qE '^(user|software) ' <<<"$got"; then fail "this host: users or packages changed: [$got]"; fi
run_once "$live"
got=$(changes "$live")
grep -qxF "port closed|tcp 127.0.0.1 $port|python3|" <<<"$got" ||
  fail "this host: the listener on port $port is not listed as closed: [$got]"
if grep -qE " $port\|.*opened|^(user|software) " <<<"$got"; then fail "this host, the listener gone: [$got]"; fi
finish
