#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, if any is missing, and makes sure apt can fetch
# Debian's cJSON source package, which the build compiles into the agent's base library. systemd (for
# systemd-analyze) and debootstrap serve scripts/package.sh and the package's chroot test.
set -euo pipefail
"$(dirname "$0")/deb-src.sh"

packages=(cmake make g++ pkg-config binutils python3 dpkg-dev libgtest-dev libgmock-dev libbenchmark-dev libssl-dev libcurl4-openssl-dev curl
  openssl clang-format systemd debootstrap rpm)
# The Debian package (scripts/package.sh, build only): debhelper and scdoc (the manual pages) build it,
# lintian checks it there and in the package's chroot test.
packages+=(debhelper scdoc lintian)
# The store the tests, the benchmark and scripts/store-demo.sh deliver into (deploy/clickhouse).
packages+=(clickhouse-server clickhouse-client)
# ZooKeeper (it brings Java) for the store's cluster test: four servers replicate through one ZooKeeper node.
packages+=(zookeeper)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
