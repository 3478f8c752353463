#!/usr/bin/env bash
# test-deb.sh BUILD_DIR: packs the build as a .deb, checks that everything it
# depends on is installed, unpacks it into a scratch root and runs the
# installed vxflash from there: --version, the man page, and a demo flash.
set -euo pipefail
dir=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
(cd "$dir" && cpack -G DEB -B "$scratch/pkg" >/dev/null)
deb=$(ls "$scratch"/pkg/*.deb)
echo "package: $(basename "$deb")"
depends=$(dpkg-deb -f "$deb" Depends)
echo "depends: $depends"
# Every dependency must name a package that is installed here.
IFS=',' read -ra items <<<"$depends"
for item in "${items[@]}"; do
  name=$(echo "$item" | sed -E 's/^ *([^ (|]+).*/\1/')
  dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'install ok installed' || {
    echo "FAILED: dependency $name is not installed" >&2
    exit 1
  }
done
dpkg-deb -x "$deb" "$scratch/root"
for f in usr/bin/vxflash usr/share/man/man1/vxflash.1 usr/share/applications/vxflash-gui.desktop; do
  [ -e "$scratch/root/$f" ] || { echo "FAILED: the package lacks $f" >&2; exit 1; }
done
[ -e "$scratch/root/usr/lib/udev/rules.d/70-vxflash-cradle.rules" ] || {
  echo "FAILED: the package lacks the udev rule" >&2
  exit 1
}
"$scratch/root/usr/bin/vxflash" --version
"$scratch/root/usr/bin/vxflash" demo --size 5000 --baud 460800 >"$scratch/demo.out" 2>"$scratch/demo.err" || {
  cat "$scratch/demo.out" "$scratch/demo.err"
  echo "FAILED: vxflash demo from the package" >&2
  exit 1
}
tail -n 1 "$scratch/demo.err"
echo "=== the package installs and its vxflash flashes the simulated cradle"
