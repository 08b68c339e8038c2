# Helpers of the store tests, on top of tests/e2e/lib.sh: a private ClickHouse (deploy/clickhouse) on
# 127.0.0.1 with the schema applied, stopped on every exit; the agent's upload.conf pointing at it.
. "$(dirname "${BASH_SOURCE[0]}")/../e2e/lib.sh"
store_src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
ch=$store_src/deploy/clickhouse
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
store=$root.store
# The programs a test has running at the moment (cleared once waited for), killed on every exit.
child_pid=
agent_pid=
trap '[ -n "$child_pid" ] && kill -KILL "$child_pid" 2>/dev/null; [ -n "$agent_pid" ] && kill -KILL "$agent_pid" 2>/dev/null
  declare -F stop_cluster >/dev/null && stop_cluster
  "$ch/private-server.sh" stop "$store"; rm -rf "$root" "$store"' EXIT

# start_store: the server and the schema; exits 77 (skipped, with the reason) where ClickHouse is not
# installed.
start_store() {
  local out rc
  out=$("$ch/private-server.sh" start "$store" 2>&1)
  rc=$?
  if [ "$rc" -eq 77 ]; then
    echo "SKIP: $out"
    exit 77
  fi
  [ "$rc" -eq 0 ] || { echo "FAIL: the private ClickHouse did not start: $out"; exit 1; }
  http_port=$(cat "$store/http_port")
  tcp_port=$(cat "$store/tcp_port")
  chq --multiquery <"$ch/schema.sql" || { echo "FAIL: schema.sql was not applied"; exit 1; }
}
stop_store() { "$ch/private-server.sh" stop "$store"; }
restart_store() { "$ch/private-server.sh" restart "$store" || { echo "FAIL: the store did not start again"; exit 1; }; }

# chq ARGS...: clickhouse-client on the private server.
chq() { clickhouse-client --host 127.0.0.1 --port "$tcp_port" "$@"; }

# write_upload_conf [EXTRA LINE...]: ROOT/etc/upload.conf delivering into the store.
write_upload_conf() {
  mkdir -p "$root/etc"
  {
    echo "url = http://127.0.0.1:$http_port/?query=INSERT%20INTO%20inventory.envelopes%20FORMAT%20JSONEachRow&input_format_skip_unknown_fields=1"
    for l in "$@"; do echo "$l"; done
  } >"$root/etc/upload.conf"
}
