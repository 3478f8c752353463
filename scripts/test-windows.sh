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
# fonts-wine xvfb x11-utils imagemagick python3, and a native vxsim (built
# here when missing).
#   scripts/test-windows.sh [BUILD_DIR]   (default build/windows)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/windows}
mkdir -p "$build"
build=$(cd "$build" && pwd)
started=$(date +%s)
step() { echo "=== windows: $* ($(($(date +%s) - started)) s)"; }

for tool in x86_64-w64-mingw32-g++-posix wine wineserver Xvfb xwininfo import python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "missing $tool: apt-get install g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine wine64 fonts-wine xvfb x11-utils imagemagick python3" >&2
    exit 1
  fi
done

step "cross build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DVX_BUILD_BENCH=OFF -DVX_WERROR=ON >/dev/null
cmake --build "$build" --target vxflash vxflash-dialog vx_tests vx_dialog_clicker
for exe in "$build/src/cli/vxflash.exe" "$build/src/ui/win32/vxflash-dialog.exe"; do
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
    -DVX_BUILD_TESTS=OFF -DVX_BUILD_BENCH=OFF -DVX_BUILD_GUI=OFF -DVX_WERROR=ON >/dev/null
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
  wineserver -k 2>/dev/null || true  # Wine's programs first, then their display
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A display for everything that makes windows (the device-change window of
# the unit tests, the dialog).
display=""
for n in $(seq 90 120); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=":$n"; break; fi
done
[ -n "$display" ] || { echo "FAILED: no free X display number" >&2; exit 1; }
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=$display
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done

step "wine prefix"
# Output kept away from our pipes: the server stays up for the whole run.
wineserver -p </dev/null >/dev/null 2>&1 || true  # (fails when one already runs)
booted=0
for _ in 1 2 3; do
  if timeout 300 wine wineboot -i </dev/null >"$work/wineboot.log" 2>&1; then booted=1; break; fi
  sleep 2
done
[ "$booted" = 1 ] || { cat "$work/wineboot.log"; echo "FAILED: wine wineboot" >&2; exit 1; }
# The first window in a new prefix starts Wine's desktop, which can take a
# while on a busy machine: done here, not inside a timed test.
timeout 120 wine "$build/tests/vx_tests.exe" --gtest_filter='Win32Platform.DeviceMonitor*' </dev/null >/dev/null 2>&1 || true
# Windows draw their own frames (there is no window manager on the display).
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f </dev/null >/dev/null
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
# Cases about POSIX file-system objects (device files such as /dev/null,
# symbolic links) that a Windows file system does not have.
posix_only="CliTest.JobThatCannotStartSaysWhy:CliTest.SettingsFileThatIsThereButUnusableIsAnError"
posix_only+=":FirmwareFileTest.BadPathsGiveAClearResult"
VX_TEST_SILENT_COM=COM6 VX_TEST_ECHO_COM=COM7 VX_TEST_MISSING_COM=COM8 \
  timeout 600 wine "$build/tests/vx_tests.exe" --gtest_brief=1 --gtest_filter="-$posix_only" </dev/null

step "COM end to end: vxflash.exe through COM5 to vxsim"
head -c 65536 /dev/urandom >"$work/app.bin"  # whole blocks: compared byte for byte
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

step "dialog under Xvfb: a job started by a click on Upgrade"
# Screenshots go beside the Qt dialog's.
shots=${VX_SCREENSHOT_DIR:-}
if [ -z "$shots" ]; then
  if [ -d "$root/build/test-plain" ]; then shots="$root/build/test-plain/screenshots"; else shots="$build/screenshots"; fi
fi
mkdir -p "$shots"
head -c 32768 /dev/urandom >"$work/dialog.bin"
key='HKCU\Software\ZELMAR\VX7K30 Flash Utility V2'
wine reg delete "$key" /f </dev/null >/dev/null 2>&1 || true
reg() { wine reg add "$@" /f </dev/null >/dev/null 2>&1; }
reg "$key" /v Interface /t REG_DWORD /d 1009
reg "$key" /v HHUCRADLE /t REG_DWORD /d 1022
reg "$key" /v Firmware /t REG_DWORD /d 32773
reg "$key" /v HHUAppPath /d "Z:${work//\//\\}\\dialog.bin"
reg "$key" /v BaudRate /d 460800
# The port list shows what the system lists; the job's port is the second.
reg 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v '\Device\Serial5' /d COM6
reg 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v '\Device\Serial4' /d COM5
reg "$key" /v PortName /d COM5
rm -f "$WINEPREFIX/dosdevices/com5"
"$vxsim" --once --image-out "$work/dialog-received.bin" --link "$WINEPREFIX/dosdevices/com5" \
  >"$work/sim2.port" 2>"$work/sim2.log" &
sim_pid=$!
pids+=($sim_pid)
for _ in $(seq 100); do [ -L "$WINEPREFIX/dosdevices/com5" ] && break; sleep 0.05; done
wine "$build/src/ui/win32/vxflash-dialog.exe" </dev/null >"$work/dialog.out" 2>&1 &
dialog_pid=$!
pids+=($dialog_pid)
clicker="$build/src/ui/win32/vx_dialog_clicker.exe"
timeout 120 wine "$clicker" wait 90 </dev/null
shot() {  # shot NAME [CAPTION]: a window of the dialog, frame included
  local id caption=${2:-VX Series Cordless Flash Utility}
  id=$(xwininfo -root -tree | awk -v c="\"$caption\": (\"vxflash-dialog.exe\"" 'index($0, c) {print $1; exit}')
  [ -n "$id" ] || { echo "FAILED: no window \"$caption\" on the display" >&2; exit 1; }
  import -window "$id" "$shots/$1"
  echo "screenshot: $shots/$1"
}
sleep 1  # the first paint
shot windows-dialog-idle.png
status=0
timeout 180 wine "$clicker" upgrade 150 </dev/null >"$work/dialog.log" || status=$?
cat "$work/dialog.log"
sleep 1
shot windows-dialog-after-job.png
timeout 60 wine "$clicker" about 30 </dev/null || { echo "FAILED: no About box" >&2; exit 1; }
sleep 1
shot windows-about.png "About VX Series Cordless Flash Utility"
timeout 60 wine "$clicker" about-ok 30 </dev/null || { echo "FAILED: the About box did not close" >&2; exit 1; }
timeout 60 wine "$clicker" close 30 </dev/null || { echo "FAILED: the dialog did not close" >&2; exit 1; }
wait "$dialog_pid" || true
wait "$sim_pid" || true
cat "$work/sim2.log"
if [ "$status" -ne 0 ]; then
  echo "FAILED: the dialog's job did not end in success" >&2
  exit 1
fi
if ! cmp -s "$work/dialog.bin" "$work/dialog-received.bin"; then
  echo "FAILED: the dialog's job did not deliver the image byte for byte" >&2
  exit 1
fi
echo "OK: the dialog's job delivered the image byte for byte through COM5"
step "all Windows tests passed"
