#!/usr/bin/env bash
# Prints the path of the 3.0.0 package, built once from the commit before the version left 3.0.0 (a
# git worktree of it in a temporary folder, its own scripts/package.sh deb) and kept in CACHE.
# Usage: old_deb.sh TOP CACHE
set -euo pipefail
top=$1 cache=$2
deb=$cache/host-state-agent_3.0.0_$(dpkg --print-architecture).deb
if [ ! -f "$deb" ]; then
  bump=$(git -C "$top" log -1 --format=%H -G'VERSION 3\.0\.0' -- CMakeLists.txt)
  [ -n "$bump" ] || { echo "no commit leaves VERSION 3.0.0" >&2; exit 1; }
  git -C "$top" show "$bump^:CMakeLists.txt" | grep -q 'VERSION 3\.0\.0 ' ||
    { echo "$bump^ is not at VERSION 3.0.0" >&2; exit 1; }
  tree=$(mktemp -d "$top/build/old-deb.XXXXXX")
  trap 'git -C "$top" worktree remove --force "$tree" 2>/dev/null; rm -rf "$tree"' EXIT
  git -C "$top" worktree add -q --detach "$tree" "$bump^"
  # Its script builds with every core this process may use.
  (cd "$tree" && taskset -c 0-5 ./scripts/package.sh deb) >"$cache/old-deb.log" 2>&1 ||
    { tail -n 20 "$cache/old-deb.log" >&2; exit 1; }
  mkdir -p "$cache"
  cp "$tree"/build/packages/host-state-agent_3.0.0_*.deb "$deb"
fi
echo "$deb"
