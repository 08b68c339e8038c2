#!/usr/bin/env bash
# HTTP basic authentication, as a store such as ClickHouse wants it: upload.conf's user and password_file,
# against the test receiver on 127.0.0.1 asking for that user and password. Every batch carries them and all
# is delivered; the password never reaches the log or the status. A password file others may read, and basic
# authentication in the clear to an address that is not loopback, are bad settings: said with their key and
# line, nothing sent, nothing lost.
. "$(dirname "$0")/delivery_lib.sh"
install_root
as_program driver "$2"
mkdir -p "$root/etc"
password="pw-$(od -An -N9 -tx1 /dev/urandom | tr -d ' \n') with blanks"
printf '%s\n' "$password" >"$root/etc/store.password"
chmod 600 "$root/etc/store.password"
start_receiver store --basic "inventory:$password"
conf="$root/etc/upload.conf"
printf 'url = http://127.0.0.1:%s/?query=INSERT\nuser = inventory\npassword_file = store.password\n' "$port" >"$conf"

"${driver[@]}" "$root" 1 30 --drain 30 >"$root/acked" 2>"$root/driver.err" ||
  fail "not drained with basic authentication: $(cat "$root/driver.err"); state '$(status state)': $(status detail) $(status last_error)"
[ "$(lines_of "$root/store.got")" -eq 30 ] || fail "the receiver holds $(lines_of "$root/store.got") envelopes, not 30"
python3 - "$root/store.requests" <<'PY' || fail "requests: see above"
import json, sys
reqs = [json.loads(l) for l in open(sys.argv[1])]
bad = [r for r in reqs if not r.get("basic_ok")]
if not reqs or bad:
    print("FAIL: requests without the user and password:", len(bad), "of", len(reqs))
    sys.exit(1)
PY
for f in "$agent_log" "$root/var/outbox/delivery.json" "$root/driver.err"; do
  [ -f "$f" ] && grep -qF "pw-" "$f" && fail "the password is in $f"
done

# refused CONF_TEXT EXPECTED: the settings are refused with that line; nothing reaches the receiver.
refused() {
  [ -n "$1" ] && printf '%s' "$1" >"$conf"
  local before
  before=$(wc -l <"$root/store.requests")
  "${driver[@]}" "$root" 100 3 --drain 4 >/dev/null 2>&1 && fail "drained with bad settings: $1"
  local said
  said=$(tr -d '\r' <"$agent_log" | grep -F "LOG_ERR" | grep -F -- "upload.conf: ${2#upload.conf: }" | grep -F "delivery waits until the file is fixed" | tail -n 1)
  [ -n "$said" ] || fail "no LOG_ERR line with '$2'"
  [ "$(wc -l <"$root/store.requests")" -eq "$before" ] || fail "a request was sent with: $1"
  grep -qF "pw-" "$agent_log" "$root/var/outbox/delivery.json" && fail "the password is in the log or the status"
  echo "refused as expected: ${said#*upload.conf: }"
}
if [ "$windows" -eq 0 ]; then
  chmod 644 "$root/etc/store.password"
  refused "$(printf 'url = http://127.0.0.1:%s/\nuser = inventory\npassword_file = store.password\n' "$port")" \
    "password_file (line 3): the file is refused: it is readable by others (mode 0644); let only its owner read it (chmod 600)"
  chmod 600 "$root/etc/store.password"
fi
# 192.0.2.1 is a documentation address: refused before anything is sent there.
refused "$(printf 'user = inventory\npassword_file = store.password\nurl = http://192.0.2.1:8123/\n')" \
  "user (line 1): basic authentication needs an https url or a loopback address"

# upload.conf made a link to a file outside the root (a shadow file, say): refused, and nothing of that
# file is shown.
shadow=$(mktemp "${TMPDIR:-/tmp}/nox_shadow.XXXXXX")
trap 'for p in "${receiver_pids[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$root" "$shadow"' EXIT
printf 'root:$6$s3cr3t-hash:19000:0:99999:7:::\nurl = http://127.0.0.1:%s/\n' "$port" >"$shadow"
rm -f "$conf"
ln -s "$shadow" "$conf"
refused "" "upload.conf: leads out of the agent root (a link to a file elsewhere): refused"
grep -qF "s3cr3t" "$agent_log" "$root/var/outbox/delivery.json" && fail "the linked file's text is shown"
rm -f "$conf"

# Fixed again: what the refused runs handed over is delivered too.
printf 'url = http://127.0.0.1:%s/\nuser = inventory\npassword_file = store.password\n' "$port" >"$conf"
"${driver[@]}" "$root" 200 1 --drain 30 >/dev/null 2>"$root/driver.err" || fail "not drained after the fix: $(cat "$root/driver.err")"
[ "$(status queued_envelopes)" = 0 ] || fail "$(status queued_envelopes) still queued"
finish
