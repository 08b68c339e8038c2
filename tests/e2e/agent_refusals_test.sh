#!/usr/bin/env bash
# The agent refuses what it cannot run with one clear message and a non-zero exit.
. "$(dirname "$0")/lib.sh"
install_root

# expect_refusal EXPECTED_TEXT CMD...: non-zero exit, one line on standard error naming the problem.
expect_refusal() {
  local text=$1
  shift
  "$@" >"$root/out.txt" 2>"$root/err.txt"
  local rc=$?
  [ "$rc" -ne 0 ] || fail "'$*' exited 0"
  [ "$(wc -l <"$root/err.txt")" -eq 1 ] || fail "'$*' printed $(wc -l <"$root/err.txt") error lines"
  grep -qF -- "$text" "$root/err.txt" || fail "'$*': expected '$text', got: $(cat "$root/err.txt")"
}

"${agent[@]}" --help >"$root/out.txt" 2>&1 || fail "--help exited non-zero"
grep -qF -- "--stop-after" "$root/out.txt" || fail "--help does not list --stop-after"
"${agent[@]}" --version | tr -d '\r' | grep -qE '^host-state-agent [0-9]+\.[0-9]+\.[0-9]+$' || fail "--version"

expect_refusal "unknown argument '--bogus'" "${agent[@]}" --bogus
expect_refusal "--root needs a value" "${agent[@]}" --root
for bad in 0 -3 abc 5x 99999999999999999999; do
  expect_refusal "--stop-after wants a whole number" "${agent[@]}" --stop-after "$bad"
done
expect_refusal "is not an agent root" "${agent[@]}" --root "$root/nowhere"
expect_refusal "asset folder '$root/no-assets' does not exist" "${agent[@]}" --assets "$root/no-assets" --stop-after 1

# A root whose plug-in is missing, then one whose plug-in file has no start entry.
other=$(mktemp -d "${TMPDIR:-/tmp}/nox_e2e_other.XXXXXX")
trap 'rm -rf "$root" "$other"' EXIT
cp -a "$root/." "$other/"
rm "$other/bin/nox_host_state.3.$lib"
expect_refusal "nox_host_state.3.$lib' not found" "${agent[@]}" --root "$other"
cp "$other/bin/libwyrbase.$lib" "$other/bin/nox_host_state.3.$lib"
expect_refusal "has no entry nox_host_state_init" "${agent[@]}" --root "$other"

# A folder of the agent's that others may write in is tightened, with one line. Wine shows a folder others
# may write with Everyone's write entry, and keeps the DACL the agent gives it as the Unix mode without the
# others' write bit.
chmod 0777 "$root/var"
"${agent[@]}" --stop-after 1 >"$root/out.txt" 2>"$root/err.txt" || fail "an open var/: the agent exited non-zero"
if [ "$windows" -eq 1 ]; then
  said="\\var let S-1-1-0 ("
else
  said="$root/var was writable by others (mode 0777): tightened to 0750"
fi
[ "$(grep -cF -- "$said" "$root/err.txt")" -eq 1 ] || fail "an open var/: expected one '$said', got: $(cat "$root/err.txt")"
[ "$(( 0$(stat -c %a "$root/var") & 02 ))" -eq 0 ] || fail "var/ is still open to others: $(stat -c %a "$root/var")"
[ "$windows" -eq 1 ] || [ "$(stat -c %a "$root/var")" = 750 ] || fail "var/ is $(stat -c %a "$root/var"), not 750"

if [ "$windows" -eq 1 ]; then
  # The root itself, which others may write in, is refused: nobody can tell whose it is.
  chmod o+w "$root"
  expect_refusal "lets S-1-1-0 (" "${agent[@]}" --stop-after 1
  chmod o-w "$root"
  grep -qF "agent root " "$root/err.txt" || fail "the root's refusal does not say it is the agent root"
fi

# Two agents on one root, the second started through another spelling of the root's path: it exits
# non-zero before writing anything and names the first one's process (its pid; under Wine the Windows one).
"${agent[@]}" --stop-after 6 >/dev/null 2>&1 &
first=$!
endpoint_up() { [ -e "$root/var/run/agent.sock" ] || [ -e "$root/var/run/agent.pipe" ]; }
wait_for 10 endpoint_up || fail "the first agent's IPC endpoint did not appear"
if [ "$windows" -eq 1 ]; then
  native="Z:$(printf '%s' "$root" | tr / '\\')"
  spellings=("$native\\bin\\.." "$(printf '%s' "$native" | tr '[:lower:]' '[:upper:]')")
  want="another agent runs on this root (pid "
else
  ln -s "$root" "$other/link"
  spellings=("$other/link" "$root/bin/..")
  want="another agent runs on this root (pid $first)"
fi
for spelling in "${spellings[@]}"; do
  expect_refusal "$want" "${agent[@]}" --root "$spelling" --stop-after 1
done
wait "$first" || fail "first agent exited non-zero"
finish
