#!/usr/bin/env bash
# The Debian package in a throw-away debootstrap (minbase) chroot, where no systemd runs: lintian on it
# (no error, no warning but the overridden ones); the 3.0.0 package installed and delivering to a
# receiver on 127.0.0.1, then the upgrade to this one, which moves the state to /var/lib and /var/log
# and the settings to /etc (sequence number, outbox, position, rejected/, an edited log.conf and a
# hand-made upload.conf kept); the system user and the modes, both programs on PATH, the conffiles, the
# manual pages; the settings check as the unit's ExecStartPre and an operator run it; the agent run as host-state with the unit's capabilities (setpriv) and its settings
# link, delivering what 3.0.0 left, each envelope once, and seeing root's processes with their
# executables; a reinstall over itself; remove; purge, which leaves what others put in /opt; a fresh
# install, whose agent has no url and says so.
# Needs root and the machine's own Debian mirror (taken from its apt sources). The minbase tarball, the
# downloaded packages and the 3.0.0 package (built once from its commit by old_deb.sh) are kept in
# build/chroot-cache, so a rerun needs the network only for apt's lists.
# About 40 s with all of it cached, two minutes the first time. Usage: deb_chroot_test.sh [PACKAGE.deb]
set -u
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
deb=${1:-}
if [ -z "$deb" ]; then
  deb=$(ls -t "$top"/build/packages/host-state-agent_*.deb 2>/dev/null | head -n 1)
  [ -n "$deb" ] || { echo "no package in build/packages: run scripts/package.sh deb first" >&2; exit 2; }
fi
deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")
[ "$(id -u)" -eq 0 ] || { echo "needs root (debootstrap, chroot, mount)" >&2; exit 2; }
for t in debootstrap python3 setpriv git; do command -v $t >/dev/null || { echo "needs $t" >&2; exit 2; }; done

# The mirror and suite of the machine's first enabled deb source (deb822 or one-line form).
mirror_and_suite() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
      { deb = 0; uri = ""; suite = ""; on = 1
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^Types:/ && $i ~ /[ \t]deb([ \t]|$)/) deb = 1
          if ($i ~ /^URIs:/) { split($i, u, /[ \t]+/); uri = u[2] }
          if ($i ~ /^Suites:/) { split($i, s, /[ \t]+/); suite = s[2] }
          if ($i ~ /^Enabled:[ \t]*[Nn][Oo]/) on = 0
        }
        if (deb && on && uri != "" && suite != "" && suite !~ /-security$/) { print uri, suite; exit }
      }' "$f"
  done
  cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    sed -nE 's/^[[:space:]]*deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+)[[:space:]]+([^[:space:]]+).*/\2 \3/p'
}
read -r mirror suite < <(mirror_and_suite | head -n 1)
[ -n "${mirror:-}" ] && [ -n "${suite:-}" ] || { echo "no deb source in the machine's apt sources" >&2; exit 2; }

cache=$top/build/chroot-cache
mkdir -p "$cache/archives/partial"
tarball=$cache/minbase-$suite.tgz
chroot=$(mktemp -d "$top/build/chroot.XXXXXX")
chmod 0755 "$chroot"  # the chroot's / as on a machine: mktemp makes it 0700
pids=()
work=$(mktemp -d)
cleanup() {
  local p m
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  # Every mount under the chroot, deepest first.
  for m in $(findmnt -rn -o TARGET | grep -F "$chroot/" | sort -r); do umount -l "$m"; done
  findmnt -rn -o TARGET | grep -qF "$chroot/" && { echo "mounts left under $chroot" >&2; return; }
  rm -rf --one-file-system "$chroot"
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
step() { echo "$(date +%T) $*"; }
in_root() { chroot "$chroot" "$@"; }
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8

step "chroot ($suite from $mirror)"
if [ ! -f "$tarball" ]; then
  debootstrap --variant=minbase --make-tarball="$tarball.tmp" "$suite" "$chroot/make" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
    { tail -n 20 "$cache/debootstrap.log"; rm -f "$tarball.tmp"; exit 1; }
  mv "$tarball.tmp" "$tarball"
  rm -rf "$chroot/make"
fi
debootstrap --variant=minbase --unpack-tarball="$tarball" "$suite" "$chroot" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
  { tail -n 20 "$cache/debootstrap.log"; exit 1; }
mount -t proc proc "$chroot/proc"
mount --bind /dev "$chroot/dev"
mount --bind "$cache/archives" "$chroot/var/cache/apt/archives"
cp /etc/resolv.conf "$chroot/etc/resolv.conf"

step "the 3.0.0 package (old_deb.sh)"
old_deb=$("$here/old_deb.sh" "$top" "$cache") || { fail "cannot build the 3.0.0 package"; exit 1; }

in_root apt-get -o APT::Sandbox::User=root update -qq || { fail "apt-get update in the chroot"; exit 1; }
# install_deb FILE: dpkg -i, and apt-get -f for what it depends on.
install_deb() {
  cp "$1" "$chroot/tmp/install.deb"
  in_root dpkg -i /tmp/install.deb >"$chroot/tmp/dpkg.txt" 2>&1 ||
    in_root apt-get -o APT::Sandbox::User=root -f install -y -qq --no-install-recommends >>"$chroot/tmp/dpkg.txt" 2>&1
}
pkg_status() { in_root dpkg-query -W -f '${Status} ${Version}' host-state-agent 2>/dev/null; }

step "lintian"
in_root apt-get -o APT::Sandbox::User=root install -y -qq --no-install-recommends lintian man-db >"$work/apt.txt" 2>&1 ||
  { tail -n 20 "$work/apt.txt"; fail "cannot install lintian and man-db in the chroot"; exit 1; }
cp "$deb" "$chroot/tmp/agent.deb"
in_root lintian --fail-on error,warning /tmp/agent.deb >"$work/lintian.txt" 2>&1 || fail "lintian: $(cat "$work/lintian.txt")"
cat "$work/lintian.txt"

# A receiver of the management server's on 127.0.0.1 (the chroot shares this machine's network).
python3 "$top/tests/upload/receiver.py" --port-file "$work/port" --record "$work/received.jsonl" \
  --mode-file "$work/mode" >"$work/receiver.txt" 2>&1 &
pids+=($!)
echo 200 >"$work/mode"
deadline=$((SECONDS + 10))
while [ ! -s "$work/port" ] && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
[ -s "$work/port" ] || { fail "the receiver did not start: $(cat "$work/receiver.txt")"; exit 1; }
port=$(cat "$work/port")
# field FILE KEY: a number or a text of delivery.json.
field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get(sys.argv[2], ""))' "$1" "$2" 2>/dev/null; }
caps=+dac_read_search,+sys_ptrace
as_agent() {
  chroot "$chroot" setpriv --reuid host-state --regid host-state --init-groups --inh-caps "$caps" \
    --ambient-caps "$caps" --bounding-set "-all,$caps" --no-new-privs "$@"
}
# start_agent OUT ARGS...: the agent as host-state with the unit's capabilities, in the background; the
# chroot replaces the subshell, so that $agent is the agent itself.
start_agent() {
  local out=$1
  shift
  (exec chroot "$chroot" setpriv --reuid host-state --regid host-state --init-groups --inh-caps "$caps" \
    --ambient-caps "$caps" --bounding-set "-all,$caps" --no-new-privs \
    /opt/host-state-agent/bin/host-state-agent --root /opt/host-state-agent "$@") >"$out" 2>&1 &
  agent=$!
  pids+=("$agent")
}
# wait_for SECONDS COMMAND...: true once COMMAND succeeds, false when the time is up or the agent is gone.
wait_for() {
  local limit=$((SECONDS + $1))
  shift
  while [ "$SECONDS" -lt "$limit" ]; do
    "$@" && return 0
    kill -0 "$agent" 2>/dev/null || return 1
    sleep 0.2
  done
  return 1
}
stop_agent() {
  kill -TERM "$agent"
  wait "$agent"
}

step "3.0.0: installed, delivering, stopped with envelopes queued"
install_deb "$old_deb"
[ "$(pkg_status)" = "install ok installed 3.0.0" ] || { cat "$chroot/tmp/dpkg.txt"; fail "3.0.0 is not installed"; exit 1; }
old=$chroot/opt/host-state-agent
# 3.0.0 shipped no upload.conf: an operator made it by hand.
printf 'url = http://127.0.0.1:%s/v1/envelopes\n' "$port" >"$old/etc/upload.conf"
in_root chown root:host-state /opt/host-state-agent/etc/upload.conf
chmod 0640 "$old/etc/upload.conf"
printf '# edited under 3.0.0\n' >>"$old/etc/log.conf"
cp "$old/etc/log.conf" "$work/log.conf.old"
cp "$old/etc/upload.conf" "$work/upload.conf.old"
start_agent "$work/agent.out" --assets /opt/host-state-agent/share/host_state/fixtures
delivered() { [ -f "$old/var/outbox/position" ] && [ "$(field "$old/var/outbox/delivery.json" delivered_envelopes)" -ge 13 ] 2>/dev/null; }
wait_for 60 delivered || fail "3.0.0 delivered nothing: $(cat "$work/agent.out") $(cat "$old/var/outbox/delivery.json" 2>&1)"
# The receiver refuses for now: what is collected next stays queued.
echo 503 >"$work/mode"
as_agent /opt/host-state-agent/bin/host-state-ctl --root /opt/host-state-agent cmd 2001 1 >"$work/ctl.txt" 2>&1 ||
  fail "3.0.0's host-state-ctl: $(cat "$work/ctl.txt")"
queued() { [ "$(field "$old/var/outbox/delivery.json" queued_envelopes)" -ge 1 ] 2>/dev/null; }
wait_for 30 queued || fail "nothing queued under 3.0.0: $(cat "$old/var/outbox/delivery.json")"
stop_agent || fail "3.0.0's agent exited $?: $(cat "$work/agent.out")"
# A batch the server refused for good, kept for a replay.
install -d -o "$(stat -c %u "$old/var/outbox")" -g "$(stat -c %g "$old/var/outbox")" -m 0750 "$old/var/outbox/rejected"
printf '{"seq_id":"0","note":"refused"}\n' >"$old/var/outbox/rejected/20270101T000000Z-segment-00000000000000000001-0.jsonl"
mkdir -p "$work/old"
cp -a "$old/var/." "$work/old/"
cat "$old"/var/outbox/segment-*.jsonl | grep -o '"seq_id":"[0-9]*"' | sort -u >"$work/old_ids"
[ -s "$work/old_ids" ] || fail "3.0.0 left no envelope in its outbox"

step "upgrade to $(basename "$deb")"
install_deb "$deb"
[ "$(pkg_status)" = "install ok installed $(dpkg-deb -f "$deb" Version)" ] || { cat "$chroot/tmp/dpkg.txt"; fail "the upgrade failed"; exit 1; }
cat "$chroot/tmp/dpkg.txt" | grep -i 'preserv\|warn\|error' || true
root=$chroot/opt/host-state-agent
state=$chroot/var/lib/host-state-agent
logs=$chroot/var/log/host-state-agent
[ "$(readlink "$root/var")" = /var/lib/host-state-agent ] || fail "/opt/host-state-agent/var is not a link to /var/lib/host-state-agent"
[ "$(readlink "$state/log/agent/host_state")" = /var/log/host-state-agent ] || fail "the log folder is not a link to /var/log/host-state-agent"
cmp -s "$state/data/seq_temp.log" "$work/old/data/seq_temp.log" || fail "the sequence file did not move"
for f in position delivery.json rejected/20270101T000000Z-segment-00000000000000000001-0.jsonl; do
  cmp -s "$state/outbox/$f" "$work/old/outbox/$f" || fail "outbox/$f did not move"
done
for f in "$work"/old/outbox/segment-*.jsonl; do
  cmp -s "$state/outbox/$(basename "$f")" "$f" || fail "$(basename "$f") did not move"
done
cmp -s "$logs/host_state.log" "$work/old/log/agent/host_state/host_state.log" || fail "3.0.0's log did not move to /var/log/host-state-agent"
cmp -s "$chroot/etc/host-state-agent/log.conf" "$work/log.conf.old" || fail "the edited log.conf was not carried over"
cmp -s "$chroot/etc/host-state-agent/upload.conf" "$work/upload.conf.old" || fail "the hand-made upload.conf was not carried over"
grep -q '^#url' "$chroot/etc/host-state-agent/upload.conf.dpkg-dist" || fail "the packaged upload.conf is not kept beside it"
[ "$(readlink "$root/etc")" = /etc/host-state-agent ] && [ "$(stat -c %U "$root/etc")" = root ] ||
  fail "/opt/host-state-agent/etc is not root's link to /etc/host-state-agent: $(ls -ld "$root/etc")"

step "user, modes, PATH, conffiles, manual pages"
IFS=: read -r _ _ uid gid _ home shell < <(in_root getent passwd host-state)
[ -n "${uid:-}" ] && [ "$uid" -lt 1000 ] || fail "no system user host-state (uid '${uid:-}')"
case ${shell:-} in */nologin | */false) ;; *) fail "host-state has the shell '${shell:-}'" ;; esac
for m in "/var/lib/host-state-agent host-state:host-state 750" "/var/log/host-state-agent host-state:host-state 750" \
  "/etc/host-state-agent root:host-state 750" "/etc/host-state-agent/log.conf root:host-state 640" \
  "/etc/host-state-agent/upload.conf root:host-state 640"; do
  set -- $m
  [ "$(in_root stat -c '%U:%G %a' "$1")" = "$2 $3" ] || fail "$1: $(in_root stat -c '%U:%G %a' "$1"), not $2 $3"
done
for f in log.conf upload.conf module_switch.conf asset_collection.conf; do
  in_root dpkg-query -W -f '${Conffiles}\n' host-state-agent | grep -q "^ /etc/host-state-agent/$f " ||
    fail "/etc/host-state-agent/$f is not a conffile"
done
in_root dpkg-query -W -f '${Conffiles}\n' host-state-agent | grep -v obsolete | grep -q /opt && fail "a conffile under /opt"
for p in host-state-agent host-state-ctl; do
  [ "$(in_root sh -c "command -v $p")" = "/usr/bin/$p" ] || fail "$p is not on PATH"
done
in_root host-state-agent --version >"$work/version.txt" 2>&1 || fail "host-state-agent --version: $(cat "$work/version.txt")"
for page in host-state-agent host-state-ctl host-state-agent.conf; do
  in_root man -P cat "$page" >"$work/man.txt" 2>&1 && grep -q "^NAME" "$work/man.txt" || fail "man $page: $(head -c 300 "$work/man.txt")"
done
[ -f "$chroot/lib/systemd/system/host-state-agent.service" ] || fail "no unit in /lib/systemd/system"
[ -L "$chroot/etc/systemd/system/multi-user.target.wants/host-state-agent.service" ] ||
  fail "the service is not enabled for the next boot"
for f in "$root"/bin/*; do
  missing=$(in_root ldd "/opt/host-state-agent/bin/$(basename "$f")" 2>&1 | grep 'not found')
  [ -z "$missing" ] || fail "$(basename "$f"): $missing"
done
in_root ls /usr/lib/x86_64-linux-gnu/libcurl.so.4 >/dev/null 2>&1 || fail "libcurl.so.4 (opened at the first delivery) is missing"

step "the settings check, as the unit and an operator run it"
unit=$chroot/lib/systemd/system/host-state-agent.service
grep -qx 'ExecStart=/opt/host-state-agent/bin/host-state-agent --root /opt/host-state-agent' "$unit" ||
  fail "the unit does not start the agent as this test does"
grep -q 'Bind' "$unit" && fail "the unit mounts something: $(grep Bind "$unit")"
pre=$(sed -n 's/^ExecStartPre=//p' "$unit")
[ "$pre" = "/opt/host-state-agent/bin/host-state-agent --check-config --root /opt/host-state-agent" ] ||
  fail "the unit's ExecStartPre is '$pre'"
in_root runuser -u host-state -- $pre >"$work/check.txt" 2>&1 || fail "the check refused the settings: $(cat "$work/check.txt")"
cp "$chroot/etc/host-state-agent/upload.conf" "$work/upload.conf.good"
printf 'url = htps://x\n' >"$chroot/etc/host-state-agent/upload.conf"
rc=0
in_root runuser -u host-state -- $pre >"$work/check.txt" 2>&1 || rc=$?
[ "$rc" -eq 1 ] && grep -q '^/opt/host-state-agent/etc/upload.conf:1: url: ' "$work/check.txt" ||
  fail "the unit's check of a bad upload.conf exited $rc: $(cat "$work/check.txt")"
# By hand, from PATH, as root: the same settings, the same answer.
rc=0
in_root host-state-agent --check-config >"$work/check.txt" 2>&1 || rc=$?
[ "$rc" -eq 1 ] && grep -q 'upload.conf:1: url: ' "$work/check.txt" ||
  fail "host-state-agent --check-config by hand exited $rc: $(cat "$work/check.txt")"
cp "$work/upload.conf.good" "$chroot/etc/host-state-agent/upload.conf"

step "agent as host-state with the unit's capabilities"
echo 200 >"$work/mode"
# A root process inside the chroot, whose executable only CAP_SYS_PTRACE lets host-state read.
chroot "$chroot" /bin/sleep 600 &
sleeper=$!
pids+=("$sleeper")
start_agent "$chroot/tmp/agent.out"
# check_processes: the HOST_PROCESS document (in the outbox, seen from here through /var/lib) holds the sleeper with its executable, and every process whose
# executable root can read (from outside) has one in the document.
check_processes() {
  python3 - "$state/outbox" "$sleeper" <<'PY'
import glob, json, os, sys
outbox, sleeper = sys.argv[1], int(sys.argv[2])
best = None
for seg in sorted(glob.glob(os.path.join(outbox, "segment-*.jsonl"))):
    for line in open(seg, encoding="utf-8"):
        try:
            doc = json.loads(json.loads(line)["message"])
        except Exception:
            continue
        items = doc.get("list") if isinstance(doc, dict) else None
        if isinstance(items, list) and any(isinstance(i, dict) and i.get("pid") == sleeper for i in items):
            best = items
if best is None:
    sys.exit(1)
me = [i for i in best if i.get("pid") == sleeper][0]
if me.get("process_path") != "/usr/bin/sleep" or me.get("user") != "root":
    print("the sleeper is listed as", me); sys.exit(2)
with_exe = readable = 0
for i in best:
    try:
        exe = os.readlink("/proc/%d/exe" % i["pid"])
    except OSError:
        continue
    if exe.endswith(" (deleted)"):
        # Gone from disk (or never on it: a memfd): flagged in deleted_executable, with no path to hash.
        if not i.get("deleted_executable"):
            print("not flagged as deleted:", i); sys.exit(2)
        continue
    readable += 1
    if i.get("process_path"):
        with_exe += 1
    else:
        print("no executable for", i)
print("processes: %d listed, %d with an executable root can read, %d of them with it" % (len(best), readable, with_exe))
sys.exit(0 if with_exe == readable else 2)
PY
}
seen=1
deadline=$((SECONDS + 60))
while [ "$SECONDS" -lt "$deadline" ]; do
  check_processes >"$chroot/tmp/procs.txt" 2>&1
  seen=$?
  [ "$seen" -eq 1 ] || break
  kill -0 "$agent" 2>/dev/null || break
  sleep 0.5
done
cat "$chroot/tmp/procs.txt"
[ "$seen" -eq 0 ] || fail "no HOST_PROCESS document with root's processes and their executables: $(cat "$chroot/tmp/agent.out")"
# What 3.0.0 left is delivered, each envelope once, and the numbers go on from 3.0.0's.
drained() { [ "$(field "$state/outbox/delivery.json" queued_envelopes)" = 0 ] && [ "$(field "$state/outbox/delivery.json" state)" = idle ]; }
wait_for 60 drained || fail "the outbox was not delivered: $(cat "$state/outbox/delivery.json")"
stop_agent || fail "the agent exited $?: $(cat "$chroot/tmp/agent.out")"
grep -o '"seq_id":"[0-9]*"' "$work/received.jsonl" | sort >"$work/received_ids"
comm -23 "$work/old_ids" <(sort -u "$work/received_ids") >"$work/lost"
[ ! -s "$work/lost" ] || fail "envelopes of 3.0.0 never delivered: $(head -c 200 "$work/lost")"
[ -z "$(uniq -d "$work/received_ids")" ] || fail "envelopes delivered twice: $(uniq -d "$work/received_ids" | head -c 200)"
[ "$(wc -l <"$work/received_ids")" -gt "$(wc -l <"$work/old_ids")" ] || fail "the new agent delivered nothing of its own"
last=$(cat "$state"/outbox/segment-*.jsonl "$work/received.jsonl" | grep -o '"seq_id":"[0-9]*"' | tr -dc '0-9\n' | sort -n | tail -n 1)
[ "$(cat "$state/data/seq_temp.log")" = "$((last + 1))" ] ||
  fail "highest number sent ${last:-none}, the sequence file holds '$(cat "$state/data/seq_temp.log")'"
[ "$(in_root stat -c %U /var/lib/host-state-agent/data/seq_temp.log)" = host-state ] || fail "the sequence file is not host-state's"
[ -s "$logs/host_state.log" ] || fail "nothing in /var/log/host-state-agent/host_state.log"

step "the control: host-state without the capabilities"
chroot "$chroot" setpriv --reuid host-state --regid host-state --init-groups --inh-caps -all --bounding-set -all \
  --no-new-privs /opt/host-state-agent/bin/host-state-agent --root /opt/host-state-agent >"$chroot/tmp/agent.out" 2>&1 &
agent=$!
pids+=("$agent")
deadline=$((SECONDS + 60))
while [ "$SECONDS" -lt "$deadline" ]; do
  check_processes >"$chroot/tmp/procs.txt" 2>&1
  grep -q "the sleeper is listed as" "$chroot/tmp/procs.txt" && break
  kill -0 "$agent" 2>/dev/null || break
  sleep 0.5
done
grep -q "the sleeper is listed as.*'process_path': ''" "$chroot/tmp/procs.txt" ||
  fail "without CAP_SYS_PTRACE the sleeper's executable should be hidden: $(head -c 300 "$chroot/tmp/procs.txt")"
# host-state-ctl without --root talks to the installed agent.
in_root runuser -u host-state -- host-state-ctl status >"$work/ctl.txt" 2>&1 || fail "host-state-ctl status: $(cat "$work/ctl.txt")"
# health from PATH: running (healthy or degraded, as the receiver allows), then not running (2).
rc=0
in_root runuser -u host-state -- host-state-ctl health >"$work/health.txt" 2>&1 || rc=$?
{ [ "$rc" -le 1 ] && grep -q "^  agent       running, pid" "$work/health.txt"; } ||
  fail "host-state-ctl health exited $rc: $(cat "$work/health.txt")"
stop_agent || fail "the agent without capabilities exited $?: $(cat "$chroot/tmp/agent.out")"
rc=0
in_root host-state-ctl health >"$work/health.txt" 2>&1 || rc=$?
[ "$rc" -eq 2 ] || fail "host-state-ctl health of a stopped agent exited $rc: $(cat "$work/health.txt")"

step "reinstall over itself"
printf '# edited here\n' >>"$chroot/etc/host-state-agent/log.conf"
cp "$chroot/etc/host-state-agent/log.conf" "$work/log.conf.before"
cp "$state/data/seq_temp.log" "$work/seq.before"
segment=$(ls "$state"/outbox/segment-*.jsonl | head -n 1)
cp "$segment" "$work/segment.before"
install_deb "$deb" || { cat "$chroot/tmp/dpkg.txt"; fail "the reinstall failed"; }
cmp -s "$chroot/etc/host-state-agent/log.conf" "$work/log.conf.before" || fail "the reinstall replaced the edited log.conf"
cmp -s "$state/data/seq_temp.log" "$work/seq.before" || fail "the reinstall changed the sequence file"
cmp -s "$segment" "$work/segment.before" || fail "the reinstall changed $(basename "$segment")"
[ "$(in_root stat -c '%U:%G %a' /var/lib/host-state-agent)" = "host-state:host-state 750" ] || fail "/var/lib/host-state-agent after the reinstall"
[ "$(in_root id -u host-state)" = "$uid" ] || fail "the reinstall made another user"

step "remove, purge"
in_root dpkg -r host-state-agent >"$chroot/tmp/dpkg.txt" 2>&1 || { cat "$chroot/tmp/dpkg.txt"; fail "dpkg -r failed"; }
[ ! -e "$root/bin/host-state-agent" ] && [ ! -e "$chroot/usr/bin/host-state-ctl" ] || fail "remove left the programs"
[ -f "$chroot/etc/host-state-agent/log.conf" ] && [ -f "$state/data/seq_temp.log" ] || fail "remove took the settings or the state"
# Someone else's program beside it: dpkg removes /opt itself only when nothing is left in it.
mkdir -p "$chroot/opt/other"
echo kept >"$chroot/opt/other/file"
in_root dpkg -P host-state-agent >"$chroot/tmp/dpkg.txt" 2>&1 || { cat "$chroot/tmp/dpkg.txt"; fail "dpkg -P failed"; }
for gone in /opt/host-state-agent /etc/host-state-agent /var/lib/host-state-agent /var/log/host-state-agent; do
  [ ! -e "$chroot$gone" ] && [ ! -L "$chroot$gone" ] || fail "purge left $gone: $(cd "$chroot$gone" && find . | head)"
done
[ "$(cat "$chroot/opt/other/file" 2>&1)" = kept ] || fail "purge touched /opt/other"
rm -rf "$chroot/opt/other"

step "fresh install: no url"
install_deb "$deb" || { cat "$chroot/tmp/dpkg.txt"; fail "the fresh install failed"; }
start_agent "$chroot/tmp/agent.out" --assets /opt/host-state-agent/share/host_state/fixtures
no_url() {
  [ "$(field "$state/outbox/delivery.json" state)" = no_url ] &&
    field "$state/outbox/delivery.json" detail | grep -q '^no url in /opt/host-state-agent/etc/upload.conf'
}
wait_for 30 no_url || fail "the fresh agent is not in no_url: $(cat "$state/outbox/delivery.json" 2>&1)"
stop_agent || fail "the fresh agent exited $?: $(cat "$chroot/tmp/agent.out")"
grep -q 'LOG_INFO .*upload: no url in /opt/host-state-agent/etc/upload.conf' "$logs/host_state.log" ||
  fail "the log does not say that there is no url"
grep -q 'LOG_ERR.*module switch\|LOG_ERR.*log.conf\|LOG_ERR.*upload' "$logs/host_state.log" &&
  fail "the shipped settings are complained of: $(grep LOG_ERR "$logs/host_state.log" | head -n 3)"
in_root dpkg -P host-state-agent >"$chroot/tmp/dpkg.txt" 2>&1 || { cat "$chroot/tmp/dpkg.txt"; fail "the second purge failed"; }

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
step "all checks passed"
