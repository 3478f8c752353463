#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UBSan) and runs
# each on its seed corpus for VX_FUZZ_SECONDS (default 30) seconds. New
# inputs go to a scratch folder; the corpus in the repository is only read.
#   scripts/fuzz.sh [TARGET...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build/fuzz"
seconds=${VX_FUZZ_SECONDS:-30}
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX_WERROR=ON -DVX_FUZZ=ON \
  -DVX_SANITIZE=address,undefined -DBUILD_TESTING=OFF -DVX_BUILD_BENCH=OFF -DVX_BUILD_GUI=OFF >/dev/null
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_trailer fuzz_handshake_words fuzz_fault_grammar fuzz_com_device fuzz_report_descriptor)
cmake --build "$dir" --target "${targets[@]}"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for t in "${targets[@]}"; do
  echo "=== $t: ${seconds} s"
  mkdir -p "$scratch/$t"
  "$dir/fuzz/$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$scratch/$t-" "$scratch/$t" "$root/fuzz/corpus/$t" 2>"$scratch/$t.log" || {
    tail -n 60 "$scratch/$t.log"
    for a in "$scratch/$t"-*; do [ -e "$a" ] && { echo "crashing input: $a"; xxd "$a" | head -20; }; done
    echo "FAILED: $t" >&2
    exit 1
  }
  grep -E "stat::number_of_executed_units|Done " "$scratch/$t.log" | tail -n 2
done
echo "=== all fuzz targets ran clean"
