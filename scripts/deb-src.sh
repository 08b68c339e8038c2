#!/usr/bin/env bash
# Makes sure apt knows a source package address (the build fetches Debian's cJSON source package). When the
# machine has no deb-src entry yet, one is derived from each of its own deb entries (same addresses, suites,
# components and keys), so the sources come from wherever its binary packages come from.
set -euo pipefail

dir=/etc/apt/sources.list.d
# Either form may be missing: Debian's container image keeps its sources only in a deb822 .sources file.
lists=()
[ -f /etc/apt/sources.list ] && lists+=(/etc/apt/sources.list)
shopt -s nullglob
lists+=("$dir"/*.list)
stanzas=("$dir"/*.sources)
shopt -u nullglob

if grep -qsE '^[[:space:]]*Types:.*\<deb-src\>' "${stanzas[@]}" /dev/null ||
  grep -qsE '^[[:space:]]*deb-src[[:space:]]' "${lists[@]}" /dev/null; then
  exit 0
fi

# deb822 files: every enabled stanza whose types include deb, as a deb-src stanza.
derived_sources=$(awk 'BEGIN { RS = ""; FS = "\n" }
  {
    deb = 0; enabled = 1; out = ""
    for (i = 1; i <= NF; i++) {
      line = $i
      if (line ~ /^[ \t]*#/) continue
      if (line ~ /^Types:/) {
        n = split(substr(line, 7), t, /[ \t]+/)
        for (j = 1; j <= n; j++) if (t[j] == "deb") deb = 1
        line = "Types: deb-src"
      }
      if (line ~ /^Enabled:[ \t]*[Nn][Oo]/) enabled = 0
      out = out line "\n"
    }
    if (deb && enabled) printf "%s\n", out
  }' "${stanzas[@]}" /dev/null)
# One-line files: each deb line as a deb-src line.
derived_lines=$(sed -nE 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' "${lists[@]}" /dev/null)

if [ -z "$derived_sources" ] && [ -z "$derived_lines" ]; then
  echo "no deb entry in the apt sources to derive a deb-src entry from; add one (see sources.list(5))" >&2
  exit 1
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "need root (or sudo) to add a deb-src entry" >&2; exit 1; }
  sudo=(sudo)
fi
if [ -n "$derived_sources" ]; then
  echo "adding deb-src entries: $dir/nox-deb-src.sources"
  printf '%s\n' "$derived_sources" | "${sudo[@]}" tee "$dir/nox-deb-src.sources" >/dev/null
fi
if [ -n "$derived_lines" ]; then
  echo "adding deb-src entries: $dir/nox-deb-src.list"
  printf '%s\n' "$derived_lines" | "${sudo[@]}" tee "$dir/nox-deb-src.list" >/dev/null
fi
"${sudo[@]}" apt-get update -qq
