#!/usr/bin/env bash
# The speed figures side by side in one run, each against its limit:
#   1. the fixed waits of each job kind and the time per block (virtual clock);
#   2. serial on a paced line: transfer efficiency against the wire at 115200
#      and 460800 baud for 1 MiB, and vxflash's CPU per block against a
#      minimal ping-pong host's (median and spread of 5 runs); then the same
#      line through a simulated USB serial adapter with its latency timer at
#      16 ms and at 1 ms, against the ideal of each;
#   3. USB: wall time per block against the mandated 4 ms, CPU per block and
#      as a share of the wall time, one real 1 ms pause;
#   4. USB demo jobs as whole processes: one, then 4 and 8 in parallel;
#   5. peak memory of vxflash and vxsim, 1 KiB against 64 MiB unpaced and
#      1 KiB against 4 MiB paced (64 MiB paced at 460800 baud takes 25 minutes).
# It takes some twenty minutes; run it on a quiet machine.
#   scripts/bench.sh BUILD_DIR [SIZE_BYTES]      (default 1 MiB)
# BUILD_DIR is a build with the benchmarks (-DVX_BUILD_BENCH=ON; the dev
# preset's build/dev has them).
set -euo pipefail
build=$(cd "$1" && pwd)
size=${2:-1048576}
vxflash="$build/src/cli/vxflash"
vxsim="$build/sim/vxsim"
if [ ! -x "$build/bench/vx_bench_waits" ]; then
  echo "bench.sh: $build has no benchmarks: build it with -DVX_BUILD_BENCH=ON (the dev preset does)" >&2
  exit 2
fi
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

echo "== 1. fixed waits ($(date -u +%FT%TZ), $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg))"
"$build/bench/vx_bench_waits"

echo
echo "== 2. serial on a paced line"
"$build/bench/vx_bench_line" --size "$size" --runs 5 || true
echo
"$build/bench/vx_bench_adapter" --size "$size" || true

echo
echo "== 3. USB"
"$build/bench/vx_bench_usb" 262144

echo
echo "== 4. vxflash demo --usb --size 262144 (1024 blocks) as whole processes"
demo() { "$vxflash" demo --usb --size 262144 >/dev/null 2>&1; }
/usr/bin/time -f "%e %U %S" -o "$work/one" "$vxflash" demo --usb --size 262144 >/dev/null 2>&1
read -r wall user sys <"$work/one"
awk -v w="$wall" -v u="$user" -v s="$sys" 'BEGIN {
  printf "   one job: wall %.2f s, CPU %.2f s (user %.2f, system %.2f) = %.1f %% of the wall time (target <= 5 %%: %s)\n",
         w, u + s, u, s, 100 * (u + s) / w, (u + s) / w <= 0.05 ? "met" : "MISSED"
  printf "   wall per block %.3f ms = %.3f x the mandated 4 ms, fixed cost of the job included\n", w * 1000 / 1024, w / 4.096 }'
for n in 4 8; do
  start=$(date +%s.%N)
  for i in $(seq "$n"); do demo & done
  wait
  many=$(echo "$(date +%s.%N) - $start" | bc)
  awk -v n="$n" -v m="$many" -v o="$wall" 'BEGIN {
    printf "   %d in parallel: %.2f s = %.2f x one%s\n", n, m, m / o, n == 8 ? sprintf(" (target <= 1.3 x: %s)", m / o <= 1.3 ? "met" : "MISSED") : "" }'
done

echo
echo "== 5. peak memory (resident, KiB)"
peak() {  # SIZE BAUD PACE
  head -c "$1" /dev/urandom >"$work/image.bin"
  rm -f "$work/port"
  /usr/bin/time -f "%M" -o "$work/simmem" "$vxsim" --once $3 --reply-delay 0 --verify-delay 0 --ready-delay 0 \
    >"$work/port" 2>/dev/null &
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
  /usr/bin/time -f "%M" -o "$work/mem" "$vxflash" flash --com "$(head -n 1 "$work/port")" --baud "$2" \
    --target cradle "$work/image.bin" >/dev/null
  wait
  printf "   %-8s %9d bytes: vxflash %6s, vxsim %6s\n" "${3:-unpaced}" "$1" "$(cat "$work/mem")" "$(cat "$work/simmem")"
}
peak 1024 460800 ""
peak 67108864 460800 ""
peak 1024 460800 --pace
peak 4194304 460800 --pace
