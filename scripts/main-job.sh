#!/usr/bin/env bash
# The main job: builds the flasher and runs `vxflash demo`, a real flash of a
# generated application image into the simulated handheld unit, through the
# simulated cradle on a pseudo-terminal and the real serial code path, with
# the job's log and progress; the demo then checks that the handheld unit
# holds exactly that image. Only what that needs is installed (deps.sh main):
# the compiler, CMake, Ninja and the libraries vxflash is built from; so the
# release build is made without the dialog's Qt window.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" main
cd "$root"
cmake --preset release -DVX_BUILD_GUI=OFF >/dev/null
cmake --build --preset release
echo "vxflash demo --target hhu --firmware app --baud 460800 --size 65536"
exec build/release/src/cli/vxflash demo --target hhu --firmware app --baud 460800 --size 65536
