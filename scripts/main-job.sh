#!/usr/bin/env bash
# The main job: builds the flasher and runs `vxflash demo`, a real flash of a
# generated application image into the simulated handheld unit, through the
# simulated cradle on a pseudo-terminal and the real serial code path, with
# the job's log and progress; the demo then checks that the handheld unit
# holds exactly that image.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
build="$root/build/release"
"$root/scripts/build.sh" "$build" -DVX_BUILD_TESTS=OFF -DVX_BUILD_BENCH=OFF
echo "vxflash demo --target hhu --firmware app --baud 460800 --size 65536"
exec "$build/src/cli/vxflash" demo --target hhu --firmware app --baud 460800 --size 65536
