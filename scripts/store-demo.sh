#!/usr/bin/env bash
# The whole road in one command: builds the agent, starts a private ClickHouse on 127.0.0.1 (a folder of
# its own, free ports), applies deploy/clickhouse/schema.sql, runs the agent on this host delivering into
# it, and once the first collection is stored prints the answers of deploy/clickhouse/queries.sql.
# Then the agent keeps running and delivering until Ctrl-C (or --stop-after SECONDS); the server and the
# agent are stopped on every exit, and the folder is removed unless --keep is given.
#
#   ./scripts/store-demo.sh [--keep] [AGENT ARGS...]     e.g. --assets fixtures (the sample Windows host)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
keep=0
args=()
for a in "$@"; do
  if [ "$a" = --keep ]; then keep=1; else args+=("$a"); fi
done
for i in "${!args[@]}"; do
  # A fixture folder given relative to the project stays valid from the agent's folder.
  if [ "${args[$i]}" = --assets ] && [ -n "${args[$((i + 1))]:-}" ]; then
    args[$((i + 1))]=$(cd "${args[$((i + 1))]}" && pwd)
  fi
done
./scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" >/dev/null
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

demo=$(mktemp -d "${TMPDIR:-/tmp}/store-demo.XXXXXX")
agent_pid=
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$agent_pid" ] && kill -0 "$agent_pid" 2>/dev/null; then
    kill -TERM "$agent_pid" 2>/dev/null
    wait "$agent_pid" 2>/dev/null || true
  fi
  "$src/deploy/clickhouse/private-server.sh" stop "$demo/clickhouse"
  if [ "$keep" -eq 1 ]; then echo "kept: $demo"; else rm -rf "$demo"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "== a private ClickHouse in $demo/clickhouse"
"$src/deploy/clickhouse/private-server.sh" start "$demo/clickhouse"
http=$(cat "$demo/clickhouse/http_port")
tcp=$(cat "$demo/clickhouse/tcp_port")
client=(clickhouse-client --host 127.0.0.1 --port "$tcp")
"${client[@]}" --multiquery <deploy/clickhouse/schema.sql
echo "   listening on 127.0.0.1:$http (HTTP) and :$tcp (native); schema applied"

root=$demo/agent
cmake --install build/default --prefix "$root" >/dev/null
url="http://127.0.0.1:$http/?query=INSERT%20INTO%20inventory.envelopes%20FORMAT%20JSONEachRow&input_format_skip_unknown_fields=1"
echo "url = $url" >"$root/etc/upload.conf"
echo "== the agent in $root, delivering to $url"
"$root/bin/host-state-agent" --root "$root" "${args[@]}" >"$demo/agent.out" 2>&1 &
agent_pid=$!

# The first collection: the plug-in logs "init coll success." when it is done; then everything it handed
# over is delivered once the sender is idle with nothing queued.
log=$root/var/log/agent/host_state/host_state.log
delivered() {
  python3 - "$root/var/outbox/delivery.json" <<'PY'
import json, sys
try:
    d = json.load(open(sys.argv[1]))
except Exception:
    sys.exit(1)
sys.exit(0 if d.get("state") == "idle" and d.get("queued_envelopes") == 0 and d.get("delivered_envelopes", 0) > 0 else 1)
PY
}
for _ in $(seq 1 1200); do
  kill -0 "$agent_pid" 2>/dev/null || { echo "the agent stopped: $(tail -n 5 "$demo/agent.out")"; exit 1; }
  grep -qF "init coll success." "$log" 2>/dev/null && delivered && break
  sleep 0.1
done
delivered || { echo "the first collection was not delivered in 120 s; $root/var/outbox/delivery.json:"; cat "$root/var/outbox/delivery.json"; exit 1; }
echo "   stored: $("${client[@]}" --query "SELECT count() FROM inventory.envelopes") envelopes, $("${client[@]}" --query "SELECT count() FROM inventory.items") items"

# Each query of queries.sql with its title (the first comment line above it).
python3 - deploy/clickhouse/queries.sql <<'PY' >"$demo/queries.txt"
import re, sys
text = open(sys.argv[1]).read()
for block in re.split(r";\s*\n", text):
    lines = block.strip().splitlines()
    starts = [i for i, l in enumerate(lines) if re.match(r"-- \d+\.", l)]
    title = None
    if starts:
        comment = []
        for l in lines[starts[0]:]:
            if not l.startswith("--"):
                break
            comment.append(l[3:])
        title = " ".join(comment)
    sql = "\n".join(l for l in lines if not l.startswith("--")).strip()
    if title and sql:
        sys.stdout.write(title + "\0" + sql + "\0")
PY
while IFS= read -r -d '' title && IFS= read -r -d '' sql; do
  echo
  echo "== $title"
  "${client[@]}" --format PrettyCompactMonoBlock --query "$sql" >"$demo/answer.txt"
  if [ ! -s "$demo/answer.txt" ]; then
    echo "(no rows)"
  else
    head -n 40 "$demo/answer.txt"
    n=$(wc -l <"$demo/answer.txt")
    [ "$n" -le 40 ] || echo "... ($((n - 41)) rows more)"
  fi
done <"$demo/queries.txt"
echo
echo "== the agent goes on delivering into the store (Ctrl-C stops it and the server)"
echo "   ask your own: clickhouse-client --port $tcp --query \"SELECT event_id, count() FROM inventory.envelopes GROUP BY event_id\""
wait "$agent_pid" || true
agent_pid=
