#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing.
#   setup-deps.sh [--httplib-source DIR]
# With --httplib-source, DIR also receives Debian's sources of cpp-httplib, of the version of the
# installed libcpp-httplib-dev (the Windows build compiles its header-only httplib.h; Debian's own
# package is the split build for Linux). They are fetched once per version.
set -euo pipefail
httplib_dir=""
if [ "${1:-}" = "--httplib-source" ]; then
  httplib_dir=${2:?"--httplib-source needs a folder"}
fi
packages=(cmake g++ make ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          clang libclang-rt-14-dev libasio-dev libelf-dev libcli11-dev libsqlite3-dev sqlite3
          libsndfile1-dev libcpp-httplib-dev chromium python3 python3-pip python3-setuptools python3-wheel
          curl libpq-dev postgresql stress-ng)
# The Windows build: the cross compiler, GoogleTest's sources, zip, and 32-bit Wine for its tests.
packages+=(g++-mingw-w64-i686-posix googletest zip wine wine32:i386 dpkg-dev)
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
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
[ -z "$httplib_dir" ] && exit 0

version=$(dpkg-query -W -f='${Version}' libcpp-httplib-dev)
[ "$(cat "$httplib_dir/.debian-version" 2>/dev/null)" = "$version" ] && exit 0
# Debian's source packages, in a list of our own beside the system's.
src_list=/etc/apt/sources.list.d/varn-deb-src.sources
if [ ! -f "$src_list" ]; then
  $SUDO tee "$src_list" >/dev/null <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  $SUDO apt-get update -qq
fi
mkdir -p "$(dirname "$httplib_dir")"
fetch=$(mktemp -d "$(dirname "$httplib_dir")/cpp-httplib-source.XXXXXX")
trap 'rm -rf "$fetch"' EXIT
# An index older than our list lacks the sources: read it again once.
(cd "$fetch" && apt-get source -qq "cpp-httplib=$version" >"$fetch.log" 2>&1) || {
  $SUDO apt-get update -qq
  (cd "$fetch" && apt-get source -qq "cpp-httplib=$version" >"$fetch.log" 2>&1)
} || { cat "$fetch.log"; rm -f "$fetch.log"; echo "setup-deps: no sources of cpp-httplib $version"; exit 1; }
rm -f "$fetch.log"
unpacked=$(find "$fetch" -mindepth 1 -maxdepth 1 -type d -name 'cpp-httplib-*')
rm -rf "$httplib_dir"
mv "$unpacked" "$httplib_dir"
echo "$version" >"$httplib_dir/.debian-version"
