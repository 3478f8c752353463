#!/usr/bin/env bash
# Builds and runs the whole test suite three times: plain, under
# AddressSanitizer + UndefinedBehaviorSanitizer, and under ThreadSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
for config in plain asan tsan; do
  case $config in
    plain) opts=() ;;
    asan) opts=(-DVX_SANITIZE=address,undefined) ;;
    tsan) opts=(-DVX_SANITIZE=thread) ;;
  esac
  dir="$root/build/test-$config"
  echo "=== $config: build"
  "$root/scripts/build.sh" "$dir" -DVX_BUILD_BENCH=OFF "${opts[@]}"
  echo "=== $config: test"
  ctest --test-dir "$dir" --output-on-failure --timeout 300
done
echo "=== all configurations passed"
# The Windows build, cross-compiled and tested under Wine.
"$root/scripts/test-windows.sh"
