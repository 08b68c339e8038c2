#!/usr/bin/env bash
# The Windows agent inventories the machine it runs on (under Wine here) without --assets: its own process
# with its path and the MD5 that md5sum computes, the accounts, a port this test listens on, a program this
# test registers in the uninstall keys, the host's identity and addresses, all in the outbox.
. "$(dirname "$0")/lib.sh"
install_root
[ "$windows" -eq 1 ] || skip "not a Windows build: nothing to check"
command -v python3 >/dev/null || { echo "python3 is needed to read the envelopes"; exit 1; }
outbox="$root/outbox.jsonl"  # snap_outbox before each look

# A port this test listens on: Wine's socket tables are the host's, so a listener of this script shows.
python3 - "$root/port" <<'PY' &
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(1)
open(sys.argv[1] + ".tmp", "w").write(str(s.getsockname()[1]))
import os; os.rename(sys.argv[1] + ".tmp", sys.argv[1])
time.sleep(120)
PY
listener=$!
trap 'kill "$listener" 2>/dev/null; rm -rf "$root"' EXIT
wait_for 5 test -s "$root/port" || fail "the test's listener did not start"
port=$(cat "$root/port")

# A program of this user in the uninstall keys, removed again at the end.
entry="NoxE2E$$"
key="HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$entry"
printf 'REGEDIT4\r\n\r\n[%s]\r\n"DisplayName"="Nox E2E Tool"\r\n"DisplayVersion"="3.1.4"\r\n"Publisher"="Nox"\r\n' \
  "$key" >"$root/entry.reg"
wine reg import "$(winepath -w "$root/entry.reg")" >/dev/null 2>&1 || fail "the uninstall entry cannot be written"

# Whether the host has a global IPv4 address, which the header must then carry (-1: cannot be told here).
have_v4=-1
command -v ip >/dev/null && have_v4=$(ip -o -4 addr show scope global 2>/dev/null | wc -l)

if start_agent --stop-after 8; then
  stop_agent
  snap_outbox "$outbox"
  exe="$root/bin/host-state-agent.exe"
  python3 - "$outbox" "$(winepath -w "$exe")" "$(md5sum "$exe" | cut -d' ' -f1)" "$port" "$have_v4" <<'PY' ||
import json, sys
outbox, exe, md5, port, have_v4 = sys.argv[1:]
envs = [json.loads(l) for l in open(outbox, encoding="utf-8").read().splitlines()]
docs = {}
for e in envs:
    m = json.loads(e["message"])
    docs.setdefault(m["event_id"], []).append((e, m))
problems = []
for t in ["HOST_INFO", "HOST_STATUS", "HOST_PROCESS", "HOST_USER", "HOST_PORT_LISTENING", "HOST_SOFTWARE"]:
    if t not in docs:
        problems.append("no %s envelope (got %s)" % (t, sorted(docs)))
if "HOST_INFO" in docs:
    info = docs["HOST_INFO"][0][1]
    if info.get("os_id") != "windows" or not info.get("host_name") or not info.get("os_version"):
        problems.append("HOST_INFO %s" % info)
full = [m for _, m in docs.get("HOST_PROCESS", []) if m["list"] and "process_md5" in m["list"][0]]
mine = [p for m in full for p in m["list"] if p["process_path"] == exe]
if not mine:
    problems.append("the agent's own process %s is not in the full process inventory" % exe)
elif mine[0]["process_md5"] != md5 or mine[0]["name"] != "host-state-agent.exe" or not mine[0]["user"]:
    problems.append("own process %s, md5sum %s" % (mine[0], md5))
users = [u for _, m in docs.get("HOST_USER", []) for u in m["list"]]
if not users or not all(u["name"] and u["sid"].startswith("S-1-") for u in users):
    problems.append("HOST_USER %s" % users)
ports = [p for _, m in docs.get("HOST_PORT_LISTENING", []) for p in m["list"]]
if not any(p["protocol"] == "tcp" and p["local_port"] == int(port) and p["local_ip"] == "127.0.0.1" for p in ports):
    problems.append("port %s not listed: %s" % (port, ports))
software = [s for _, m in docs.get("HOST_SOFTWARE", []) for s in m["list"]]
ours = [s for s in software if s["name"] == "Nox E2E Tool"]
if not ours or ours[0]["version"] != "3.1.4" or ours[0]["publisher"] != "Nox" or not ours[0]["user_sid"]:
    problems.append("the registered program: %s" % ours)
ips = {(e["host_ip"], e["ip_list"]) for e in envs}
if len(ips) != 1:
    problems.append("header addresses change: %s" % ips)
host_ip, ip_list = next(iter(ips))
if int(have_v4) > 0 or host_ip != "0.0.0.0":
    if host_ip == "0.0.0.0" or ip_list.split(",")[0] != host_ip or "127.0.0.1" in ip_list.split(","):
        problems.append("header host_ip %s ip_list %s" % (host_ip, ip_list))
for p in problems:
    print("FAIL:", p)
sys.exit(1 if problems else 0)
PY
    fail "live inventory: see above"
  expect_line "$agent_log" "get host_ip["
fi
wine reg delete "$key" /f >/dev/null 2>&1
finish
