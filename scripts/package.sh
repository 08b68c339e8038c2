#!/usr/bin/env bash
# Builds the agent's packages into build/packages/:
#   host-state-agent_<version>_<arch>.deb       Debian package (debian/, dpkg-buildpackage -b), and its
#                                               -dbgsym package of the debug symbols
#   host-state-agent-<version>-setup.exe        Windows installer (NSIS, 64-bit), from the MinGW build
# The version is the project's VERSION (top CMakeLists.txt; debian/changelog must say the same). Each
# package comes from a release build of its own (build/package-linux, build/package-windows), without
# tests or benchmarks.
# Usage: scripts/package.sh [deb|windows]... (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
out=$src/build/packages
jobs=$(nproc)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(deb windows)

# configure_release DIR [CMAKE ARGS...]: a release tree without tests; prints the project's version.
configure_release() {
  local dir=$1
  shift
  cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DNOX_WERROR=ON -DNOX_BUILD_TESTS=OFF \
    -DNOX_BUILD_BENCH=OFF "$@" >/dev/null
  sed -n 's/^#define HOST_STATE_AGENT_VERSION "\(.*\)"$/\1/p' "$dir/tools/agent/generated/agent_version.h"
}

build_deb() {
  ./scripts/deps.sh
  local dir=$src/build/package-linux version arch tree
  version=$(dpkg-parsechangelog -l debian/changelog -S Version)
  local cmake_version
  cmake_version=$(sed -n 's/^project(nox_host_state VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
  [ "$version" = "$cmake_version" ] ||
    { echo "debian/changelog says $version, CMakeLists.txt's VERSION $cmake_version" >&2; exit 1; }
  arch=$(dpkg --print-architecture)
  # dpkg-buildpackage writes its packages beside the source tree: a copy of the tracked files (and the
  # new ones not yet committed) in a folder of its own keeps them out of the checkout's parent.
  tree=$dir/src/host-state-agent-$version
  rm -rf "$dir/src"
  mkdir -p "$tree"
  git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
    [ -e "$f" ] && printf '%s\0' "$f"
  done | tar --null -T - -cf - | tar -xf - -C "$tree"
  (cd "$tree" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -b -uc -us >"$dir/build.log" 2>&1) ||
    { tail -n 40 "$dir/build.log" >&2; echo "dpkg-buildpackage failed (log: $dir/build.log)" >&2; exit 1; }
  local deb=host-state-agent_${version}_${arch}.deb
  mkdir -p "$out"
  local f
  for f in "$deb" "host-state-agent-dbgsym_${version}_${arch}.deb" "host-state-agent_${version}_${arch}.buildinfo" \
    "host-state-agent_${version}_${arch}.changes"; do
    mv -f "$dir/src/$f" "$out/"
  done
  rm -rf "$dir/src"

  # The unit against this machine's units and the unpacked package (a unit alone fails to load
  # sysinit.target): any complaint, even a warning that leaves the exit status 0, fails the build. Its
  # manual pages are looked for on this machine only, so the chroot test reads them instead.
  local check=$dir/verify-root
  rm -rf "$check"
  mkdir -p "$check/lib/systemd" "$check/etc/systemd"
  cp -a /lib/systemd/system "$check/lib/systemd/"
  dpkg-deb -x "$out/$deb" "$check"
  mkdir -p "$check/bin"
  cp "$(readlink -f /bin/kill)" "$check/bin/kill"  # ExecReload's program, as on the machines it installs on
  local said
  said=$(systemd-analyze verify --man=no --root="$check" /lib/systemd/system/host-state-agent.service 2>&1) || {
    echo "$said" >&2
    echo "systemd-analyze verify failed" >&2
    exit 1
  }
  [ -z "$said" ] || { echo "$said" >&2; echo "systemd-analyze verify complained" >&2; exit 1; }
  # The plug-ins as packaged (with Debian's build flags) still import exactly their interface.
  local plugin
  for plugin in "$check"/opt/host-state-agent/bin/nox_*.so; do
    bash tests/imports/imports_test.sh "$plugin" tests/imports/interface.txt >"$dir/imports.log" 2>&1 ||
      { cat "$dir/imports.log" >&2; echo "$(basename "$plugin") imports more than its interface" >&2; exit 1; }
  done
  rm -rf "$check"

  # Debian's checks: no error and no warning but the overridden ones (debian/*.lintian-overrides).
  lintian --fail-on error,warning "$out/$deb" >&2 || { echo "lintian failed on $deb" >&2; exit 1; }
  echo "built $out/$deb"
}

build_windows() {
  ./scripts/deps-windows.sh
  local dir=$src/build/package-windows version stage
  version=$(configure_release "$dir" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-mingw64.cmake")
  cmake --build "$dir" -j "$jobs" >/dev/null
  stage=$dir/stage
  rm -rf "$stage"
  cmake --install "$dir" --prefix "$stage" --strip >/dev/null
  mkdir -p "$out"
  local setup=$out/host-state-agent-$version-setup.exe
  packaging/windows/make-installer.sh "$stage" "$version" "$setup" >/dev/null
  echo "built $setup"
}

for t in "${targets[@]}"; do
  case $t in
  deb) build_deb ;;
  windows) build_windows ;;
  *) echo "usage: $0 [deb|windows]..." >&2; exit 2 ;;
  esac
done
