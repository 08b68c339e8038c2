#!/usr/bin/env bash
# The installed agent starts the plug-in, which runs its start-up sequence and logs every step.
. "$(dirname "$0")/lib.sh"
install_root

"${agent[@]}" --stop-after 2 >"$root/out.txt" 2>"$root/err.txt"
rc=$?
[ "$rc" -eq 0 ] || fail "agent exited $rc: $(cat "$root/err.txt")"

log="$root/var/log/agent/host_state/host_state.log"
[ -f "$log" ] || { fail "no log at $log"; finish; }
expect_order "$log" "poll to host_state." "=initialize_log" "initialize_log success. ret: 0" \
  "load_keepalive_resource success. ret: 0" "reg_module success. ret: 0" "init_keepalive success. ret: 0" \
  "initialize_asset_mutex success. ret: 0" "initialize_ipc_handler success. ret: 0" \
  "work_thread_func init suc." "host-state-agent stopping" "host-state-agent stopped"
# Lines carry the UTC time with milliseconds, the severity name and the source position.
grep -qE '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z LOG_DEBUG host_state\.cpp:[0-9]+ initialize_log success\. ret: 0$' "$log" ||
  fail "step line not in the log line layout"
for d in var/data var/outbox var/run; do [ -d "$root/$d" ] || fail "agent did not create $d"; done
if [ "$windows" -eq 0 ]; then
  [ "$(stat -c %a "$root/var/run")" = 700 ] || fail "var/run is not owner-only"
fi
for endpoint in agent.sock agent.pipe; do
  [ -e "$root/var/run/$endpoint" ] && fail "IPC endpoint $endpoint left behind after stop"
done

# The install lays out etc/ with examples of the settings files, which nothing reads.
for f in log.conf asset_collection.conf module_switch.conf; do
  [ -f "$root/etc/$f.example" ] || fail "install left no etc/$f.example"
  [ -e "$root/etc/$f" ] && fail "install wrote etc/$f itself"
done

# Log settings from etc/log.conf, read at start: the level drops the debug lines, a line that cannot be
# used is reported by its number and changes nothing.
printf 'level = info\nrotate_size = 64K\nlevel = chatty\ncolour = blue\n' >"$root/etc/log.conf"
rm -f "$log"
"${agent[@]}" --stop-after 2 >"$root/out.txt" 2>"$root/err.txt" || fail "agent with log.conf: $(cat "$root/err.txt")"
tr -d '\r' <"$root/err.txt" >"$root/err2.txt"
expect_line "$root/err2.txt" "line 3: level is crit, err, info or debug"
expect_line "$root/err2.txt" "line 4: unknown setting"
expect_line "$log" "work_thread_func init suc."
grep -q " LOG_DEBUG " "$log" && fail "level = info still wrote LOG_DEBUG lines"
grep -q " LOG_INFO " "$log" || fail "level = info wrote no LOG_INFO line"
finish
