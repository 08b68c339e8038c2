#!/usr/bin/env bash
# The Windows installer under Wine's service manager, in a prefix of its own: setup.exe /S installs the
# programs, the data root and the service and starts it; envelopes appear in the data root; net stop leaves
# the sequence file at exactly the highest number sent + 1; net start runs it again; host-state-ctl and
# --check-config without --root take the installed data root in the programs' folder, the folder above
# their own anywhere else; an upgrade over it keeps the data root and the edited settings, checks them with
# the new agent and, when they fail, keeps them, says so in the data root's setup.log and the Event Log,
# starts the service all the same and exits 5; uninstall.exe /S removes the service and the programs and
# keeps the data root; /PURGE removes that too.
# Usage: windows_installer_test.sh BUILD_DIR VERSION
set -u
build=$1
version=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/nox_installer.XXXXXX")
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8
cleanup() {
  wineserver -k </dev/null >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "$(date +%T) FAIL: $*"
  failures=$((failures + 1))
}
w() { wine "$@" </dev/null 2>/dev/null | tr -d '\r'; }

cmake --install "$build" --prefix "$work/stage" --strip >/dev/null || { echo "install of $build failed"; exit 1; }
setup="$work/host-state-agent-$version-setup.exe"
"$here/../../packaging/windows/make-installer.sh" "$work/stage" "$version" "$setup" >"$work/makensis.txt" 2>&1 ||
  { cat "$work/makensis.txt"; exit 1; }

# A new prefix settles before a service is installed (a service made right after is unknown to the manager).
mkdir -p "$WINEPREFIX"
wineboot -i </dev/null >/dev/null 2>&1
wineserver -w
wineserver -p </dev/null >/dev/null 2>&1

drive_c="$WINEPREFIX/drive_c"
programs="$drive_c/Program Files/Host State Agent"
data="$drive_c/ProgramData/Host State Agent"
uninst_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\HostStateAgent'

state() { w sc query HostStateAgent | sed -n 's/.*STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p'; }
# wait_for SECONDS COMMAND...: until COMMAND succeeds, at most SECONDS.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  while [ "$SECONDS" -lt "$deadline" ]; do
    "$@" && return 0
    sleep 0.2
  done
  "$@"
}
outbox_text() { cat "$data/var/outbox"/segment-*.jsonl 2>/dev/null; }
has_envelopes() { [ "$(outbox_text | wc -l)" -gt 0 ]; }
is_running() { [ "$(state)" = RUNNING ]; }
# check_seq: the sequence file holds the highest seq_id in the outbox + 1.
check_seq() {
  local last
  last=$(outbox_text | grep -o '"seq_id":"[0-9]*"' | tr -dc '0-9\n' | sort -n | tail -n 1)
  [ -n "$last" ] || { fail "no seq_id in the outbox"; return; }
  [ "$(cat "$data/var/data/seq_temp.log")" = "$((last + 1))" ] ||
    fail "$1: highest number sent $last, the sequence file holds '$(cat "$data/var/data/seq_temp.log")'"
}
# Wine's net stop now and then returns while the service is still STOP_PENDING (with or without its "was
# stopped successfully" line): the stop is over once the manager shows STOPPED, within the wait hint.
is_stopped() { [ "$(state)" = STOPPED ]; }
stop_service() {
  local t0=$SECONDS
  w net stop HostStateAgent >"$work/net.txt"
  local returned=$((SECONDS - t0))
  wait_for 25 is_stopped || fail "$1: the service is still $(state) after net stop: $(cat "$work/net.txt")"
  echo "  $1: net stop returned after $returned s, STOPPED after $((SECONDS - t0)) s (the stop's wait hint is 20 s)"
}

step() { echo "$(date +%T) $*"; }
step install
wine "$setup" /S </dev/null >/dev/null 2>&1 || fail "setup.exe /S exited $?"
[ -f "$programs/host-state-agent.exe" ] && [ -f "$programs/nox_host_state.3.dll" ] ||
  fail "the programs are not in $programs"
[ -f "$programs/uninstall.exe" ] || fail "no uninstall.exe"
[ -d "$data/etc" ] && [ -f "$data/etc/log.conf" ] || fail "no data root with etc/log.conf in $data"
grep -qx 'level = info' "$data/etc/log.conf" || fail "the installed log.conf does not say level = info"
[ ! -e "$data/bin" ] || fail "the data root has a bin folder"
w reg query "$uninst_key" >"$work/reg.txt"
for v in DisplayName DisplayVersion Publisher UninstallString EstimatedSize; do
  grep -q "$v" "$work/reg.txt" || fail "the Programs and Features entry has no $v"
done
grep -q "DisplayVersion.*$version" "$work/reg.txt" || fail "DisplayVersion is not $version"
w reg query 'HKLM\System\CurrentControlSet\Services\HostStateAgent' /v ImagePath >"$work/image.txt"
grep -qF -- '--service --root "C:\ProgramData\Host State Agent"' "$work/image.txt" ||
  fail "ImagePath: $(cat "$work/image.txt")"
w reg query 'HKLM\System\CurrentControlSet\Services\EventLog\Application\HostStateAgent' >"$work/ev.txt"
grep -q 'EventMessageFile.*host-state-agent.exe' "$work/ev.txt" || fail "no Event Log source: $(cat "$work/ev.txt")"
# The message file the source names holds the message table.
strings -e l "$programs/host-state-agent.exe" | grep -qF "Host State Agent %1 started with the data root %2." ||
  fail "host-state-agent.exe has no Event Log message table"
# Outside the service manager --service refuses with one clear line (Wine's dispatcher gives up only after
# 10 s: it runs beside the rest and is looked at in the end).
wine "$programs/host-state-agent.exe" --service --root 'C:\ProgramData\Host State Agent' </dev/null \
  >/dev/null 2>"$work/alone.txt" &
alone=$!

step "run, stop, start"
wait_for 30 is_running || fail "the installed service is $(state), not RUNNING"
wait_for 60 has_envelopes || fail "no envelope in $data/var/outbox"
grep -qF "started the plug-in (root C:\\ProgramData\\Host State Agent)" \
  "$data/var/log/agent/host_state/host_state.log" || fail "the agent's log does not name the data root"

step "the installed data root without --root"
wine "$programs/host-state-ctl.exe" status </dev/null >"$work/ctl.txt" 2>&1
rc=$?
[ "$rc" -eq 0 ] && grep -q recv_succ "$work/ctl.txt" ||
  fail "host-state-ctl status without --root in the programs' folder: exit $rc: $(tr -d '\r' <"$work/ctl.txt")"
wine "$programs/host-state-agent.exe" --check-config </dev/null >"$work/check.txt" 2>&1
rc=$?
[ "$rc" -eq 0 ] && grep -qF 'the settings of C:\ProgramData\Host State Agent' "$work/check.txt" ||
  fail "--check-config without --root in the programs' folder: exit $rc: $(tr -d '\r' <"$work/check.txt")"
# The same programs anywhere else take the folder above their own, where no agent runs.
mkdir -p "$drive_c/elsewhere/bin"
cp "$programs"/*.exe "$programs"/*.dll "$drive_c/elsewhere/bin/"
wine 'C:\elsewhere\bin\host-state-ctl.exe' status </dev/null >"$work/ctl.txt" 2>&1
rc=$?
[ "$rc" -eq 3 ] && grep -qF "no agent is running under 'C:\elsewhere'" "$work/ctl.txt" ||
  fail "host-state-ctl status without --root outside the programs' folder: exit $rc: $(tr -d '\r' <"$work/ctl.txt")"
rm -rf "$drive_c/elsewhere"

stop_service "first stop"
check_seq "first stop"
grep -qF "stop: host_hdl answered recv_succ" "$data/var/log/agent/host_state/host_state.log" ||
  fail "the stop did not go through the plug-in's stop request"
before=$(outbox_text | wc -l)
w net start HostStateAgent >"$work/net.txt"
wait_for 30 is_running || fail "net start: $(cat "$work/net.txt")"
wait_for 60 eval '[ "$(outbox_text | wc -l)" -gt "$before" ]' || fail "the restarted agent sent nothing"
stop_service "second stop"
check_seq "second stop"

step upgrade
printf '# edited here\nlevel = debug\n' >"$data/etc/log.conf"
printf '# edited here\nbatch_max_envelopes = 100\n' >"$data/etc/upload.conf"
cp "$data/etc/upload.conf" "$work/upload.good"
cp "$data/var/data/seq_temp.log" "$work/seq.before"
outbox_text >"$work/outbox.before"
wine "$setup" /S </dev/null >/dev/null 2>&1 || fail "the upgrade with good settings exited $?"
grep -qx '# edited here' "$data/etc/log.conf" || fail "the upgrade replaced the edited log.conf"
cmp -s "$data/etc/upload.conf" "$work/upload.good" || fail "the upgrade changed upload.conf"
[ ! -e "$data/var/log/setup.log" ] || fail "good settings made a setup.log: $(cat "$data/var/log/setup.log")"
wait_for 30 is_running || fail "the upgraded service is $(state)"
stop_service "after the upgrade"
head -c "$(wc -c <"$work/outbox.before")" < <(outbox_text) | cmp -s - "$work/outbox.before" ||
  fail "the upgrade lost envelopes of the outbox"
[ "$(cat "$data/var/data/seq_temp.log")" -gt "$(cat "$work/seq.before")" ] || fail "the sequence went back"
check_seq "after the upgrade"

step "upgrade with settings that fail the check"
printf 'url = htps://x\n' >"$data/etc/upload.conf"
cp "$data/etc/upload.conf" "$work/upload.bad"
# The installer's Event Log entry shows in Wine's trace of ReportEvent, on the installer's standard error.
WINEDEBUG=-all,warn+eventlog wine "$setup" /S </dev/null >/dev/null 2>"$work/setup-trace.txt"
rc=$?
[ "$rc" -eq 5 ] || fail "the upgrade with a bad upload.conf exited $rc, not 5"
cmp -s "$data/etc/upload.conf" "$work/upload.bad" || fail "the upgrade changed the bad upload.conf"
said="the settings in C:\\ProgramData\\Host State Agent\\etc fail the new agent's check; they are kept as they are"
# Wine's trace writes each backslash twice and cuts a long text: its part without backslashes.
traced_said="fail the new agent's check; they are kept as they are"
problem="upload.conf:1: url: is neither an http:// nor an https:// address"
tr -d '\r' <"$data/var/log/setup.log" >"$work/setup.log" 2>/dev/null
grep -qF "$said" "$work/setup.log" && grep -qF "$problem" "$work/setup.log" ||
  fail "setup.log: $(cat "$work/setup.log")"
grep -a ':eventlog:' "$work/setup-trace.txt" | grep -a '^[0-9a-f]*:warn:' | grep -aF "$traced_said" | grep -qaF "$problem" ||
  fail "no warning entry in the Event Log: $(grep -a eventlog "$work/setup-trace.txt" | head -n 5)"
wait_for 30 is_running || fail "the service upgraded with a bad setting is $(state), not RUNNING"

step uninstall
gone() { [ ! -e "$programs/host-state-agent.exe" ] && [ ! -e "$programs/uninstall.exe" ]; }
wine "$programs/uninstall.exe" /S </dev/null >/dev/null 2>&1
wait_for 30 gone || fail "uninstall.exe /S left the programs"
# A service marked for deletion goes once the last handle to it is closed.
wait_for 30 eval '! w sc query HostStateAgent | grep -q STATE' || fail "the service is still registered"
w reg query "$uninst_key" | grep -q DisplayName && fail "the Programs and Features entry is still there"
[ -f "$data/var/data/seq_temp.log" ] && [ -f "$data/etc/log.conf" ] || fail "the uninstall removed the data root"

wine "$setup" /S </dev/null >/dev/null 2>&1 || fail "the second install exited $?"
wait_for 30 is_running || fail "the reinstalled service is $(state)"
wine "$programs/uninstall.exe" /S /PURGE </dev/null >/dev/null 2>&1
wait_for 30 eval 'gone && [ ! -e "$data" ]' || fail "uninstall.exe /S /PURGE left $(ls -A "$data" 2>/dev/null)"

if wait "$alone"; then fail "--service outside the service manager exited 0"; fi
grep -qF -- "--service is for the service manager" "$work/alone.txt" || fail "--service alone: $(cat "$work/alone.txt")"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; the service is $(state); the end of the agent's log:"
  tail -n 40 "$data/var/log/agent/host_state/host_state.log" 2>/dev/null
  ls -la "$data/var/outbox" 2>/dev/null
  exit 1
fi
echo "all checks passed"
