#!/usr/bin/env bash
# The Windows build, tested under Wine:
#  - cross-builds vxflash.exe, the unit tests and the dialog with mingw-w64
#    (static executables, no DLL beyond the system's);
#  - runs the unit tests under Wine (everything that needs no Linux device);
#  - flashes an image through the Windows serial-port layer: a Wine COM name
#    is linked to the pseudo-terminal of the Linux simulator (vxsim), and
#    vxflash.exe flashes through it; the image must arrive byte for byte;
#  - starts the dialog under Xvfb, clicks Upgrade from a second program and
#    saves screenshots of the native dialog, idle and after the job.
# Needs: g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine wine64
# fonts-wine xvfb imagemagick, and a native vxsim (built here when missing).
#   scripts/test-windows.sh [BUILD_DIR]   (default build/windows)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/windows}
started=$(date +%s)
step() { echo "=== windows: $* ($(($(date +%s) - started)) s)"; }

for tool in x86_64-w64-mingw32-g++-posix wine wineserver Xvfb import; do
  if ! command -v "$tool" >/dev/null; then
    echo "missing $tool: apt-get install g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine wine64 fonts-wine xvfb imagemagick" >&2
    exit 1
  fi
done

step "cross build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DVX_BUILD_BENCH=OFF >/dev/null
targets=(vxflash vx_tests)
grep -q '^build vxflash-dialog.exe\|vxflash-dialog' "$build/build.ninja" 2>/dev/null && targets+=(vxflash-dialog vx_dialog_clicker)
cmake --build "$build" --target "${targets[@]}"
for exe in "$build/src/cli/vxflash.exe"; do
  # Static: the only DLLs are the system's own.
  dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')
  for dll in $dlls; do
    case $dll in
      kernel32.dll|user32.dll|gdi32.dll|advapi32.dll|msvcrt.dll|setupapi.dll|hid.dll|comctl32.dll|comdlg32.dll|msimg32.dll|uxtheme.dll|shell32.dll) ;;
      *) echo "FAILED: $(basename "$exe") needs $dll" >&2; exit 1 ;;
    esac
  done
done

# Native simulator for the Linux side of the COM line.
vxsim=""
for d in "${VX_NATIVE_BUILD:-}" "$root/build/test-plain" "$root/build/release" "$root/build/windows-host"; do
  [ -n "$d" ] && [ -x "$d/sim/vxsim" ] && { vxsim="$d/sim/vxsim"; break; }
done
if [ -z "$vxsim" ]; then
  step "native vxsim"
  cmake -S "$root" -B "$root/build/windows-host" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVX_BUILD_TESTS=OFF -DVX_BUILD_BENCH=OFF -DVX_BUILD_GUI=OFF >/dev/null
  cmake --build "$root/build/windows-host" --target vxsim
  vxsim="$root/build/windows-host/sim/vxsim"
fi

# A Wine prefix of our own, started once: the first start of Wine sets the
# prefix up, which must not happen inside a timed test.
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml=" # no offer to install Mono or Gecko
mkdir -p "$WINEPREFIX"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
step "wine prefix"
wineserver -p </dev/null >/dev/null 2>&1
timeout 300 wine wineboot -i </dev/null >/dev/null 2>&1
rm -f "$WINEPREFIX"/dosdevices/com[5-9]

# Holds a pseudo-terminal open on the Linux side: "silent" never answers,
# "echo" sends back what it gets. Prints the terminal's path.
cat >"$work/pty_peer.py" <<'PY'
import os, pty, select, sys, tty
mode = sys.argv[1]
master, slave = pty.openpty()
tty.setraw(slave)
print(os.ttyname(slave), flush=True)
while True:
    r, _, _ = select.select([master], [], [], 1.0)
    if master in r:
        data = os.read(master, 4096)
        if mode == "echo" and data:
            os.write(master, data)
PY
peer() {  # peer MODE COMNAME
  python3 "$work/pty_peer.py" "$1" >"$work/$2.path" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/$2.path" ] && break; sleep 0.05; done
  ln -sf "$(head -n 1 "$work/$2.path")" "$WINEPREFIX/dosdevices/$2"
}
peer silent com6
peer echo com7
ln -sf /nonexistent/vxflash-no-such-port "$WINEPREFIX/dosdevices/com8"

step "unit tests under wine"
VX_TEST_SILENT_COM=COM6 VX_TEST_ECHO_COM=COM7 VX_TEST_MISSING_COM=COM8 \
  timeout 600 wine "$build/tests/vx_tests.exe" --gtest_brief=1 </dev/null

step "COM end to end: vxflash.exe through COM5 to vxsim"
head -c 65536 /dev/urandom >"$work/app.bin"
"$vxsim" --once --image-out "$work/received.bin" --link "$WINEPREFIX/dosdevices/com5" \
  >"$work/sim.port" 2>"$work/sim.log" &
sim_pid=$!
pids+=($sim_pid)
for _ in $(seq 100); do [ -L "$WINEPREFIX/dosdevices/com5" ] && break; sleep 0.05; done
status=0
timeout 300 wine "$build/src/cli/vxflash.exe" flash --com COM5 --baud 460800 --target hhu --firmware app \
  "Z:${work//\//\\}\\app.bin" </dev/null >"$work/flash.out" || status=$?
wait "$sim_pid" || true
cat "$work/flash.out" "$work/sim.log"
if [ "$status" -ne 0 ]; then
  echo "FAILED: vxflash.exe exited with $status" >&2
  exit 1
fi
grep -q "Update success." "$work/flash.out" || { echo "FAILED: no success text" >&2; exit 1; }
if ! cmp -s "$work/app.bin" "$work/received.bin"; then
  echo "FAILED: the simulated handheld unit does not hold the image that was sent" >&2
  exit 1
fi
echo "OK: the image arrived byte for byte through COM5"

if [ -x "$build/src/ui/win32/vxflash-dialog.exe" ]; then
  step "dialog under Xvfb"
  VX_WINDOWS_BUILD="$build" VX_WORK="$work" VXSIM="$vxsim" bash "$root/scripts/test-windows-dialog.sh"
fi
step "all Windows tests passed"
