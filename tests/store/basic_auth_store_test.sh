#!/usr/bin/env bash
# The store's own credentials: upload.conf's `user` and `password_file` sent as HTTP basic authentication
# to a private ClickHouse whose user "agent" has a password and may use the inventory database only. The
# envelopes are stored; the password is in no log line and no status.
. "$(dirname "$0")/store_lib.sh"
driver=$2
install_root
start_store
mkdir -p "$root/etc"
(umask 077 && cp "$store/agent.password" "$root/etc/clickhouse.password")
write_upload_conf "user = agent" "password_file = clickhouse.password"
if ! "$driver" "$root" 1 50 --quiet --drain 20 2>"$root/drain.err"; then
  fail "not delivered with the store's user and password: $(cat "$root/drain.err"); last error: $(delivery_field last_error)"
fi
[ "$(chq --query "SELECT uniqExact(seq_id) FROM inventory.envelopes WHERE host_uuid = 'driver'")" = 50 ] ||
  fail "the store does not hold the 50 envelopes"
password=$(cat "$store/agent.password")
if grep -rqF -- "$password" "$root/var" 2>/dev/null; then fail "the password is written under ROOT/var"; fi
finish
