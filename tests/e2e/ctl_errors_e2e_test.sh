#!/usr/bin/env bash
# The control tool's refusals and failures as a user meets them: wrong arguments (exit 2 with the usage), no
# agent running (exit 3), and, against a stand-in endpoint on Linux, the request on the wire, a refusal (4),
# an endpoint error answer (5), a silent endpoint (6) and a malformed answer (1).
. "$(dirname "$0")/lib.sh"
install_root

# run_ctl ARGS...: runs the tool; its exit status in rc, its output in out.txt and err.txt (line ends a
# Windows program writes undone).
run_ctl() {
  "${ctl[@]}" "$@" >"$root/out.raw" 2>"$root/err.raw"
  rc=$?
  tr -d '\r' <"$root/out.raw" >"$root/out.txt"
  tr -d '\r' <"$root/err.raw" >"$root/err.txt"
  check_sanitizers "$root/err.txt" "'$*'"
}

# expect_exit CODE TEXT ARGS...: the tool exits CODE and says TEXT on standard error.
expect_exit() {
  local code=$1 text=$2
  shift 2
  run_ctl "$@"
  [ "$rc" -eq "$code" ] || fail "'$*' exited $rc, not $code: $(cat "$root/err.txt")"
  grep -qF -- "$text" "$root/err.txt" || fail "'$*' did not say '$text': $(cat "$root/err.txt")"
}

# --help answers on standard output and names every command code.
run_ctl --help
[ "$rc" -eq 0 ] || fail "--help exited $rc"
for name in IPC_CMD_COLL_ALL HOST_INFO HOST_STATUS HOST_PROCESS HOST_USER HOST_PORT_LISTENING HOST_CRON \
  HOST_SOFTWARE HOST_DATABASE HOST_WEB_SERVICE HOST_WEB_SITE HOST_WEB_FRAME HOST_WEB_APP IPC_CMD_PRINT_HEADER \
  IPC_CMD_PRINT_USER_HASH IPC_CMD_PRINT_USERGRP_HASH IPC_CMD_REALTIME_COLL IPC_CMD_DUMP_PROC_TYPE \
  IPC_CMD_DUMP_WEB_SITE_LIST IPC_CMD_RESET_TIMER; do
  grep -qE "^ +[0-9]+ +$name( |$)" "$root/out.txt" || fail "--help does not list $name with its code"
done
for code_name in "2001 IPC_CMD_REALTIME_COLL" "3003 IPC_CMD_RESET_TIMER" "12 HOST_WEB_APP" "17 IPC_CMD_PRINT_HEADER"; do
  grep -qE "^ +${code_name% *} +${code_name#* }" "$root/out.txt" || fail "--help: no line '$code_name'"
done

# --version: the name and the version, on standard output.
run_ctl --version
[ "$rc" -eq 0 ] || fail "--version exited $rc"
grep -qxE 'host-state-ctl [0-9]+\.[0-9]+\.[0-9]+' "$root/out.txt" || fail "--version printed '$(cat "$root/out.txt")'"

# Wrong arguments: exit 2, the reason, and the usage.
expect_exit 2 "no request given"
expect_exit 2 "unknown option '--bogus'" --bogus status
expect_exit 2 "unknown request 'stats'" stats
expect_exit 2 "'status' takes no arguments" status now
expect_exit 2 "'run-status' takes no arguments" run-status 1
expect_exit 2 "cmd wants CODE" cmd
expect_exit 2 "cmd wants CODE" cmd 1 two three
expect_exit 2 "--root needs a value" --root
expect_exit 2 "--timeout wants whole seconds" --timeout soon status
expect_exit 2 "--timeout wants whole seconds" --timeout -1 status
expect_exit 2 "is not a folder" --root "$root/no-such-root" status
# Options after the request are options too; a word of the request after "--" is not.
expect_exit 2 "unknown option '--bogus'" status --bogus
expect_exit 2 "--timeout needs a value" cmd 17 --timeout
expect_exit 2 "is not a folder" status --root "$root/no-such-root"
expect_exit 2 "cmd wants CODE and at most one MESSAGE" cmd 2001 -- 5 --wait
for code in x 1.5 0x10 "" 2147483648 -2147483649 99999999999 " 5" 5x; do
  expect_exit 2 "CODE must be a decimal 32-bit number" cmd "$code"
done
grep -qF "usage: host-state-ctl" "$root/err.txt" || fail "wrong arguments without the usage"

# No agent under the root (the tool's own root, found from its folder, and one given): exit 3.
expect_exit 3 "no agent is running under" status
expect_exit 3 "no agent is running under" --root "$root" run-status
expect_exit 3 "no agent is running under" --root "$root" cmd -7 hello
expect_exit 3 "no agent is running under" run-status --root "$root" --timeout 5
expect_exit 3 "no agent is running under" cmd -7 hello --root "$root" --wait 0
# The code limits themselves are numbers the tool sends.
expect_exit 3 "no agent is running under" --root "$root" cmd 2147483647
expect_exit 3 "no agent is running under" --root "$root" cmd -2147483648
# A message the endpoint cannot take is refused before anything is sent. Windows limits a command line to
# 32767 characters, so only the Linux build is handed one this long.
if [ "$windows" -eq 0 ]; then
  expect_exit 2 "the endpoint takes at most 65536" --root "$root" cmd 2001 "$(head -c 65537 /dev/zero | tr '\0' 7)"
  expect_exit 3 "no agent is running under" --root "$root" cmd 2001 "$(head -c 65536 /dev/zero | tr '\0' 7)"
fi

# A file the request reads that is there but may not be read: "permission denied", not "not run yet" (the
# delivery status) and not silence (the log a command's lines come from). As root the tool runs as nobody.
if [ "$windows" -eq 0 ]; then
  pr="$root/private"
  mkdir -p "$pr/var/outbox" "$pr/var/log/agent/host_state"
  echo '{"state":"idle"}' >"$pr/var/outbox/delivery.json"
  echo 'a line' >"$pr/var/log/agent/host_state/host_state.log"
  chmod 600 "$pr/var/outbox/delivery.json" "$pr/var/log/agent/host_state/host_state.log"
  as_other=()
  if [ "$(id -u)" -eq 0 ]; then
    if command -v setpriv >/dev/null; then
      as_other=(setpriv --reuid=65534 --regid=65534 --clear-groups)
      chmod 755 "$root" "$root/bin"
    fi
  else
    chmod 000 "$pr/var/outbox/delivery.json" "$pr/var/log/agent/host_state/host_state.log"
  fi
  if [ "$(id -u)" -ne 0 ] || [ "${#as_other[@]}" -gt 0 ]; then
    saved=("${ctl[@]}")
    ctl=("${as_other[@]}" "${saved[@]}")
    expect_exit 1 "cannot read $pr/var/outbox/delivery.json: permission denied" --root "$pr" delivery
    grep -qF "not run" "$root/err.txt" && fail "an unreadable delivery status is said not to exist"
    expect_exit 3 "no agent is running under" --root "$pr" cmd 17
    expect_line "$root/err.txt" "cannot read $pr/var/log/agent/host_state/host_state.log: permission denied"
    ctl=("${saved[@]}")
    chmod 700 "$root"
  else
    echo "the permission checks need setpriv when run as root"
  fi
  # A status file that is not there is still one the upload plug-in has not written yet.
  rm -f "$pr/var/outbox/delivery.json"
  expect_exit 1 "has not run under this root yet" --root "$pr" delivery
fi

# A status that nobody has kept for a while gets a warning below it, unless delivery was stopped.
sr="$root/stale"
mkdir -p "$sr/var/outbox"
now_ms=$(($(date +%s) * 1000))
old_ms=$((now_ms - 120000))
while IFS='|' read -r label text warned; do
  printf '%s\n' "$text" >"$sr/var/outbox/delivery.json"
  run_ctl --root "$sr" delivery
  [ "$rc" -eq 0 ] || fail "$label: delivery exited $rc: $(cat "$root/err.txt")"
  grep -qF "$text" "$root/out.txt" || fail "$label: the status is not shown as it is: $(cat "$root/out.txt")"
  if [ "$warned" = yes ]; then
    grep -qE '^warning: not updated for 1[12][0-9] s' "$root/out.txt" ||
      fail "$label: no warning of a status not kept: $(cat "$root/out.txt")"
  elif grep -qF 'warning: not updated' "$root/out.txt"; then
    fail "$label: a warning of a status not kept: $(cat "$root/out.txt")"
  fi
done <<EOF
retrying, 2 min old|{"state":	"retrying",	"detail":	"HTTP 503",	"updated_timestamp":	$old_ms}|yes
stopped, 2 min old|{"state":	"stopped",	"detail":	"",	"updated_timestamp":	$old_ms}|no
idle, just written|{"state":	"idle",	"detail":	"",	"updated_timestamp":	$now_ms}|no
EOF

if [ "$windows" -eq 1 ] || ! command -v python3 >/dev/null; then
  echo "the stand-in endpoint checks run on the Linux build with python3 only"
  finish
  exit 0
fi

# A stand-in for the agent's endpoint: one connection on FAKE/var/run/agent.sock; the request it got goes
# to FAKE/request.txt, then it answers as MODE says.
fake="$root/fake"
mkdir -p "$fake/var/run"
sock="$fake/var/run/agent.sock"
start_fake() {
  rm -f "$sock" "$fake/request.txt"
  python3 - "$sock" "$1" "$fake/request.txt" <<'PY' &
import socket, struct, sys
path, mode, record = sys.argv[1:]
srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
srv.bind(path)
srv.listen(1)
srv.settimeout(30)
conn, _ = srv.accept()
conn.settimeout(30)
def read(n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data
head = read(56)
magic, version, _, kind, cmd, flags, msg_len = struct.unpack("<IHHIiII", head[:24])
name = head[24:56].rstrip(b"\0").decode()
msg = read(msg_len)
with open(record, "w") as f:
    f.write("magic=%08x version=%d kind=%d cmd=%d flags=%d msg_len=%d handler=%s msg=%s\n"
            % (magic, version, kind, cmd, flags, msg_len, name, msg.decode("latin-1")))
def answer(status, text):
    conn.sendall(struct.pack("<IHHiiQII", 0x41504957, 1, 0, status, 0, 0, 0, len(text)) + text)
if mode == "refuse":
    answer(-6, b"peer user 1234 may not talk to this agent")
elif mode == "busy":
    answer(-7, b"too many requests")
elif mode == "garbage":
    conn.sendall(b"HTTP/1.0 400 Bad Request\r\n\r\nnothing here\n")
elif mode == "silent":
    read(1)  # until the client gives up and closes
conn.close()
PY
  fake_pid=$!
  wait_for 5 test -S "$sock" || fail "stand-in endpoint did not start"
}
stop_fake() { wait "$fake_pid" 2>/dev/null; }

# The request on the wire: a command without a message carries an empty one (flag set, length 0), one with
# a message carries its bytes as given; status requests carry none.
start_fake refuse
expect_exit 4 "refused the request: peer user 1234 may not talk" --root "$fake" cmd 18
stop_fake
expect_line "$fake/request.txt" "magic=43504957 version=1 kind=4 cmd=18 flags=1 msg_len=0 handler=host_hdl msg="
start_fake refuse
expect_exit 4 "refused" --root "$fake" cmd -3 " 12 x"
stop_fake
expect_line "$fake/request.txt" "kind=4 cmd=-3 flags=1 msg_len=5 handler=host_hdl msg= 12 x"
start_fake refuse
expect_exit 4 "refused" --root "$fake" run-status
stop_fake
expect_line "$fake/request.txt" "kind=2 cmd=0 flags=0 msg_len=0 handler=host_hdl msg="

# Options after the request, and a MESSAGE after "--" that looks like one, reach the wire as given.
start_fake refuse
expect_exit 4 "refused" cmd 2001 --root "$fake" -- --wait
stop_fake
expect_line "$fake/request.txt" "kind=4 cmd=2001 flags=1 msg_len=6 handler=host_hdl msg=--wait"
start_fake refuse
expect_exit 4 "refused" cmd 2001 -1 --root "$fake"
stop_fake
expect_line "$fake/request.txt" "kind=4 cmd=2001 flags=1 msg_len=2 handler=host_hdl msg=-1"

# An error answer: its status and text. A silent endpoint: the timeout. A malformed answer: exit 1.
start_fake busy
expect_exit 5 "status -7 (endpoint busy): too many requests" --root "$fake" status
stop_fake
start_fake silent
expect_exit 6 "no answer within 1 s" status --root "$fake" --timeout 1
stop_fake
start_fake garbage
expect_exit 1 "malformed or cut-off answer" --root "$fake" cmd 0
stop_fake
grep -qF "usage:" "$root/err.txt" && fail "a failed request printed the usage"
finish
