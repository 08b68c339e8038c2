#!/usr/bin/env bash
# A private ClickHouse server for trying the store and for the tests: Debian's clickhouse-server run as an
# ordinary process from a folder of its own, listening on 127.0.0.1 only, on free ports chosen now.
#
#   private-server.sh start DIR    config in DIR, data in DIR/data; waits until it answers /ping; then
#                                  DIR/http_port, DIR/tcp_port, DIR/pid; DIR/agent.password holds the
#                                  password of the user "agent" (inserts into inventory only), mode 0600;
#                                  prints one line with both ports
#   private-server.sh stop DIR     stops the server started in DIR (its pid), waits until it has gone
#   private-server.sh restart DIR  starts the stopped server of DIR again: same data, same ports
#
# Exit status of start: 0 ready, 77 clickhouse-server is not installed, 1 it did not start (DIR/log/ has why).
set -u
cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }

stop() {
  local pid
  pid=$(cat "$dir/pid" 2>/dev/null) || return 0
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
  fi
  rm -f "$dir/pid"
  return 0
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start() {
  command -v clickhouse-server >/dev/null || { echo "clickhouse-server is not installed (apt-get install clickhouse-server clickhouse-client)"; return 77; }
  command -v clickhouse-client >/dev/null || { echo "clickhouse-client is not installed (apt-get install clickhouse-client)"; return 77; }
  mkdir -p "$dir/data" "$dir/tmp" "$dir/log" "$dir/user_files"
  dir=$(cd "$dir" && pwd)
  local password
  password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  (umask 077 && printf '%s' "$password" >"$dir/agent.password")
  local sha
  sha=$(printf '%s' "$password" | sha256sum | cut -d' ' -f1)
  cat >"$dir/users.xml" <<XML
<?xml version="1.0"?>
<yandex>
  <profiles><default><max_memory_usage>4000000000</max_memory_usage></default></profiles>
  <users>
    <default>
      <password></password>
      <networks><ip>127.0.0.1</ip><ip>::1</ip></networks>
      <profile>default</profile><quota>default</quota>
    </default>
    <agent>
      <password_sha256_hex>$sha</password_sha256_hex>
      <networks><ip>127.0.0.1</ip><ip>::1</ip></networks>
      <profile>default</profile><quota>default</quota>
      <allow_databases><database>inventory</database></allow_databases>
    </agent>
  </users>
  <quotas><default><interval><duration>3600</duration><queries>0</queries><errors>0</errors>
    <result_rows>0</result_rows><read_rows>0</read_rows><execution_time>0</execution_time></interval></default></quotas>
</yandex>
XML
  local attempt
  for attempt in 1 2 3 4 5; do
    local http tcp inter
    http=$(free_port) tcp=$(free_port) inter=$(free_port)
    cat >"$dir/config.xml" <<XML
<?xml version="1.0"?>
<yandex>
  <logger><level>warning</level><log>$dir/log/server.log</log><errorlog>$dir/log/server.err.log</errorlog>
    <size>10M</size><count>2</count></logger>
  <listen_host>127.0.0.1</listen_host>
  <http_port>$http</http_port>
  <tcp_port>$tcp</tcp_port>
  <interserver_http_port>$inter</interserver_http_port>
  <path>$dir/data/</path>
  <tmp_path>$dir/tmp/</tmp_path>
  <user_files_path>$dir/user_files/</user_files_path>
  <format_schema_path>$dir/format_schemas/</format_schema_path>
  <users_config>$dir/users.xml</users_config>
  <default_profile>default</default_profile>
  <default_database>default</default_database>
  <mark_cache_size>268435456</mark_cache_size>
  <uncompressed_cache_size>268435456</uncompressed_cache_size>
  <max_concurrent_queries>100</max_concurrent_queries>
  <keep_alive_timeout>10</keep_alive_timeout>
  <mlock_executable>false</mlock_executable>
</yandex>
XML
    echo "$http" >"$dir/http_port"
    echo "$tcp" >"$dir/tcp_port"
    if run; then
      echo "clickhouse-server on 127.0.0.1: HTTP port $http, native port $tcp (user agent: $dir/agent.password)"
      return 0
    fi
    # A port taken between choosing and binding: choose again.
    grep -qiE 'address already in use|DB::NetException' "$dir/log/server.err.log" "$dir/log/stdout.log" 2>/dev/null || break
  done
  echo "clickhouse-server did not start; $dir/log/server.err.log:" >&2
  tail -n 5 "$dir/log/server.err.log" "$dir/log/stdout.log" >&2 2>/dev/null
  return 1
}

# Starts the server of DIR/config.xml and waits until it answers; 1 when it does not.
run() {
  local http
  http=$(cat "$dir/http_port")
  clickhouse-server --config-file="$dir/config.xml" >>"$dir/log/stdout.log" 2>&1 &
  echo $! >"$dir/pid"
  local pid=$!
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || break
    [ "$(curl -s --noproxy '*' --max-time 1 "http://127.0.0.1:$http/ping" 2>/dev/null)" = "Ok." ] && return 0
    sleep 0.1
  done
  stop
  return 1
}

case "$cmd" in
  start) start ;;
  restart)
    [ -f "$dir/config.xml" ] || { echo "no server in $dir" >&2; exit 1; }
    stop
    run || { echo "clickhouse-server did not start again; $dir/log/server.err.log:" >&2; tail -n 5 "$dir/log/server.err.log" >&2; exit 1; }
    ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
