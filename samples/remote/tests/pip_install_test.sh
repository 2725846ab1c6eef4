#!/usr/bin/env bash
# The Python package installs with pip from the tree, offline, and its tests pass from the
# installed copy. A copy of the package folder is built so that the tree stays clean.
# Usage: pip_install_test.sh <source root> <python3> <scratch parent>
set -euo pipefail
root=$1 python=$2
work="$3/pip-install.$$"
trap 'rm -rf "$work"' EXIT
rm -rf "$work" && mkdir -p "$work"
cp -r "$root/sdk/python" "$work/src"
"$python" -m pip install --quiet --no-deps --no-build-isolation --no-index --target "$work/site" "$work/src"
where=$(cd "$work" && PYTHONPATH="$work/site" "$python" -c 'import varn_remote; print(varn_remote.__file__)')
case "$where" in
  "$work/site/"*) ;;
  *) echo "imported from $where, not from the installed copy"; exit 1 ;;
esac
cp "$root/sdk/python/tests/test_varn_remote.py" "$work/test_installed.py"
# The test puts its own parent folder first on the path; run it from the installed copy instead.
sed -i 's|^sys.path.insert.*|sys.path.insert(0, "'"$work/site"'")|' "$work/test_installed.py"
cd "$work" && "$python" test_installed.py
