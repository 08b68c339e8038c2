#!/usr/bin/env bash
# A slow link delivers: the test receiver reads at 512 bytes a second with a small receive buffer, so a batch
# takes seconds to cross; there is no total timeout, only a connection timeout and a low-speed limit, so
# every envelope arrives. The throughput the receiver saw is printed. Short on purpose: 20 small envelopes.
. "$(dirname "$0")/delivery_lib.sh"
install_root
driver=("$2")
[ "$windows" -eq 1 ] && driver=(wine "$2")
mkdir -p "$root/etc"
echo throttle:512 >"$root/slow.mode"
start_receiver slow --rcvbuf 2048
# 20 envelopes of about 200 bytes: one batch of about 4.3 KB, about 8 s at 512 B/s. A stall (nothing moving
# for timeout_seconds) would still be cut short.
printf 'url = http://127.0.0.1:%s/ingest\nlow_speed_limit = 64\ntimeout_seconds = 20\nconnect_timeout_seconds = 5\n' \
  "$port" >"$root/etc/upload.conf"
start=$(date +%s)
"${driver[@]}" "$root" 1 20 --drain 60 >"$root/acked" 2>"$root/driver.err" ||
  fail "not drained over the slow link: $(cat "$root/driver.err"); $(status last_error)"
took=$(($(date +%s) - start))
[ "$(lines_of "$root/slow.got")" -ge 20 ] || fail "the receiver holds $(lines_of "$root/slow.got") envelopes, not 20"
python3 - "$root/slow.requests" "$took" <<'PY' || fail "requests: see above"
import json, sys
reqs = [json.loads(l) for l in open(sys.argv[1])]
done = [r for r in reqs if r.get("read_seconds") is not None and r["lines"] > 0]
if not done:
    print("FAIL: no throttled request")
    sys.exit(1)
sent = sum(r["bytes"] for r in done)
secs = sum(r["read_seconds"] for r in done)
print("slow link: %d requests, %d bytes read in %.1f s by the receiver: %.0f bytes a second (drained in %s s)"
      % (len(reqs), sent, secs, sent / secs if secs else 0, sys.argv[2]))
if max(r["read_seconds"] for r in done) < 4:
    print("FAIL: the link was not slow (the longest batch took %.1f s)" % max(r["read_seconds"] for r in done))
    sys.exit(1)
PY
finish
