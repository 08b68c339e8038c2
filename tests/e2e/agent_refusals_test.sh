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

if [ "$windows" -eq 1 ]; then
  # A root, or a folder of it, that others may write in is refused. Wine keeps no DACL that is set; it shows
  # one made from the Unix mode, with Everyone's write entry for a folder others may write.
  for rel in var .; do
    chmod o+w "$root/$rel"
    expect_refusal "lets S-1-1-0 (" "${agent[@]}" --stop-after 1
    chmod o-w "$root/$rel"
  done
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
