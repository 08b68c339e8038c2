#!/usr/bin/env bash
# The Debian package in a throw-away debootstrap (minbase) chroot, where no systemd runs: dpkg -i (and
# apt-get -f for the Depends), the system user and the modes, the agent run as host-state with the unit's
# capabilities (setpriv) sending envelopes and seeing root's processes with their executables, a reinstall
# over itself that keeps the sequence file, the outbox and an edited conffile, remove, purge.
# Needs root and the machine's own Debian mirror (taken from its apt sources). The minbase tarball and the
# downloaded packages are kept in build/chroot-cache, so a rerun needs the network only for apt's lists.
# About 1.5 min the first time, under a minute after. Usage: deb_chroot_test.sh [PACKAGE.deb]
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
for t in debootstrap python3 setpriv; do command -v $t >/dev/null || { echo "needs $t" >&2; exit 2; }; done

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
cleanup() {
  local p m
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  # Every mount under the chroot, deepest first.
  for m in $(findmnt -rn -o TARGET | grep -F "$chroot/" | sort -r); do umount -l "$m"; done
  findmnt -rn -o TARGET | grep -qF "$chroot/" && { echo "mounts left under $chroot" >&2; return; }
  rm -rf --one-file-system "$chroot"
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

step "dpkg -i"
cp "$deb" "$chroot/tmp/agent.deb"
in_root dpkg -i /tmp/agent.deb >"$chroot/tmp/dpkg.txt" 2>&1 ||
  { in_root apt-get -o APT::Sandbox::User=root update -qq &&
    in_root apt-get -o APT::Sandbox::User=root -f install -y -qq --no-install-recommends >>"$chroot/tmp/dpkg.txt" 2>&1; }
[ "$(in_root dpkg-query -W -f '${Status}' host-state-agent 2>/dev/null)" = "install ok installed" ] ||
  { cat "$chroot/tmp/dpkg.txt"; fail "the package is not installed"; exit 1; }

step "user, modes, unit"
root=$chroot/opt/host-state-agent
IFS=: read -r _ _ uid gid _ home shell < <(in_root getent passwd host-state)
[ -n "${uid:-}" ] && [ "$uid" -lt 1000 ] || fail "no system user host-state (uid '${uid:-}')"
case ${shell:-} in */nologin | */false) ;; *) fail "host-state has the shell '${shell:-}'" ;; esac
[ "$(in_root stat -c '%U:%G %a' /opt/host-state-agent/var)" = "host-state:host-state 750" ] ||
  fail "var: $(in_root stat -c '%U:%G %a' /opt/host-state-agent/var)"
[ "$(in_root stat -c '%U:%G %a' /opt/host-state-agent/etc)" = "root:host-state 750" ] ||
  fail "etc: $(in_root stat -c '%U:%G %a' /opt/host-state-agent/etc)"
[ "$(in_root stat -c '%U:%G %a' /opt/host-state-agent/etc/log.conf)" = "root:host-state 640" ] ||
  fail "etc/log.conf: $(in_root stat -c '%U:%G %a' /opt/host-state-agent/etc/log.conf)"
grep -qx 'level = info' "$root/etc/log.conf" || fail "the packaged log.conf does not say level = info"
in_root dpkg-query -W -f '${Conffiles}\n' host-state-agent | grep -q '/opt/host-state-agent/etc/log.conf' ||
  fail "etc/log.conf is not a conffile"
[ -f "$chroot/lib/systemd/system/host-state-agent.service" ] || fail "no unit in /lib/systemd/system"
[ -L "$chroot/etc/systemd/system/multi-user.target.wants/host-state-agent.service" ] ||
  fail "the service is not enabled for the next boot"
for f in "$root"/bin/*; do
  missing=$(in_root ldd "/opt/host-state-agent/bin/$(basename "$f")" 2>&1 | grep 'not found')
  [ -z "$missing" ] || fail "$(basename "$f"): $missing"
done
in_root ls /usr/lib/x86_64-linux-gnu/libcurl.so.4 >/dev/null 2>&1 || fail "libcurl.so.4 (opened at the first delivery) is missing"

step "agent as host-state with the unit's capabilities"
# A root process inside the chroot, whose executable only CAP_SYS_PTRACE lets host-state read.
chroot "$chroot" /bin/sleep 600 &
sleeper=$!
pids+=("$sleeper")
caps=+dac_read_search,+sys_ptrace
chroot "$chroot" setpriv --reuid host-state --regid host-state --init-groups --inh-caps "$caps" \
  --ambient-caps "$caps" --bounding-set "-all,$caps" --no-new-privs \
  /opt/host-state-agent/bin/host-state-agent --root /opt/host-state-agent >"$chroot/tmp/agent.out" 2>&1 &
agent=$!
pids+=("$agent")
# check_processes: the HOST_PROCESS document holds the sleeper with its executable, and every process whose
# executable root can read (from outside) has one in the document.
check_processes() {
  python3 - "$root/var/outbox" "$sleeper" <<'PY'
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
kill -TERM "$agent"
wait "$agent"
rc=$?
[ "$rc" -eq 0 ] || fail "the agent exited $rc: $(cat "$chroot/tmp/agent.out")"
last=$(cat "$root"/var/outbox/segment-*.jsonl | grep -o '"seq_id":"[0-9]*"' | tr -dc '0-9\n' | sort -n | tail -n 1)
[ "$(cat "$root/var/data/seq_temp.log")" = "$((last + 1))" ] ||
  fail "highest number sent ${last:-none}, the sequence file holds '$(cat "$root/var/data/seq_temp.log")'"
[ "$(in_root stat -c %U /opt/host-state-agent/var/data/seq_temp.log)" = host-state ] || fail "the sequence file is not host-state's"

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
kill -TERM "$agent"
wait "$agent" || fail "the agent without capabilities exited $?: $(cat "$chroot/tmp/agent.out")"

step "reinstall over itself"
printf '# edited here\n' >>"$root/etc/log.conf"
cp "$root/etc/log.conf" "$chroot/tmp/log.conf.before"
cp "$root/var/data/seq_temp.log" "$chroot/tmp/seq.before"
segment=$(ls "$root"/var/outbox/segment-*.jsonl | head -n 1)
cp "$segment" "$chroot/tmp/segment.before"
in_root dpkg -i /tmp/agent.deb >"$chroot/tmp/dpkg.txt" 2>&1 || { cat "$chroot/tmp/dpkg.txt"; fail "the reinstall failed"; }
cmp -s "$root/etc/log.conf" "$chroot/tmp/log.conf.before" || fail "the reinstall replaced the edited log.conf"
cmp -s "$root/var/data/seq_temp.log" "$chroot/tmp/seq.before" || fail "the reinstall changed the sequence file"
cmp -s "$segment" "$chroot/tmp/segment.before" || fail "the reinstall changed $(basename "$segment")"
[ "$(in_root stat -c '%U:%G %a' /opt/host-state-agent/var)" = "host-state:host-state 750" ] || fail "var after the reinstall"
[ "$(in_root id -u host-state)" = "$uid" ] || fail "the reinstall made another user"

step "remove, purge"
in_root dpkg -r host-state-agent >"$chroot/tmp/dpkg.txt" 2>&1 || { cat "$chroot/tmp/dpkg.txt"; fail "dpkg -r failed"; }
[ ! -e "$root/bin/host-state-agent" ] || fail "remove left the programs"
[ -f "$root/etc/log.conf" ] && [ -f "$root/var/data/seq_temp.log" ] || fail "remove took the settings or the state"
in_root dpkg -P host-state-agent >"$chroot/tmp/dpkg.txt" 2>&1 || { cat "$chroot/tmp/dpkg.txt"; fail "dpkg -P failed"; }
[ ! -e "$root" ] || fail "purge left $(cd "$root" && find . | head)"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
step "all checks passed"
