#!/usr/bin/env bash
# build.sh DIR [cmake options...]: configures and builds into DIR what the
# dev preset builds (the tests and the benchmarks; the options given come
# after, and win).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX_WERROR=ON -DVX_BUILD_BENCH=ON "$@" >/dev/null
cmake --build "$dir"
