#!/usr/bin/env bash
# Builds the Debian package varn-udivozu_<version>.deb into the build folder: the program folder
# under /opt/varn/udivozu/ (tools in its tools/, udivozu-cfg and udivozu-web also in /usr/bin),
# the SDK headers under /usr/include/varn/. Its postinst does nothing: the operator installs the
# service with /opt/varn/udivozu/RoruduzuvUdivozu -i N.
# PACKAGE_NO_BUILD=1 packs build/dist as it is; PACKAGE_OUT names another folder for the package.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
if [ -z "${PACKAGE_NO_BUILD:-}" ]; then
  BUILD_DIR="$build" "$root/scripts/build.sh" >"$build/package-build.log" 2>&1 || { cat "$build/package-build.log"; exit 1; }
fi
version=$(sed -n 's/^project(VARNRoruduzuvUdivozu VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
arch=$(dpkg --print-architecture)
out=${PACKAGE_OUT:-$build}
stage=$(mktemp -d "${TMPDIR:-/tmp}/varn-udivozu-package.XXXXXX")
trap 'rm -rf "$stage"' EXIT

program="$stage/opt/varn/udivozu"
mkdir -p "$program" "$stage/usr/include/varn" "$stage/usr/bin" "$stage/DEBIAN"
# The built folder only: no settings, logs or data of a run that used it.
(cd "$build/dist" && tar --exclude='./*.ini' --exclude='./Logs' --exclude='./Data' --exclude='./tools/*.ini' \
   --exclude='./tools/*.token' -cf - .) | (cd "$program" && tar -xf -)
# The SDK headers as the build installs them (include/varn).
cmake --install "$build" --prefix "$stage/usr" >/dev/null
# Debug information stays in the build: the package carries stripped files.
find "$program" -type f \( -perm -u+x -o -name '*.so' \) -exec sh -c \
  'for f; do head -c 4 "$f" | grep -q ELF && strip --strip-debug "$f"; done' sh {} +
for tool in udivozu-cfg udivozu-web; do
  [ -x "$program/tools/$tool" ] && ln -s "/opt/varn/udivozu/tools/$tool" "$stage/usr/bin/$tool"
done

# Depends: the packages of the shared libraries our files need directly.
depends=$(find "$program" -type f \( -perm -u+x -o -name '*.so' \) -print0 |
  xargs -0 objdump -p 2>/dev/null | awk '/^ *NEEDED/ { print $2 }' | sort -u |
  while read -r lib; do
    path=$(ldconfig -p | awk -v l="$lib" '$1 == l && /x86-64|x86_64|64bit/ { print $NF; exit }')
    [ -n "$path" ] || continue
    dpkg -S "$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")" 2>/dev/null || dpkg -S "/usr$path" 2>/dev/null || true
  done | sed 's/:.*//' | sort -u | paste -sd, | sed 's/,/, /g')

cat >"$stage/DEBIAN/control" <<CONTROL
Package: varn-udivozu
Version: $version
Architecture: $arch
Maintainer: VARN <varn@localhost>
Section: comm
Priority: optional
Depends: $depends
Description: VARN Roruduzuv Udivozu call-automation service
 The call-automation service of the VARN telephony system, with its scenario, tariff and
 recording libraries, the administration client udivozu-cfg, the web console udivozu-web and the
 SDK headers for scenario and plugin libraries. Install the service with
 /opt/varn/udivozu/RoruduzuvUdivozu -i N.
CONTROL
cat >"$stage/DEBIAN/postinst" <<'POSTINST'
#!/bin/sh
# Nothing to do: the operator installs the service with /opt/varn/udivozu/RoruduzuvUdivozu -i N.
set -e
exit 0
POSTINST
chmod 0755 "$stage/DEBIAN/postinst"
mkdir -p "$out"
deb="$out/varn-udivozu_${version}.deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
