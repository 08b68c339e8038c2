#!/usr/bin/env bash
# A plug-in imports from each agent library exactly the names that interface.txt lists for it, and from
# nothing else but the system's libraries.
#   Windows: the import table of the DLL (objdump -p), library by library.
#   Linux: the NEEDED entries, and the undefined dynamic names; each unversioned one must be listed and be
#   defined by the library it is listed under (versioned names are the system libraries').
# Usage: imports_test.sh PLUGIN_FILE INTERFACE_FILE
set -u
plugin=$1
interface=$2
dir=$(dirname "$plugin")
base=$(basename "$plugin")
name=${base%.dll}
name=${name%.so}
fail=0

# "LIBRARY NAME" lines of the plug-in's sections; "system LIBRARY" lines for the system libraries.
expected=$(awk -v p="$name" '
  /^[[:space:]]*(#|$)/ { next }
  /^\[/ { gsub(/[][]/, ""); mine = ($1 == p || $1 == "*"); lib = $2; next }
  mine { print (lib == "system" ? "system " tolower($1) : tolower(lib) " " $1) }' "$interface" | sort -u)
if ! grep -qF "[$name " "$interface"; then
  echo "FAIL: $interface has no section for $name"
  exit 1
fi
system_libs=$(awk '$1 == "system" { print $2 }' <<<"$expected")
agent_libs=$(awk '$1 != "system" { print $1 }' <<<"$expected" | sort -u)

case "$base" in
*.dll)
  actual=$(x86_64-w64-mingw32-objdump -p "$plugin" | awk '
    /^[[:space:]]*DLL Name:/ { lib = tolower($3); next }
    lib != "" && /^[[:space:]]*$/ { lib = ""; next }
    lib != "" && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ && NF >= 3 { print lib " " $3 }' | sort -u)
  if [ -z "$actual" ]; then
    echo "FAIL: no import table read from $plugin"
    exit 1
  fi
  used_libs=$(awk '{ print $1 }' <<<"$actual" | sort -u)
  for lib in $used_libs; do
    if grep -qxF "$lib" <<<"$system_libs"; then continue; fi
    if ! grep -qxF "$lib" <<<"$agent_libs"; then
      echo "FAIL: imports from $lib, which is neither an agent library of the interface nor a system library:"
      awk -v l="$lib" '$1 == l { print "  " $2 }' <<<"$actual"
      fail=1
    fi
  done
  for lib in $agent_libs; do
    want=$(awk -v l="$lib" '$1 == l { print $2 }' <<<"$expected" | sort)
    got=$(awk -v l="$lib" '$1 == l { print $2 }' <<<"$actual" | sort)
    if [ "$want" != "$got" ]; then
      echo "FAIL: imports from $lib differ from the interface (< listed, > imported):"
      diff <(echo "$want") <(echo "$got") | grep '^[<>]'
      fail=1
    fi
  done
  ;;
*)
  needed=$(readelf -d "$plugin" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p' | tr 'A-Z' 'a-z' | sort -u)
  if [ -z "$needed" ]; then
    echo "FAIL: no NEEDED entries read from $plugin"
    exit 1
  fi
  agent_sos=$(sed 's/\.dll$/.so/' <<<"$agent_libs")
  for lib in $needed; do
    if ! grep -qxF "$lib" <<<"$system_libs" && ! grep -qxF "$lib" <<<"$agent_sos"; then
      echo "FAIL: needs $lib, which is neither an agent library of the interface nor a system library"
      fail=1
    fi
  done
  for lib in $agent_sos; do
    grep -qxF "$lib" <<<"$needed" || { echo "FAIL: does not need $lib, which the interface lists"; fail=1; }
  done
  # Strong undefined names without a version; weak ones (w, v) are the toolchain's optional hooks.
  undefined=$(nm -D --undefined-only "$plugin" | awk '$1 == "U" && $2 !~ /@/ { print $2 }' | sort -u)
  listed=$(awk '$1 != "system" { print $2 }' <<<"$expected" | sort -u)
  if [ "$undefined" != "$listed" ]; then
    echo "FAIL: undefined names differ from the interface (< listed, > undefined):"
    diff <(echo "$listed") <(echo "$undefined") | grep '^[<>]'
    fail=1
  fi
  actual=""
  for lib in $agent_libs; do
    so="$dir/${lib%.dll}.so"
    [ -f "$so" ] || { echo "FAIL: $so not found beside the plug-in"; fail=1; continue; }
    defined=$(nm -D --defined-only "$so" | awk '{ print $3 }' | sort -u)
    for sym in $(awk -v l="$lib" '$1 == l { print $2 }' <<<"$expected"); do
      if grep -qxF "$sym" <<<"$undefined"; then
        if grep -qxF "$sym" <<<"$defined"; then
          actual+="$lib $sym"$'\n'
        else
          echo "FAIL: $sym is listed under $lib, but ${lib%.dll}.so does not define it"
          fail=1
        fi
      fi
    done
  done
  ;;
esac

[ "$fail" -eq 0 ] || exit 1
echo "imports of $base match $interface:"
for lib in $agent_libs; do
  echo "  $lib: $(awk -v l="$lib" '$1 == l { print $2 }' <<<"$actual" | sort | tr '\n' ' ')"
done
if [ "${base##*.}" = dll ]; then
  echo "  system: $(awk '{ print $1 }' <<<"$actual" | sort -u | grep -vxF -f <(echo "$agent_libs") | tr '\n' ' ')"
else
  echo "  NEEDED: $(tr '\n' ' ' <<<"$needed")"
fi
