#!/usr/bin/env bash
# test-deb.sh BUILD_DIR: packs the build as a .deb and checks it: lintian
# (pedantic tags included) finds nothing but what lintian-pedantic.txt
# explains, the programs are hardened (fortified, stack protector, relro,
# bindnow), the desktop entry is valid and its icon is in the package at
# every size, everything it depends on is installed here; then it unpacks
# the package into a scratch root and runs the installed tree: vxflash
# --version, `man vxflash` (and the other pages), the bash completion, and a
# demo flash.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" package
dir=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

(cd "$dir" && cpack -G DEB -B "$scratch/pkg" >/dev/null)
deb=$(ls "$scratch"/pkg/*.deb)
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes, installed $(dpkg-deb -f "$deb" Installed-Size) KiB"
depends=$(dpkg-deb -f "$deb" Depends)
echo "depends: $depends"
# Every dependency must name a package that is installed here.
IFS=',' read -ra items <<<"$depends"
for item in "${items[@]}"; do
  name=$(echo "$item" | sed -E 's/^ *([^ (|]+).*/\1/')
  dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'install ok installed' ||
    fail "dependency $name is not installed"
done

echo "=== lintian"
# Errors, warnings and pedantic tags fail unless explained in
# scripts/lintian-pedantic.txt; the informational tags are shown too.
status=0
lintian --fail-on error,warning --display-info --pedantic "$deb" >"$scratch/lintian.txt" 2>&1 || status=$?
grep -v '^running with root privileges' "$scratch/lintian.txt" || true
[ "$status" -eq 0 ] || fail "lintian (status $status)"
explained=$(sed -E '/^(#|$)/d; s/ .*//' "$root/scripts/lintian-pedantic.txt" | paste -sd'|')
unexplained=$(grep -E '^P: ' "$scratch/lintian.txt" | grep -v -E " (${explained:-^$})( |$)" || true)
[ -z "$unexplained" ] || fail "lintian's pedantic tags without an explanation in scripts/lintian-pedantic.txt: $unexplained"

dpkg-deb -x "$deb" "$scratch/root"
usr=$scratch/root/usr

echo "=== hardening"
for program in "$usr"/bin/*; do
  name=$(basename "$program")
  readelf -lW "$program" | grep -q GNU_RELRO || fail "$name: not linked with relro"
  readelf -dW "$program" | grep -q -E 'BIND_NOW|FLAGS.*NOW' || fail "$name: not linked with bindnow"
  symbols=$(readelf --dyn-syms -W "$program")
  grep -q '__stack_chk_fail' <<<"$symbols" || fail "$name: no stack protector"
  grep -q -E '__[a-z]+_chk@' <<<"$symbols" || fail "$name: no fortified function"
  echo "$name: relro, bindnow, stack protector, fortified"
done
for f in bin/vxflash bin/vxsim share/man/man1/vxflash.1.gz share/man/man1/vxsim.1.gz share/doc/vxflash/copyright \
  share/doc/vxflash/changelog.gz lib/udev/rules.d/70-vxflash-cradle.rules \
  share/bash-completion/completions/vxflash share/zsh/vendor-completions/_vxflash \
  share/fish/vendor_completions.d/vxflash.fish; do
  [ -e "$usr/$f" ] || fail "the package lacks /usr/$f"
done
desktop=$usr/share/applications/vxflash-gui.desktop
if [ -e "$usr/bin/vxflash-gui" ]; then
  [ -e "$desktop" ] || fail "the package has vxflash-gui but no desktop entry"
  desktop-file-validate "$desktop" || fail "desktop-file-validate"
  icon=$(sed -n 's/^Icon=//p' "$desktop")
  for size in 16 32 48 64 128 256; do
    png=$usr/share/icons/hicolor/${size}x${size}/apps/$icon.png
    [ -e "$png" ] || fail "the desktop entry's icon '$icon' is not in hicolor at $size pixels"
    file "$png" | grep -q "$size x $size" || fail "$png is not $size x $size"
  done
  [ -e "$usr/share/man/man1/vxflash-gui.1.gz" ] || fail "the package lacks vxflash-gui(1)"
  echo "desktop entry valid, icon $icon.png"
fi

echo "=== the installed tree"
"$usr/bin/vxflash" --version
# The pages as man finds them in the installed tree, rendered.
for page in vxflash vxsim; do
  MANPATH=$usr/share/man MANWIDTH=80 man -P cat "$page" >"$scratch/$page.txt" 2>"$scratch/man.err" ||
    { cat "$scratch/man.err"; fail "man $page"; }
done
for heading in COMMANDS "EXIT STATUS" ENVIRONMENT FILES; do
  grep -q "^$heading" "$scratch/vxflash.txt" || fail "man vxflash has no $heading"
done
echo "man vxflash: $(wc -l <"$scratch/vxflash.txt") lines"
bash -c "source '$usr/share/bash-completion/completions/vxflash' && complete -p vxflash" >/dev/null ||
  fail "the bash completion does not load"
"$usr/bin/vxflash" demo --size 5000 --baud 460800 >"$scratch/demo.out" 2>"$scratch/demo.err" || {
  cat "$scratch/demo.out" "$scratch/demo.err"
  fail "vxflash demo from the package"
}
tail -n 1 "$scratch/demo.err"
echo "=== the package is lintian-clean, installs, and its vxflash flashes the simulated cradle"
