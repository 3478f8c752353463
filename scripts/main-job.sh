#!/usr/bin/env bash
# The main job: builds the flasher and the simulated cradle, starts the cradle
# on a pseudo-terminal, flashes a generated application image into the
# handheld unit through `vxflash flash --com`, and checks that the handheld
# unit holds exactly that image.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
build="$root/build/release"
"$root/scripts/build.sh" "$build" -DVX_BUILD_TESTS=OFF

work=$(mktemp -d)
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

head -c 65536 /dev/urandom >"$work/app.bin"
"$build/sim/vxsim" --once --image-out "$work/received.bin" >"$work/port" 2>"$work/sim.log" &
sim_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(head -n 1 "$work/port")
echo "Simulated cradle on $port"
echo "vxflash flash --com $port --baud 460800 --target hhu --firmware app app.bin"
status=0
"$build/src/cli/vxflash" flash --com "$port" --baud 460800 --target hhu --firmware app "$work/app.bin" || status=$?
wait "$sim_pid" || true
sim_pid=""
cat "$work/sim.log"
if [ "$status" -ne 0 ]; then
  echo "FAILED: vxflash exited with $status" >&2
  exit 1
fi
if ! cmp -s "$work/app.bin" "$work/received.bin"; then
  echo "FAILED: the simulated handheld unit does not hold the image that was sent" >&2
  exit 1
fi
echo "OK: the simulated handheld unit holds exactly the 65536-byte image"
