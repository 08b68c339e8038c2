#!/usr/bin/env bash
# Builds the agent's packages into build/packages/:
#   host-state-agent_<version>_<arch>.deb       Debian package: /opt/host-state-agent, systemd unit
#   host-state-agent-<version>-setup.exe        Windows installer (NSIS, 64-bit), from the MinGW build
# The version is the project's VERSION (top CMakeLists.txt). Each package comes from a release build of
# its own (build/package-linux, build/package-windows), without tests or benchmarks.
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
  local dir=$src/build/package-linux version arch stage prefix
  version=$(configure_release "$dir")
  cmake --build "$dir" -j "$jobs" >/dev/null
  arch=$(dpkg --print-architecture)
  stage=$dir/deb-root
  prefix=$stage/opt/host-state-agent
  rm -rf "$stage"
  cmake --install "$dir" --prefix "$prefix" --strip >/dev/null
  install -m 0644 packaging/deb/log.conf "$prefix/etc/log.conf"
  install -d -m 0755 "$prefix/share/doc/host-state-agent" "$stage/lib/systemd/system" "$stage/DEBIAN"
  install -m 0644 README.md "$prefix/share/doc/host-state-agent/README.md"
  install -m 0644 packaging/deb/host-state-agent.service "$stage/lib/systemd/system/"

  # The unit against this machine's units and the unpacked tree (a unit alone fails to load
  # sysinit.target): any complaint, even a warning that leaves the exit status 0, fails the build.
  local check=$dir/verify-root
  rm -rf "$check"
  mkdir -p "$check/lib/systemd" "$check/etc/systemd"
  cp -a /lib/systemd/system "$check/lib/systemd/"
  cp -a "$stage/." "$check/"
  mkdir -p "$check/bin"
  cp "$(readlink -f /bin/kill)" "$check/bin/kill"  # ExecReload's program, as on the machines it installs on
  rm -rf "$check/DEBIAN"
  local said
  said=$(systemd-analyze verify --root="$check" /lib/systemd/system/host-state-agent.service 2>&1) || {
    echo "$said" >&2
    echo "systemd-analyze verify failed" >&2
    exit 1
  }
  [ -z "$said" ] || { echo "$said" >&2; echo "systemd-analyze verify complained" >&2; exit 1; }
  rm -rf "$check"

  # Depends: the shared libraries of every file in bin (dpkg-shlibdeps), libcurl4, which the upload
  # plug-in opens only once a server address is set, and adduser for the system user.
  local shlibs=$dir/shlibs
  rm -rf "$shlibs"
  mkdir -p "$shlibs/debian"
  printf 'Source: host-state-agent\n\nPackage: host-state-agent\nArchitecture: any\n' >"$shlibs/debian/control"
  local depends
  depends=$(cd "$shlibs" && dpkg-shlibdeps -O --ignore-missing-info -l"$prefix/bin" "$prefix"/bin/* 2>/dev/null |
    sed -n 's/^shlibs:Depends=//p')
  [ -n "$depends" ] || { echo "dpkg-shlibdeps found no dependency" >&2; exit 1; }
  depends="$depends, libcurl4, adduser"
  rm -rf "$shlibs"

  local size
  size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
  sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" -e "s/@DEPENDS@/$depends/" \
    packaging/deb/control.in >"$stage/DEBIAN/control"
  (cd "$stage" && find opt/host-state-agent/etc -name '*.conf' -type f | sort | sed 's|^|/|') >"$stage/DEBIAN/conffiles"
  install -m 0755 packaging/deb/postinst packaging/deb/prerm packaging/deb/postrm "$stage/DEBIAN/"
  (cd "$stage" && find . -path ./DEBIAN -prune -o -type f -print | sed 's|^\./||' | sort | xargs md5sum) \
    >"$stage/DEBIAN/md5sums"
  mkdir -p "$out"
  local deb=$out/host-state-agent_${version}_${arch}.deb
  dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
  echo "built $deb"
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
