#!/usr/bin/env bash
# What an operator sees of the agent's problems outside its log: the log lines an operator acts on (a refused
# setting, a failing delivery) are copied to standard error, in journald's form ("<3>host-state-agent: ...")
# when JOURNAL_STREAM names standard error, as plain "host-state-agent: ..." lines otherwise (and always on
# Windows, whose console has no journal); the plug-in's normal outcomes ("assetinfo result is zero") stay in
# the log alone, and the copy holds exactly the log's operator lines, never more.
. "$(dirname "$0")/lib.sh"
install_root
conf="$root/etc/upload.conf"
# The sample host without its database document: the plug-in logs "assetinfo result is zero" for it.
assets_dir="$root/assets"
mkdir -p "$assets_dir"
cp "$root/share/host_state/fixtures"/*.json "$assets_dir/"
rm -f "$assets_dir/HOST_DATABASE.json"
assets=$assets_dir
[ "$windows" -eq 1 ] && assets="Z:$(printf '%s' "$assets" | tr / '\\')"
closed_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
refused="url (line 1): is neither an http:// nor an https:// address"
failing="envelopes to http://127.0.0.1:$closed_port/ failed: "

# The lines of the log that the copy takes: crit, err and warning, less the plug-in's normal outcomes, and
# the plug-in's recoveries.
operator_lines() {
  grep -E ' LOG_(CRIT|ERR|WARNING) | LOG_INFO [^ ]+ sequence store works again' "$agent_log" |
    grep -vF -e 'assetinfo result is zero' \
    -e 'cfg center plugin not running.' | wc -l
}

# run_case NAME STREAM URL WANT: one run with upload.conf's url = URL and JOURNAL_STREAM as STREAM says
# (unset; stderr: the dev:inode of standard error; other: a stream that is not standard error), until
# standard error shows WANT; then the form of every line on it is checked.
run_case() {
  local name=$1 stream=$2 url=$3 want=$4 form
  printf 'url = %s\n' "$url" >"$conf"
  clear_outbox
  : >"$root/err.txt"
  case $stream in
    unset) unset JOURNAL_STREAM ;;
    stderr) export JOURNAL_STREAM="$(stat -c '%d:%i' "$root/err.txt")" ;;
    other) export JOURNAL_STREAM="$(stat -c '%d:%i' "$root/etc")" ;;
  esac
  form=plain
  [ "$stream" = stderr ] && [ "$windows" -eq 0 ] && form=journal
  local stop=()
  [ "$windows" -eq 1 ] && stop=(--stop-after 10)
  if start_agent --assets "$assets" "${stop[@]}"; then
    shows() { grep -qF -- "$want" "$root/err.txt"; }
    wait_for 30 shows || fail "$name: standard error never showed '$want'"
    stop_agent
  fi
  unset JOURNAL_STREAM
  grep -v '^wine: ' "$root/err.txt" | tr -d '\r' >"$root/err.lines"
  if [ "$form" = journal ]; then
    expect_line "$root/err.lines" "<3>host-state-agent: upload: "
    ! grep -vqE '^<[234]>host-state-agent: ' "$root/err.lines" ||
      fail "$name: a line without journald's priority: $(grep -vE '^<[234]>host-state-agent: ' "$root/err.lines" | head -n 3)"
  else
    ! grep -vqE '^host-state-agent: ' "$root/err.lines" ||
      fail "$name: a line that is not plain: $(grep -vE '^host-state-agent: ' "$root/err.lines" | head -n 3)"
  fi
  grep -qF "assetinfo result is zero" "$agent_log" || fail "$name: the case without a database did not arise"
  ! grep -qF "assetinfo result is zero" "$root/err.lines" || fail "$name: a normal outcome reached standard error"
  local copied logged
  copied=$(grep -c 'host-state-agent: ' "$root/err.lines")
  logged=$(operator_lines)
  [ "$copied" -eq "$logged" ] || fail "$name: $copied lines on standard error for $logged operator lines in the log"
}

if [ "$windows" -eq 0 ]; then
  run_case "refused, no journal" unset "htps://x" "$refused"
  run_case "refused, journal" stderr "htps://x" "$refused"
  run_case "refused, journal elsewhere" other "htps://x" "$refused"
  run_case "failing, no journal" unset "http://127.0.0.1:$closed_port/" "$failing"
  run_case "failing, journal" stderr "http://127.0.0.1:$closed_port/" "$failing"
else
  # Windows: plain lines whatever the environment says.
  run_case "refused" stderr "htps://x" "$refused"
  run_case "failing" stderr "http://127.0.0.1:$closed_port/" "$failing"
fi
finish
