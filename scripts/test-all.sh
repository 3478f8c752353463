#!/usr/bin/env bash
# Builds and runs the whole test suite: plain (with the dialog's Qt window
# off screen, the umockdev tests and the real-time tests), then the .deb
# package checked by lintian and installed into a scratch root, the suite again under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer,
# the fuzz targets for a bounded time, and the Windows build under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" all
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
export QT_QPA_PLATFORM=offscreen
started=$(date +%s)
# The sanitizers' builds optimise less and keep line tables only: they build
# about three times faster (a large test file took 330 s at -O2 -g and 106 s
# at -O1 -g1), and their reports still name file and line.
quick=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
for config in plain asan tsan; do
  case $config in
    plain) opts=() ;;
    asan) opts=(-DVX_SANITIZE=address,undefined "${quick[@]}") ;;
    tsan) opts=(-DVX_SANITIZE=thread "${quick[@]}") ;;
  esac
  dir="$root/build/test-$config"
  echo "=== $config: build ($(( $(date +%s) - started )) s)"
  # The plain build is the one packaged: Debian's flags, hardening included.
  deb_flags=0
  [ "$config" = plain ] && deb_flags=1
  VX_DEBIAN_FLAGS=$deb_flags "$root/scripts/build.sh" "$dir" -DVX_BUILD_BENCH=OFF ${opts[@]+"${opts[@]}"}
  echo "=== $config: test"
  ctest --test-dir "$dir" --output-on-failure --timeout 300 -j2
  if [ "$config" = plain ]; then
    echo "=== package"
    "$root/scripts/test-deb.sh" "$dir"
  fi
done
echo "=== fuzz ($(( $(date +%s) - started )) s)"
VX_FUZZ_SECONDS=${VX_FUZZ_SECONDS:-20} "$root/scripts/fuzz.sh"
echo "=== all Linux configurations passed ($(( $(date +%s) - started )) s)"
# The Windows build, cross-compiled and tested under Wine.
echo "=== windows ($(( $(date +%s) - started )) s)"
"$root/scripts/test-windows.sh"
echo "=== all configurations passed ($(( $(date +%s) - started )) s)"
