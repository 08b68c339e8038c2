# The Windows half of tls_e2e_test.sh (sourced by it, with the certificates made): WinHTTP against the test
# receiver over https with a throw-away CA given as ca_file. The right CA delivers everything; a CA that did
# not sign the server's certificate is a TLS failure whose line says why, and the server gets no batch
# (WinHTTP has written the request's line and headers by the time the certificate can be judged: hence
# ca_file with a token is refused with a line, as is cert_file). Nothing is lost by the refused runs.
start_receiver tls --cert "$pki/server.pem" --key "$pki/server.key"
# By name: Wine's WinHTTP does not match a certificate's IP address names (it fails the handshake with
# 12157 unless the name check is turned off), and the name check must stay on.
url="https://localhost:$port/ingest"
getent hosts localhost >/dev/null ||
  { fail "this machine does not resolve localhost (no entry in /etc/hosts): WinHTTP needs the name"; finish; }
conf() { # conf CA [EXTRA]
  printf 'url = %s\nca_file = %s\n%s' "$url" "$(winepath -w "$pki/$1.pem")" "${2:-}" >"$root/etc/upload.conf"
}
run() { # run SECONDS: the agent with the fixtures for that long
  start_agent --assets "$fixtures" --stop-after "$1" && stop_agent
}

conf other-ca
run 6
[ "$(lines_of "$root/tls.got")" -eq 0 ] || fail "with a wrong CA the server took $(lines_of "$root/tls.got") envelopes"
python3 - "$root/tls.requests" <<'PY' || fail "requests: see above"
import json, sys
try:
    reqs = [json.loads(l) for l in open(sys.argv[1])]
except FileNotFoundError:
    reqs = []
if any(r.get("lines", 0) > 0 for r in reqs):
    print("FAIL: a batch reached the server a wrong CA signed")
    sys.exit(1)
print("a wrong CA: %d requests reached the server with their headers only" % len(reqs))
PY
status last_error | grep -q "^TLS failure: the server's certificate: it is not signed by a certificate of ca_file" ||
  fail "a wrong CA says: '$(status last_error)'"
echo "refused as expected: $(status last_error)"

printf -v tok 'token_file = %s\n' "$(winepath -w "$pki/token")"
conf ca "$tok"
run 4
grep -qF "ca_file together with token_file or user is not supported by the Windows transport" <(tr -d '\r' <"$agent_log") ||
  fail "no line refusing ca_file with a token"
[ "$(lines_of "$root/tls.got")" -eq 0 ] || fail "delivered with ca_file and a token"

printf -v client 'cert_file = %s\nkey_file = %s\n' "$(winepath -w "$pki/client.pem")" "$(winepath -w "$pki/client.key")"
conf ca "$client"
run 4
grep -qF "cert_file and key_file are not supported by the Windows transport" <(tr -d '\r' <"$agent_log") ||
  fail "no line refusing the client certificate"
[ "$(lines_of "$root/tls.got")" -eq 0 ] || fail "delivered with a refused client certificate"

conf ca
all() { [ "$(lines_of "$root/tls.got")" -ge 39 ]; }
start_agent --assets "$fixtures" --stop-after 15 && { wait_for 15 all; stop_agent; }
all || fail "over https with ca_file the receiver holds $(lines_of "$root/tls.got"), not 39: $(status last_error)"
finish
