#!/usr/bin/env bash
# The plug-in library exports exactly the C entries listed in its export map, undecorated, and nothing else.
# Usage: exports_test.sh LIBRARY EXPORT_MAP
set -u
library=$1
map=$2
expected=$(sed -n '/global:/,/local:/p' "$map" | grep -oE '^[[:space:]]*[A-Za-z_][A-Za-z0-9_]*;' | tr -d ' ;\t' |
  sort)
case "$library" in
*.dll)
  # The export table of the PE file: the lines after "[Ordinal/Name Pointer] Table".
  actual=$(x86_64-w64-mingw32-objdump -p "$library" |
    sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed 1d | grep -oE '\] [^ ]+$' | cut -c3- | sort)
  ;;
*)
  actual=$(nm -D --defined-only "$library" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | sort)
  ;;
esac
if [ -z "$expected" ]; then
  echo "FAIL: no exports found in $map"
  exit 1
fi
if [ "$actual" != "$expected" ]; then
  echo "FAIL: $library exports differ from $map"
  diff <(echo "$expected") <(echo "$actual")
  exit 1
fi
echo "exports match: $(echo "$expected" | tr '\n' ' ')"
