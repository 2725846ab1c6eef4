#!/usr/bin/env bash
# The Debian package of the built program folder, unpacked into a scratch root with dpkg -x: the
# program folder under /opt/varn/udivozu with its tools, the SDK headers under /usr/include/varn,
# a postinst that does nothing, and the program's usage when run from there.
# usage: package_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/varn-package-test.$$.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "package test: $*"; exit 1; }

deb=$(BUILD_DIR="$build" PACKAGE_NO_BUILD=1 PACKAGE_OUT="$work" "$source_dir/scripts/package.sh")
version=$(sed -n 's/^project(VARNRoruduzuvUdivozu VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
[ "$deb" = "$work/varn-udivozu_$version.deb" ] || fail "package named $deb"
[ "$(dpkg-deb -f "$deb" Package)" = varn-udivozu ] || fail "wrong Package field"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "wrong Version field"
dpkg-deb -f "$deb" Depends | grep -q libsqlite3 || fail "Depends lacks the SQLite library: $(dpkg-deb -f "$deb" Depends)"

rootfs="$work/root"
dpkg -x "$deb" "$rootfs"
program="$rootfs/opt/varn/udivozu"
for f in RoruduzuvUdivozu VtarDLL.so MMI_VVB2.so cl_varn_transport.so srv_VARN_TPKT_Transport.so Scenarios/IVR.so \
         tools/udivozu-cfg tools/udivozu-web tools/web/index.html tools/web/console.js; do
  [ -e "$program/$f" ] || fail "missing /opt/varn/udivozu/$f"
done
[ -f "$rootfs/usr/include/varn/varn_sdk.h" ] || fail "missing /usr/include/varn/varn_sdk.h"
[ "$(readlink "$rootfs/usr/bin/udivozu-cfg")" = /opt/varn/udivozu/tools/udivozu-cfg ] || fail "no /usr/bin/udivozu-cfg"
ls "$program" | grep -q '\.ini$' && fail "a settings file is packed"

# The postinst does nothing on its own: run in the scratch root, it leaves the root as it was.
dpkg-deb -e "$deb" "$work/control"
before=$(find "$rootfs" | sort | md5sum)
(cd "$rootfs" && sh "$work/control/postinst" configure) || fail "postinst failed"
[ "$(find "$rootfs" | sort | md5sum)" = "$before" ] || fail "postinst changed files"
grep -vE '^(#|set -e$|exit 0$|$)' "$work/control/postinst" && fail "postinst runs commands"

# The program from the unpacked tree: its usage, and the SDK header compiles from /usr/include.
usage=$("$program/RoruduzuvUdivozu" 2>&1 || true)
grep -q "Usage:     RoruduzuvUdivozu <command>" <<<"$usage" || fail "no usage: $usage"
grep -q -- "-i \[service index\] install service" <<<"$usage" || fail "usage lacks -i: $usage"
"$program/tools/udivozu-cfg" --help | grep -q "status" || fail "udivozu-cfg does not run"
echo '#include <varn_sdk.h>
int main(void) { return 0; }' >"$work/sdk.c"
cc -I"$rootfs/usr/include/varn" -fsyntax-only "$work/sdk.c" || fail "the SDK header does not compile"
echo "package test: 1 passed, 0 failed"
