#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing.
set -euo pipefail
packages=(cmake g++ make ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          clang libclang-rt-14-dev libasio-dev libelf-dev libcli11-dev libsqlite3-dev sqlite3
          libsndfile1-dev libcpp-httplib-dev chromium python3 python3-pip python3-setuptools python3-wheel
          curl libpq-dev postgresql stress-ng)
# The Windows build: the cross compiler, GoogleTest's sources, zip, and 32-bit Wine for its tests.
packages+=(g++-mingw-w64-i686-posix googletest zip wine wine32:i386)
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
  $SUDO apt-get update -qq
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
