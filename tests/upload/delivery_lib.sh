# Helpers of the delivery scripts, on top of tests/e2e/lib.sh: the test receiver on 127.0.0.1, the
# delivery status, and waits with a bound.
. "$(dirname "${BASH_SOURCE[0]}")/../e2e/lib.sh"
upload_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Only loopback is spoken to: no proxy from the environment.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
receiver_pids=()
trap 'for p in "${receiver_pids[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$root"' EXIT

# start_receiver NAME [ARGS...]: a receiver recording into $root/NAME.got (accepted lines) and
# $root/NAME.requests, answering as $root/NAME.mode says; its port in $port.
start_receiver() {
  local name=$1
  shift
  [ -f "$root/$name.mode" ] || echo 200 >"$root/$name.mode"
  rm -f "$root/$name.port"
  python3 "$upload_dir/receiver.py" --port-file "$root/$name.port" --record "$root/$name.got" \
    --requests "$root/$name.requests" --mode-file "$root/$name.mode" "$@" 2>"$root/$name.err" &
  receiver_pids+=($!)
  wait_for 5 test -s "$root/$name.port"
  port=$(cat "$root/$name.port" 2>/dev/null) || { echo "receiver $name did not start: $(cat "$root/$name.err")"; exit 1; }
}

# status FIELD: a field of ROOT/var/outbox/delivery.json ("" when there is none).
status() { delivery_field "$1"; }

lines_of() { [ -f "$1" ] && wc -l <"$1" || echo 0; }
