# Helpers of the end-to-end scripts: a temporary agent root installed from the build tree, and checks.
set -u
build=$1
root=$(mktemp -d "${TMPDIR:-/tmp}/nox_e2e.XXXXXX")
trap 'rm -rf "$root"' EXIT
failures=0

# After install_root: agent=(...) runs the installed agent host, lib is the shared library suffix, and
# windows is 1 for a Windows build (run under Wine).
install_root() {
  cmake --install "$build" --prefix "$root" >/dev/null || { echo "install into $root failed"; exit 1; }
  if [ -f "$root/bin/host-state-agent.exe" ]; then
    windows=1
    lib=dll
    agent=(wine "$root/bin/host-state-agent.exe")
  else
    windows=0
    lib=so
    agent=("$root/bin/host-state-agent")
  fi
}

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# expect_line FILE TEXT: TEXT appears in a line of FILE.
expect_line() {
  grep -qF -- "$2" "$1" || fail "no line with '$2' in $1"
}

# expect_order FILE TEXT...: the texts appear in this order (first occurrence of each).
expect_order() {
  local file=$1 prev=0 n
  shift
  for t in "$@"; do
    n=$(grep -nF -- "$t" "$file" | head -n 1 | cut -d: -f1)
    if [ -z "$n" ]; then fail "no line with '$t' in $file"; continue; fi
    [ "$n" -gt "$prev" ] || fail "'$t' (line $n) comes before an earlier step (line $prev)"
    prev=$n
  done
}

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed; agent root kept in $root.kept"
    rm -rf "$root.kept"; cp -a "$root" "$root.kept"
    exit 1
  fi
  echo "all checks passed"
}
