#!/usr/bin/env bash
# The command line's figures, measured as whole processes (GNU time):
#   1. start-up: `vxflash --version`, median of 21 runs (target < 20 ms);
#   2. peak memory of `vxflash flash` for a 1 KiB and a 64 MiB image into
#      vxsim over a pseudo-terminal (target: flat);
#   3. 8 demo jobs in parallel against one (target < 1.3 x);
#   4. peak memory of `vxflash demo` (serial line) for a 1 MiB and an 8 MiB
#      image (target: flat; the simulated device compares as bytes arrive).
#   bench/cli_figures.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
vxflash="$build/src/cli/vxflash"
vxsim="$build/sim/vxsim"
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

echo "1. start-up of vxflash --version"
for i in $(seq 21); do
  /usr/bin/time -f "%e" -o "$work/t$i" "$vxflash" --version >/dev/null
done
sort -n "$work"/t* | sed -n 11p | awk '{printf "   median %.0f ms (resolution 10 ms)\n", $1 * 1000}'
python3 - "$vxflash" <<'PY'
import subprocess, sys, time
runs = []
for _ in range(21):
    t = time.perf_counter(); subprocess.run([sys.argv[1], "--version"], stdout=subprocess.DEVNULL); runs.append(time.perf_counter() - t)
runs.sort(); print("   median %.1f ms, min %.1f ms, max %.1f ms (wall, from a parent process)" % (runs[10]*1e3, runs[0]*1e3, runs[-1]*1e3))
PY

echo "2. peak memory of vxflash flash"
for size in 1024 67108864; do
  head -c "$size" /dev/urandom >"$work/image.bin"
  "$vxsim" --once --reply-delay 0 --verify-delay 0 --ready-delay 0 >"$work/port" 2>/dev/null &
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
  port=$(head -n 1 "$work/port")
  /usr/bin/time -f "%M" -o "$work/mem" "$vxflash" flash --com "$port" --baud 460800 --target cradle "$work/image.bin" >/dev/null
  wait
  rm -f "$work/port"
  printf "   %9d-byte image: %s KiB peak\n" "$size" "$(cat "$work/mem")"
done

echo "3. demo jobs in parallel"
one_start=$(date +%s.%N)
"$vxflash" demo --size 20000 --baud 460800 >/dev/null 2>&1
one=$(echo "$(date +%s.%N) - $one_start" | bc)
eight_start=$(date +%s.%N)
for i in $(seq 8); do "$vxflash" demo --size 20000 --baud 460800 >/dev/null 2>&1 & done
wait
eight=$(echo "$(date +%s.%N) - $eight_start" | bc)
echo "   one: $one s, eight in parallel: $eight s, ratio $(echo "scale=2; $eight / $one" | bc)"

echo "4. peak memory of vxflash demo"
for size in 1048576 8388608; do
  /usr/bin/time -f "%M" -o "$work/mem" "$vxflash" demo --size "$size" --baud 460800 >/dev/null 2>&1
  printf "   %9d-byte image: %s KiB peak\n" "$size" "$(cat "$work/mem")"
done
