#!/usr/bin/env bash
# Delivery over https with mutual TLS (under Wine: ca_file only, see tls_windows.sh), against the test
# receiver with a throw-away CA, server and client
# certificate made here by openssl: the right CA, the client certificate and the bearer token deliver (the
# token reaches the server and never the log or the status); a CA that did not sign the server's certificate
# is refused, and so is a connection without a client certificate, by the server. Nothing is delivered or
# lost by the refused runs: the next good run delivers all of it.
. "$(dirname "$0")/delivery_lib.sh"
install_root
command -v openssl >/dev/null || { echo "openssl is needed"; exit 1; }
fixtures="$root/share/host_state/fixtures"
pki="$root/pki"
mkdir -p "$pki" "$root/etc"
make_ca() { # make_ca NAME
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$pki/$1.key" \
    -out "$pki/$1.pem" -days 2 -subj "/CN=$1" 2>/dev/null
}
make_cert() { # make_cert NAME CA EXT
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$pki/$1.key" -out "$pki/$1.csr" \
    -subj "/CN=$1" 2>/dev/null &&
    openssl x509 -req -in "$pki/$1.csr" -CA "$pki/$2.pem" -CAkey "$pki/$2.key" -CAcreateserial -days 2 \
      -out "$pki/$1.pem" -extfile <(printf '%s\n' "$3") 2>/dev/null
}
make_ca ca && make_ca other-ca &&
  make_cert server ca "subjectAltName=DNS:localhost,IP:127.0.0.1" &&
  make_cert client ca "extendedKeyUsage=clientAuth" || { echo "openssl could not make the certificates"; exit 1; }
token="tok-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
printf '%s\n' "$token" >"$pki/token"
# Secrets only their owner may read: the agent refuses them otherwise.
chmod 600 "$pki/token" "$pki"/*.key
if [ "$windows" -eq 1 ]; then
  # WinHTTP: ca_file is judged against the server's chain; client certificates are refused with a line.
  . "$(dirname "$0")/tls_windows.sh"
  exit
fi
start_receiver tls --cert "$pki/server.pem" --key "$pki/server.key" --ca "$pki/ca.pem" --token "$token"
url="https://127.0.0.1:$port/ingest"

# conf CA [CLIENT]: the settings with that CA, and the client certificate when CLIENT is given.
conf() {
  {
    printf 'url = %s\nca_file = %s\ntoken_file = %s\n' "$url" "$pki/$1.pem" "$pki/token"
    [ $# -gt 1 ] && printf 'cert_file = %s\nkey_file = %s\n' "$pki/$2.pem" "$pki/$2.key"
  } >"$root/etc/upload.conf"
}

# refused_run CA [CLIENT]: a run that must deliver nothing and say why in the status.
refused_run() {
  conf "$@"
  local before
  before=$(lines_of "$root/tls.got")
  start_agent --assets "$fixtures" || return
  retrying() { [ "$(status state)" = retrying ]; }
  wait_for 6 retrying || fail "with CA $1 ${2:-and no client certificate} the status says '$(status state)'"
  stop_agent
  [ "$(lines_of "$root/tls.got")" -eq "$before" ] || fail "delivered with CA $1 ${2:-and no client certificate}"
  echo "refused as expected: $(status last_error)"
}

refused_run other-ca client
status last_error | grep -q '^TLS failure' || fail "a wrong CA is not a TLS failure: $(status last_error)"
refused_run ca
status last_error | grep -qE '^(TLS failure|connection failed)' ||
  fail "no client certificate: '$(status last_error)'"

conf ca client
all() { [ "$(lines_of "$root/tls.got")" -ge 39 ]; }
start_agent --assets "$fixtures" && { wait_for 10 all || fail "over https the receiver holds $(lines_of "$root/tls.got"), not 39"; stop_agent; }
[ "$(status queued_envelopes)" = 0 ] || fail "$(status queued_envelopes) still queued"
python3 - "$root/tls.requests" <<'PY' || fail "requests: see above"
import json, sys
reqs = [json.loads(l) for l in open(sys.argv[1])]
ok = [r for r in reqs if r["mode"] == "200" and r["lines"] > 0]
if not ok or not all(r["token_ok"] for r in ok):
    print("FAIL: a request without the token", [r for r in ok if not r["token_ok"]][:1])
    sys.exit(1)
PY
for f in "$agent_log" "$root/var/outbox/delivery.json" "$root/err.txt" "$root/out.txt"; do
  grep -qF "$token" "$f" && fail "the token is in $f"
done
finish
