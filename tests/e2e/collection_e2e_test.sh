#!/usr/bin/env bash
# The main road end to end: at start-up every collectable type reaches the outbox once, stamped, with
# consecutive sequence numbers (the process and port inventories twice: simple, then full); the full process
# inventory carries the MD5 digests md5sum computes; with the switch off nothing is sent while numbers are
# still taken, and switching it on lets the next run through.
. "$(dirname "$0")/lib.sh"
install_root
command -v python3 >/dev/null || { echo "python3 is needed to read the envelopes"; exit 1; }
outbox="$root/outbox.jsonl"  # snap_outbox before each look
seq_file="$root/var/data/seq_temp.log"
stop_args=()
[ "$windows" -eq 1 ] && stop_args=(--stop-after 6)

# The sample host's documents, with a process inventory of real files (and one that does not exist).
assets="$root/assets"
cp -r "$root/share/host_state/fixtures" "$assets"
path_of() { if [ "$windows" -eq 1 ]; then winepath -w "$1"; else echo "$1"; fi; }
exe1="$root/bin/host-state-agent"; [ "$windows" -eq 1 ] && exe1="$exe1.exe"
exe2="$root/bin/libwyrbase.$lib"
exe3="$root/bin/nox_host_state.3.$lib"
python3 - "$assets/HOST_PROCESS.json" "$(path_of "$exe1")" "$(path_of "$exe2")" "$(path_of "$exe3")" <<'PY'
import json, sys
out, *paths = sys.argv[1:]
procs = [{"pid": 100 + i, "ppid": 1, "name": p.replace("\\", "/").rsplit("/", 1)[-1], "user": "svc",
          "cmdline": p, "start_time": "2026-01-01T00:00:00Z", "process_path": p, "process_md5": ""}
         for i, p in enumerate(paths + paths + ["/no/such/file"])]
json.dump({"count": len(procs), "list": procs}, open(out, "w"))
PY

# check_envelopes FIRST_SEQ: the outbox holds the start-up collection's 13 envelopes numbered from FIRST_SEQ.
check_envelopes() {
  snap_outbox "$outbox"
  python3 - "$outbox" "$1" "$exe1" "$exe2" "$exe3" <<'PY' || fail "envelopes: see above"
import hashlib, json, sys
outbox, first, *files = sys.argv[1:]
first = int(first)
lines = open(outbox, encoding="utf-8").read().splitlines()
expected = ["HOST_INFO", "HOST_STATUS", "HOST_PROCESS", "HOST_USER", "HOST_PORT_LISTENING", "HOST_PROCESS",
            "HOST_SOFTWARE", "HOST_DATABASE", "HOST_WEB_SERVICE", "HOST_WEB_SITE", "HOST_WEB_FRAME",
            "HOST_WEB_APP", "HOST_PORT_LISTENING"]
problems = []
envs = [json.loads(l) for l in lines]
if [e["message"] and json.loads(e["message"])["event_id"] for e in envs] != expected:
    problems.append("event order %s" % [json.loads(e["message"])["event_id"] for e in envs])
if [e["seq_id"] for e in envs] != [str(first + i) for i in range(len(expected))]:
    problems.append("seq_ids %s" % [e["seq_id"] for e in envs])
for e in envs:
    if list(e) != ["send_time", "send_timestamp", "host_uuid", "host_ip", "ip_list", "seq_id", "app_name", "message"]:
        problems.append("members %s" % list(e))
    doc = json.loads(e["message"])
    if list(doc)[-4:] != ["record_time", "record_timestamp", "event_id", "event_name"]:
        problems.append("stamps %s" % list(doc)[-4:])
    if e["app_name"] != "brim-windows" or e["host_ip"] != "10.20.30.40" or doc["record_timestamp"] % 1000:
        problems.append("header %s %s" % (e["app_name"], e["host_ip"]))
md5 = [hashlib.md5(open(f, "rb").read()).hexdigest() for f in files]
simple, full = [json.loads(e["message"]) for e in envs if json.loads(e["message"])["event_id"] == "HOST_PROCESS"]
if any("process_md5" in p or set(p) != {"pid", "ppid", "name", "process_path"} for p in simple["list"]):
    problems.append("simple process inventory: %s" % simple["list"][0])
got = [p["process_md5"] for p in full["list"]]
if got != md5 + md5 + [""]:
    problems.append("process_md5 %s, md5sum %s" % (got, md5))
for p in problems:
    print("FAIL:", p)
sys.exit(1 if problems else 0)
PY
}

rm -f "$seq_file"
clear_outbox
if start_agent --assets "$assets" "${stop_args[@]}"; then
  stop_agent
  check_envelopes 1
  [ "$(cat "$seq_file")" = 14 ] || fail "after 13 envelopes the sequence file holds '$(cat "$seq_file")', not 14"
fi

# The switch off: nothing reaches the outbox, yet every envelope took its number.
mkdir -p "$root/etc"
printf 'upload=off\n' >"$root/etc/module_switch.conf"
clear_outbox
if start_agent --assets "$assets" "${stop_args[@]}"; then
  stop_agent
  snap_outbox "$outbox"
  [ ! -s "$outbox" ] || fail "the switch is off, yet $(wc -l <"$outbox") envelopes were sent"
  expect_line "$agent_log" "module_switch is closed, won't to upload."
  [ "$(cat "$seq_file")" = 27 ] || fail "with the switch off the numbers were not taken: '$(cat "$seq_file")'"
fi

# Switched back on: the next run goes through, numbered on from where the last stop left off.
printf 'upload=on\n' >"$root/etc/module_switch.conf"
if start_agent --assets "$assets" "${stop_args[@]}"; then
  stop_agent
  check_envelopes 27
fi
finish
