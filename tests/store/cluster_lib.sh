# Helpers of the cluster tests, on top of store_lib.sh: ZooKeeper (one node) and four private ClickHouse
# servers (deploy/clickhouse/private-server.sh) on 127.0.0.1 as 2 shards x 2 replicas, configured by
# deploy/clickhouse/cluster-config.sh and given deploy/clickhouse/cluster-schema.sh's statements. Folders
# under the test's own; everything stopped on every exit (store_lib.sh's trap calls stop_cluster).
. "$(dirname "${BASH_SOURCE[0]}")/store_lib.sh"
# A stop by a signal (ctest's timeout) runs store_lib.sh's EXIT trap too, so that no server stays behind.
trap 'exit 1' TERM INT HUP
cluster=inventory_cluster
zk=$store.zk
zk_jar=/usr/share/java/zookeeper.jar
zk_pid=
nodes=("$store.n1" "$store.n2" "$store.n3" "$store.n4") # shard 1: n1 n2; shard 2: n3 n4

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# zk_ok: ZooKeeper answers "ruok" with "imok".
zk_ok() {
  python3 - "$(cat "$zk/port")" <<'PY' 2>/dev/null
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1)
s.sendall(b"ruok")
sys.exit(0 if s.recv(8) == b"imok" else 1)
PY
}

# run_zookeeper: starts ZooKeeper from $zk/zoo.cfg and waits until it answers; a failure exits the test.
run_zookeeper() {
  (cd "$zk" && exec java -Xmx256m -cp "$zk:$zk_jar" -Dzookeeper.log.dir="$zk" \
    org.apache.zookeeper.server.ZooKeeperServerMain "$zk/zoo.cfg" >>"$zk/out.log" 2>&1) &
  zk_pid=$!
  wait_for 30 zk_ok || { echo "FAIL: ZooKeeper did not start: $(tail -n 5 "$zk/out.log")"; exit 1; }
}
stop_zookeeper() {
  [ -n "$zk_pid" ] || return 0
  kill -TERM "$zk_pid" 2>/dev/null
  wait "$zk_pid" 2>/dev/null
  zk_pid=
}
start_zookeeper() {
  mkdir -p "$zk/data"
  free_port >"$zk/port"
  cat >"$zk/zoo.cfg" <<CFG
tickTime=500
dataDir=$zk/data
clientPort=$(cat "$zk/port")
clientPortAddress=127.0.0.1
admin.enableServer=false
4lw.commands.whitelist=ruok
CFG
  run_zookeeper
}

# chn N ARGS...: clickhouse-client on node N (1 to 4).
chn() {
  local n=$1
  shift
  clickhouse-client --host 127.0.0.1 --port "$(cat "${nodes[$((n - 1))]}/tcp_port")" "$@"
}
zk_session() { chn "$1" --query "SELECT count() FROM system.zookeeper WHERE path = '/'" >/dev/null 2>&1; }
node_http() { cat "${nodes[$(($1 - 1))]}/http_port"; }

# start_cluster: ZooKeeper, the four servers, their cluster configuration and the cluster's schema.
# Exits 77 (skipped, with the reason) where ZooKeeper (and Java) or ClickHouse is not installed.
start_cluster() {
  command -v java >/dev/null && [ -f "$zk_jar" ] || skip "ZooKeeper is not installed (apt-get install zookeeper)"
  command -v clickhouse-server >/dev/null || skip "clickhouse-server is not installed"
  start_zookeeper
  local i pids=() out
  for i in 0 1 2 3; do
    "$ch/private-server.sh" start "${nodes[$i]}" >"$store.start$i.log" 2>&1 &
    pids+=($!)
  done
  for i in 0 1 2 3; do
    wait "${pids[$i]}" || { echo "FAIL: node $((i + 1)) did not start: $(cat "$store.start$i.log")"; exit 1; }
  done
  {
    echo "cluster $cluster"
    echo "zookeeper 127.0.0.1:$(cat "$zk/port")"
    for i in 0 1 2 3; do echo "node $((i / 2 + 1)) 127.0.0.1:$(cat "${nodes[$i]}/tcp_port")"; done
  } >"$store.nodes"
  out=$("$ch/cluster-config.sh" "$store.nodes" "$store.cfg" 2>&1) || { echo "FAIL: cluster-config.sh: $out"; exit 1; }
  # Each server takes its fragments from config.d/ and users.d/ beside its config.xml and users.xml.
  pids=()
  for i in 0 1 2 3; do
    cp -r "$store.cfg/127.0.0.1_$(cat "${nodes[$i]}/tcp_port")"/. "${nodes[$i]}/"
    "$ch/private-server.sh" restart "${nodes[$i]}" >"$store.start$i.log" 2>&1 &
    pids+=($!)
  done
  for i in 0 1 2 3; do
    wait "${pids[$i]}" || { echo "FAIL: node $((i + 1)) did not start as a cluster node: $(cat "$store.start$i.log")"; exit 1; }
  done
  # 18.16 crashes on an ON CLUSTER statement that comes before its ZooKeeper session: each node reads
  # ZooKeeper first.
  for i in 1 2 3 4; do
    poll=0.2 wait_for 30 zk_session "$i" || { echo "FAIL: node $i has no ZooKeeper session"; exit 1; }
  done
  "$ch/cluster-schema.sh" "$cluster" >"$store.cluster.sql" || { echo "FAIL: cluster-schema.sh"; exit 1; }
  chn 1 --multiquery <"$store.cluster.sql" >"$store.ddl.out" || { echo "FAIL: the cluster's schema was not applied"; exit 1; }
}

# sync_replicas TABLE...: every node has fetched every part of these local tables that another replica took
# (a 2xx of a synchronous insert means one replica has the rows; a read may be served by the other).
sync_replicas() {
  local n t
  for n in 1 2 3 4; do
    for t in "$@"; do
      chn "$n" --query "SYSTEM SYNC REPLICA $t" || { fail "node $n did not catch up on $t"; return 1; }
    done
  done
}

stop_cluster() {
  trap '' TERM INT HUP
  local n pids=()
  for n in "${nodes[@]}"; do
    "$ch/private-server.sh" stop "$n" &
    pids+=($!)
  done
  wait "${pids[@]}"
  stop_zookeeper
  rm -rf "$store".*
}

# The agents' url for the cluster (upload.conf.example's cluster form) on node N.
cluster_url() {
  echo "http://127.0.0.1:$(node_http "$1")/?query=INSERT%20INTO%20inventory.envelopes_insert%20FORMAT%20JSONEachRow&input_format_skip_unknown_fields=1&insert_distributed_sync=1"
}
