#!/usr/bin/env bash
# build.sh DIR [cmake options...]: configures and builds into DIR what the
# dev preset builds (the tests and the benchmarks; the options given come
# after, and win). With VX_DEBIAN_FLAGS=1 it compiles and links with the
# flags Debian builds its packages with, hardening included
# (dpkg-buildflags: _FORTIFY_SOURCE, the stack protector, relro, bindnow).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
flags=()
if [ "${VX_DEBIAN_FLAGS:-0}" = 1 ]; then
  cppflags=$(cd "$root" && DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS)
  cflags=$(cd "$root" && DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CFLAGS)
  cxxflags=$(cd "$root" && DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS)
  ldflags=$(cd "$root" && DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS)
  flags=("-DCMAKE_C_FLAGS=$cppflags $cflags" "-DCMAKE_CXX_FLAGS=$cppflags $cxxflags"
    "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" "-DCMAKE_SHARED_LINKER_FLAGS=$ldflags")
fi
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX_WERROR=ON -DVX_BUILD_BENCH=ON \
  ${flags[@]+"${flags[@]}"} "$@" >/dev/null
cmake --build "$dir"
