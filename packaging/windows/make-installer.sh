#!/usr/bin/env bash
# make-installer.sh STAGE VERSION OUT: the NSIS installer OUT from STAGE, a Windows agent root installed
# by `cmake --install` (bin, etc, share).
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 STAGE VERSION OUT" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
stage=$(cd "$1" && pwd)
out=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
command -v makensis >/dev/null || { echo "makensis not found (Debian's nsis package; scripts/deps-windows.sh)" >&2; exit 1; }
makensis -V2 -NOCD -DVERSION="$2" -DSTAGE="$stage" -DLOGCONF="$here/log.conf" -DOUTFILE="$out" \
  "$here/installer.nsi"
