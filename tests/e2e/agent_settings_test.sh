#!/usr/bin/env bash
# The agent's log settings as outside input, and its signals: a bad ROOT/etc/log.conf is reported by line
# number and key, never by its text, and the log falls back to info; a log.conf that is a link out of the root
# is refused, one inside it is read. On Linux: SIGHUP after logrotate renamed the log makes the agent write a
# new log file and keep running; SIGTERM stops it cleanly.
. "$(dirname "$0")/lib.sh"
install_root
outside=$(mktemp -d "${TMPDIR:-/tmp}/nox_e2e_outside.XXXXXX")
trap 'rm -rf "$root" "$outside"' EXIT
log="$root/var/log/agent/host_state/host_state.log"
conf="$root/etc/log.conf"
assets=$root/share/host_state/fixtures
[ "$windows" -eq 1 ] && assets="Z:$(printf '%s' "$assets" | tr / '\\')"

# run_once: a short run from an empty log folder; standard error in $root/err.txt.
run_once() {
  rm -rf "$root/var/log"
  "${agent[@]}" --assets "$assets" --stop-after 2 >/dev/null 2>"$root/err.raw"
  local rc=$?
  grep -v '^wine: ' "$root/err.raw" | tr -d '\r' >"$root/err.txt"
  [ "$rc" -eq 0 ] || fail "agent exited $rc: $(cat "$root/err.txt")"
}

# A file full of mistakes, one of them holding what must never reach a message.
printf '%s\n' 'level = loud' 'rotate_size = 17179869185G' 'root:$6$secretsalt$secrethash:19000:0:99999:7:::' \
  'colour = crimson' 'rotate_size = 5G' >"$conf"
run_once
expect_line "$root/err.txt" "etc/log.conf: line 1: level is crit, err, info or debug"
expect_line "$root/err.txt" "etc/log.conf: line 2: rotate_size is a size from 64K to 4G"
expect_line "$root/err.txt" "etc/log.conf: line 3: not key = value"
expect_line "$root/err.txt" "etc/log.conf: line 4: unknown setting"
expect_line "$root/err.txt" "etc/log.conf: line 5: rotate_size is a size from 64K to 4G"
expect_line "$root/err.txt" "etc/log.conf: the log level is info until the file is mended"
for secret in loud 17179869185 secretsalt colour crimson; do
  ! grep -qF -- "$secret" "$root/err.txt" "$log" || fail "the settings file's text '$secret' was echoed"
done
grep -q ' LOG_INFO ' "$log" || fail "no LOG_INFO line in the log at the fallback level"
! grep -q ' LOG_DEBUG ' "$log" || fail "LOG_DEBUG lines written at the fallback level info"

# A link out of the root is refused (and nothing of its target shown); a link inside the root is read.
printf '%s\n' 'level = debug' 'outside-secret' >"$outside/log.conf"
rm -f "$conf"
ln -s "$outside/log.conf" "$conf"
run_once
expect_line "$root/err.txt" "log.conf is a link out of the agent root: refused"
! grep -qF outside-secret "$root/err.txt" || fail "the linked file's text was echoed"
! grep -q ' LOG_DEBUG ' "$log" || fail "a log.conf linked out of the root was read"
printf '%s\n' 'level = err' >"$root/etc/log.conf.mine"
rm -f "$conf"
ln -s "$root/etc/log.conf.mine" "$conf"
run_once
[ ! -s "$root/err.txt" ] || fail "a log.conf linked inside the root: $(cat "$root/err.txt")"
! grep -q ' LOG_INFO ' "$log" || fail "level = err through a link inside the root was not read"
rm -f "$conf" "$root/etc/log.conf.mine"

if [ "$windows" -eq 0 ]; then
  # logrotate's way: rename, then SIGHUP; the agent writes a new file and runs on; then a clean stop.
  rm -rf "$root/var/log"
  "${agent[@]}" --assets "$assets" >/dev/null 2>"$root/err.txt" &
  pid=$!
  wait_for 20 grep -qF "work_thread_func init suc." "$log" 2>/dev/null || fail "the agent did not start"
  mv "$log" "$log.1"
  kill -HUP "$pid"
  wait_for 10 grep -qF "reload: log reopened" "$log" 2>/dev/null
  expect_line "$log" "reload: log reopened, log settings read again"
  ! grep -qF "reload: log reopened" "$log.1" || fail "the reload line went to the renamed log"
  kill -0 "$pid" 2>/dev/null || fail "SIGHUP ended the agent"
  printf '%s\n' 'level = err' >"$conf"
  # A second SIGHUP with level = err read again, then SIGTERM (a pending SIGHUP is taken first): the reload
  # line is not written a second time, and the stop is clean.
  kill -HUP "$pid"
  kill -TERM "$pid"
  wait "$pid"
  rc=$?
  [ "$rc" -eq 0 ] || fail "SIGTERM: the agent exited $rc"
  [ "$(grep -cF "reload: log reopened" "$log")" -eq 1 ] || fail "level = err not in force after SIGHUP"
  # The stop stored the exact next number: one above the last envelope handed to the outbox.
  last=$(outbox_text | grep -o '"seq_id":"[0-9]*"' | grep -o '[0-9]*' | sort -n | tail -n 1)
  stored=$(grep -o '^[0-9]*' "$root/var/data/seq_temp.log" | head -n 1)
  [ -n "$last" ] && [ "$stored" = "$((last + 1))" ] || fail "SIGTERM: stored $stored after seq_id $last"
  rm -f "$conf"
fi
finish
