#!/usr/bin/env bash
# deps.sh [SET...]: installs what a task needs on Debian 12 when it is
# missing. As root it runs apt-get; otherwise it prints the apt-get line to
# run and stops. The sets:
#   main     building vxflash and vxsim and running `vxflash demo`
#   package  packing the .deb and checking it (lintian, the desktop entry, man)
#   all      everything the whole test suite needs: the above, the tests, the
#            dialog, the sanitizer and fuzz builds, the Windows build under Wine
# Without a SET: all.
set -euo pipefail

main=(g++ cmake ninja-build pkg-config libcli11-dev nlohmann-json3-dev libudev-dev)
package=(dpkg-dev binutils file lintian desktop-file-utils man-db)
tests=(libgtest-dev libgmock-dev umockdev libumockdev-dev qt6-base-dev libgl-dev fonts-liberation xvfb xauth tmux
  clang libfuzzer-14-dev)
windows=(g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev googletest wine wine64 fonts-wine x11-utils imagemagick
  python3)

[ $# -gt 0 ] || set -- all
packages=()
for set in "$@"; do
  case $set in
    main) packages+=("${main[@]}") ;;
    package) packages+=("${package[@]}") ;;
    all) packages+=("${main[@]}" "${package[@]}" "${tests[@]}" "${windows[@]}") ;;
    *)
      echo "deps.sh: unknown set '$set' (main, package or all)" >&2
      exit 2
      ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Run as root, then try again:" >&2
  echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
