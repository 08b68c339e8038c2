#!/usr/bin/env bash
# The Windows service's operator lines in the Event Log with their levels, under Wine's service manager in a
# prefix of its own. Wine keeps no Event Log, but traces each ReportEvent string on its eventlog channel at
# the entry's level ("err:eventlog" for an error, "warn:eventlog" for a warning): a refused setting is an
# error entry, the plug-in's "assetinfo result is zero" is no entry, a sequence store that fails is an
# error entry and its recovery (a warning-level line) a warning entry, and a flood of refused commands is
# cut, the lines held back said in a warning entry.
# Usage: windows_eventlog_test.sh BUILD_DIR VERSION
set -u
build=$1
version=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/nox_eventlog.XXXXXX")
export WINEPREFIX="$work/prefix" WINEDEBUG=-all,err+eventlog,warn+eventlog WINEDLLOVERRIDES="mscoree,mshtml="
export LC_ALL=C.UTF-8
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

cmake --install "$build" --prefix "$work/stage" --strip >/dev/null || { echo "install of $build failed"; exit 1; }
setup="$work/host-state-agent-$version-setup.exe"
"$here/../../packaging/windows/make-installer.sh" "$work/stage" "$version" "$setup" >"$work/makensis.txt" 2>&1 ||
  { cat "$work/makensis.txt"; exit 1; }

# The service's Wine traces reach the standard error of the prefix's first programs.
trace="$work/trace.txt"
mkdir -p "$WINEPREFIX"
wineboot -i </dev/null >/dev/null 2>>"$trace"
wineserver -w
wineserver -p </dev/null >/dev/null 2>>"$trace"

programs="$WINEPREFIX/drive_c/Program Files/Host State Agent"
data="$WINEPREFIX/drive_c/ProgramData/Host State Agent"
log="$data/var/log/agent/host_state/host_state.log"
mkdir -p "$data/etc"
printf 'url = htps://x\n' >"$data/etc/upload.conf"
# A folder in the sequence file's place: every store fails until it goes.
mkdir -p "$data/var/data/seq_temp.log"
wine "$setup" /S </dev/null >/dev/null 2>>"$trace" || fail "setup.exe /S exited $?"
started() { grep -qF "work_thread_func init suc." "$log" 2>/dev/null; }
wait_for 60 started || fail "the service did not start its plug-in"

traced() { grep -a "^[0-9a-f]*:$1:eventlog:" "$trace" | grep -qF -- "$2"; }
wait_for 30 traced err "url (line 1): is neither an http:// nor an https:// address" ||
  fail "no error entry for the refused setting: $(grep -a eventlog "$trace" | head -n 5)"


ctl=("$programs/host-state-ctl.exe" --root 'C:\ProgramData\Host State Agent')
wait_for 60 traced err "sequence store failing since" ||
  fail "no error entry for the failing sequence store: $(grep -a eventlog "$trace" | head -n 5)"
# With the folder gone, the next envelope's store works: a collection of host info is asked for until the
# recovery shows.
rmdir "$data/var/data/seq_temp.log"
recovered() {
  wine "${ctl[@]}" cmd 2001 1 </dev/null >/dev/null 2>&1
  traced warn "sequence store works again"
}
wait_for 60 recovered || fail "no warning entry for the sequence store working again"
! grep -a ':eventlog:' "$trace" | grep -a '^[0-9a-f]*:err:' | grep -qF "sequence store works again" ||
  fail "the sequence store's recovery is an error entry"

# Refused commands, sent until a warning says how many were held back.
flood() {
  wine "${ctl[@]}" cmd 2001 13 </dev/null >/dev/null 2>&1
  traced warn "operator lines not shown here (the log has them)"
}
wait_for 90 flood || fail "no warning entry for the lines held back"
refused_logged=$(grep -cF "recv error realtime task type: 13" "$log")
refused_entries=$(grep -a ':eventlog:' "$trace" | grep -cF "recv error realtime task type: 13")
[ "$refused_entries" -gt 0 ] && [ "$refused_entries" -lt "$refused_logged" ] ||
  fail "$refused_entries error entries for $refused_logged refused commands in the log"

grep -qF "assetinfo result is zero" "$log" || fail "the case of a type with nothing on this host did not arise"
! grep -a ':eventlog:' "$trace" | grep -qF "assetinfo result is zero" || fail "a normal outcome reached the Event Log"

wine net stop HostStateAgent </dev/null >/dev/null 2>>"$trace"
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; the Event Log traces:"
  grep -a ':eventlog:' "$trace" | tail -n 20
  exit 1
fi
echo "all checks passed"
