#!/usr/bin/env bash
# host-state-agent --check-config: each bad setting of ROOT/etc is told as FILE:LINE: KEY: what is wrong (a
# refused file as FILE: what is wrong) on standard error with exit 1, never with what the file holds; a good
# root answers 0 with nothing on standard error; and the check writes nothing under the root.
. "$(dirname "$0")/lib.sh"
install_root
outside=$(mktemp -d "${TMPDIR:-/tmp}/nox_e2e_outside.XXXXXX")
trap 'rm -rf "$root" "$outside"' EXIT
etc=$root/etc

# check: one --check-config run; standard error in $root/../err.txt (outside the root, which must stay as
# it is), its exit status in $rc.
err=$outside/err.txt
check() {
  "${agent[@]}" --check-config --root "$root" >"$outside/out.txt" 2>"$outside/err.raw"
  rc=$?
  grep -v '^wine: ' "$outside/err.raw" | tr -d '\r' >"$err"
}
clear_etc() { rm -f "$etc"/log.conf "$etc"/upload.conf "$etc"/module_switch.conf "$etc"/asset_collection.conf "$etc"/token; }

# The files of a good root, each case then spoils one of them.
good_root() {
  clear_etc
  printf '%s\n' '# the agent log' 'level = info' 'rotate_size = 10M' >"$etc/log.conf"
  printf '%s\n' 'url = https://ingest.example.internal:8443/v1/envelopes' 'token_file = token' >"$etc/upload.conf"
  printf '%s\n' 'upload = on' >"$etc/module_switch.conf"
  printf '%s\n' 'upload_mask = 0x3' >"$etc/asset_collection.conf"
  printf '%s\n' 'topsecret-token' >"$etc/token"
  chmod 600 "$etc/token"
}

before=$(find "$root" | sort)
good_root
check
[ "$rc" -eq 0 ] || fail "a good root: exit $rc: $(cat "$err")"
[ ! -s "$err" ] || fail "a good root: standard error says: $(cat "$err")"

# Several urls, in the order they are tried: no problem.
good_root
printf '%s\n' 'url = https://h/x' 'url = https://g/y' >>"$etc/upload.conf"
check
[ "$rc" -eq 0 ] || fail "several urls: exit $rc: $(cat "$err")"

# Missing files are the defaults of their readers: no problem.
clear_etc
check
[ "$rc" -eq 0 ] || fail "an empty etc: exit $rc: $(cat "$err")"

# NAME|FILE|LINES (separated by ';')|WANT (a line of standard error)
cases=(
  "bad url|upload.conf|url = gopher://h/x|etc/upload.conf:1: url: is neither an http:// nor an https:// address"
  "unknown key|upload.conf|url = https://h/x;colour = crimson|etc/upload.conf:2: colour: unknown setting"
  "out of range|upload.conf|url = https://h/x;timeout_seconds = 99999999|etc/upload.conf:2: timeout_seconds: "
  "not key = value|upload.conf|crimson|etc/upload.conf:1: not key = value"
  "the same url twice|upload.conf|url = https://h/x;url = https://g/y;url = https://h/x|etc/upload.conf:3: url: names the same address as an earlier url line"
  "bad level|log.conf|rotate_size = 1M;level = loud|etc/log.conf:2: level: level is crit, err, info or debug"
  "bad upload_mask|asset_collection.conf|upload_mask = crimson|etc/asset_collection.conf:1: upload_mask: upload_mask is not a 32-bit"
  "bad watch|asset_collection.conf|upload_mask = 1;watch = crimson|etc/asset_collection.conf:2: watch: watch is not on or off"
  "bad watch_types|asset_collection.conf|watch_types = HOST_USER, crimson|etc/asset_collection.conf:1: watch_types: name 2 of watch_types is not a type that can be watched"
  "bad switch value|module_switch.conf|upload = crimson|etc/module_switch.conf:1: upload: is on or off"
  "switch given twice|module_switch.conf|upload = on;upload = off|etc/module_switch.conf:2: upload: given twice"
  "switch without upload|module_switch.conf|# nothing|etc/module_switch.conf: holds no upload = on or upload = off line"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name file lines want <<<"$c"
  good_root
  tr ';' '\n' <<<"$lines" >"$etc/$file"
  check
  [ "$rc" -eq 1 ] || fail "$name: exit $rc, not 1"
  expect_line "$err" "$want"
  for secret in crimson gopher loud 99999999 topsecret; do
    ! grep -qF -- "$secret" "$err" || fail "$name: the file's text '$secret' was echoed"
  done
done

# Several files wrong at once: each is told.
good_root
printf '%s\n' 'level = loud' >"$etc/log.conf"
printf '%s\n' 'upload_mask = crimson' >"$etc/asset_collection.conf"
check
[ "$rc" -eq 1 ] || fail "two bad files: exit $rc"
expect_line "$err" "etc/log.conf:1: level:"
expect_line "$err" "etc/asset_collection.conf:1: upload_mask:"

if [ "$windows" -eq 0 ]; then
  # A secret others may read is refused (its content never shown); a settings file linked out of the root,
  # or one that is no regular file, is refused as a whole.
  good_root
  chmod 644 "$etc/token"
  check
  [ "$rc" -eq 1 ] || fail "a token readable by others: exit $rc"
  expect_line "$err" "etc/upload.conf:2: token_file: the file is refused"
  ! grep -qF topsecret "$err" || fail "the token was echoed"

  good_root
  printf '%s\n' 'level = debug' 'outside-secret' >"$outside/log.conf"
  rm -f "$etc/log.conf"
  ln -s "$outside/log.conf" "$etc/log.conf"
  check
  [ "$rc" -eq 1 ] || fail "log.conf linked out of the root: exit $rc"
  expect_line "$err" "etc/log.conf: leads out of the agent root"
  ! grep -qF outside-secret "$err" || fail "the linked file's text was echoed"

  good_root
  rm -f "$etc/module_switch.conf"
  mkfifo "$etc/module_switch.conf"
  check
  [ "$rc" -eq 1 ] || fail "a FIFO as module_switch.conf: exit $rc"
  expect_line "$err" "etc/module_switch.conf: is not a regular file"
fi

# Without --root the check reads the root above the program's own folder; on Linux also when the program is
# started through a link elsewhere (as the package's /usr/bin/host-state-agent is).
good_root
printf 'url = htps://x\n' >"$etc/upload.conf"
by_default=("${agent[@]}")
if [ "$windows" -eq 0 ]; then
  ln -s "$root/bin/host-state-agent" "$outside/host-state-agent"
  by_default=("$outside/host-state-agent")
fi
"${by_default[@]}" --check-config >"$outside/out.txt" 2>"$outside/err.raw"
rc=$?
grep -v '^wine: ' "$outside/err.raw" | tr -d '\r' >"$err"
[ "$rc" -eq 1 ] || fail "--check-config without --root: exit $rc: $(cat "$err")"
expect_line "$err" "$(basename "$root")/etc/upload.conf:1: url: is neither an http:// nor an https:// address"

clear_etc
after=$(find "$root" | sort)
[ "$before" = "$after" ] || fail "the check changed the root: $(diff <(echo "$before") <(echo "$after") | head -n 5)"
[ ! -e "$root/var" ] || fail "the check made $root/var"
finish
