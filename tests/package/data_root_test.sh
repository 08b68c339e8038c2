#!/usr/bin/env bash
# A data root apart from the programs (the Windows installation: binaries under Program Files, etc and var
# under ProgramData): the agent takes its plug-in and libraries from its own folder, writes nothing but
# etc and var into the data root, and the sequence file ends at the highest number sent + 1.
. "$(dirname "$0")/../e2e/lib.sh"
install_root
data=$(mktemp -d "${TMPDIR:-/tmp}/nox_data_root.XXXXXX")
trap 'rm -rf "$root" "$data"' EXIT
mkdir "$data/etc"
saved_root=$root
root=$data  # the helpers look at the data root
agent_log="$root/var/log/agent/host_state/host_state.log"
stop_args=()
[ "$windows" -eq 1 ] && stop_args=(--stop-after 4)
if start_agent --root "$data" --assets "$saved_root/share/host_state/fixtures" "${stop_args[@]}"; then
  stop_agent
  sent=$(outbox_text | wc -l)
  [ "$sent" -gt 0 ] || fail "the start-up collection sent nothing into the data root"
  last=$(outbox_text | grep -o '"seq_id":"[0-9]*"' | tr -dc '0-9\n' | sort -n | tail -n 1)
  [ "$(cat "$data/var/data/seq_temp.log")" = "$((last + 1))" ] ||
    fail "highest number sent $last, the sequence file holds '$(cat "$data/var/data/seq_temp.log")'"
  extra=$(cd "$data" && ls -A | grep -vxE 'etc|var|out.txt|err.txt|plain' || true)
  [ -z "$extra" ] || fail "the data root holds more than etc and var: $extra"
  # The upload plug-in came from the program's folder too: it took the envelopes into the outbox.
  expect_line "$agent_log" "host-state-agent $("${agent[@]}" --version | tr -d '\r' | cut -d' ' -f2) started the plug-in"
fi
# A root that does not exist, or that has neither bin nor etc (a mistyped --root), is refused and left as
# it was.
mkdir "$data/plain"
for bad in "$data/nowhere" "$data/plain"; do
  "${agent[@]}" --root "$bad" >/dev/null 2>"$data/err.txt" && fail "the root $bad was accepted"
  grep -qF "is not an agent root: it has neither a bin nor an etc folder" "$data/err.txt" ||
    fail "root $bad: $(cat "$data/err.txt")"
done
[ -z "$(ls -A "$data/plain")" ] || fail "the refused root was laid out: $(ls -A "$data/plain")"
root=$saved_root
finish
