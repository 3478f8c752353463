#!/usr/bin/env bash
# The Windows build, tested under Wine:
#  - cross-builds vxflash.exe, the unit tests and the dialog with mingw-w64
#    (static executables, no DLL beyond the system's);
#  - runs the unit tests under Wine (everything that needs no Linux device);
#  - flashes an image through the Windows serial-port layer: a Wine COM name
#    is linked to the pseudo-terminal of the Linux simulator (vxsim), and
#    vxflash.exe flashes through it; the image must arrive byte for byte and
#    standard output must be the job's texts byte for byte;
#  - starts the dialog under Xvfb, clicks Upgrade from a second program and
#    saves screenshots of the native dialog, idle and after the job;
#  - flashes over USB through Wine's own HID stack: the simulated cradle is
#    a USB device with a raw HID node on a umockdev test bed
#    (vx_wine_cradle), Wine runs inside the test bed and its HID bus driver
#    reads the node, so vxflash.exe finds the cradle with SetupDi/HidD,
#    talks to it with overlapped ReadFile/WriteFile and follows its restarts
#    through WM_DEVICECHANGE. All four jobs with both report sizes, the
#    cradle's restart under the same and under a new node, a cradle that
#    leaves while a reply is awaited, one that does not come back; images
#    and standard output byte for byte;
#  - the dialog's USB path in the same way: the cradle arrives while the
#    dialog is up, a cradle job is started by a click, screenshots.
# Needs: g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine wine64
# fonts-wine xvfb x11-utils imagemagick python3 umockdev, and a native vxsim
# and vx_wine_cradle (built here when missing).
#   scripts/test-windows.sh [BUILD_DIR]   (default build/windows)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/windows}
mkdir -p "$build"
build=$(cd "$build" && pwd)
started=$(date +%s)
step() { echo "=== windows: $* ($(($(date +%s) - started)) s)"; }
# The job's texts as a job writes them, each with its CR LF.
texts() { local t; for t in "$@"; do printf '%s\r\n' "$t"; done; }
# same_output WHAT WANT GOT: standard output byte for byte, or both shown.
same_output() {
  cmp -s "$2" "$3" && return 0
  echo "FAILED: $1: standard output is not the job's texts byte for byte" >&2
  echo "--- wanted:" >&2; od -c "$2" >&2
  echo "--- got:" >&2; od -c "$3" >&2
  return 1
}

for tool in x86_64-w64-mingw32-g++-posix wine wineserver Xvfb xwininfo import python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "missing $tool: apt-get install g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine wine64 fonts-wine xvfb x11-utils imagemagick python3" >&2
    exit 1
  fi
done
if ! ldconfig -p | grep 'libumockdev-preload\.so\.0' >/dev/null; then  # (grep -q would break the pipe)
  echo "missing umockdev's preload library: apt-get install umockdev libumockdev-dev" >&2
  exit 1
fi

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

# Native helpers for the Linux side: the simulator on a pseudo-terminal (COM)
# and the simulated cradle on a umockdev test bed (USB).
native=""
for d in "${VX_NATIVE_BUILD:-}" "$root/build/test-plain" "$root/build/release" "$root/build/windows-host"; do
  [ -n "$d" ] && [ -x "$d/sim/vxsim" ] && [ -x "$d/tests/vx_wine_cradle" ] && { native=$d; break; }
done
# (The build of its own is brought up to date every time.)
if [ -z "$native" ] || [ "$native" = "$root/build/windows-host" ]; then
  step "native helpers"
  cmake -S "$root" -B "$root/build/windows-host" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBUILD_TESTING=ON -DVX_BUILD_BENCH=OFF -DVX_BUILD_GUI=OFF -DVX_WERROR=ON >/dev/null
  cmake --build "$root/build/windows-host" --target vxsim vx_wine_cradle
  native="$root/build/windows-host"
fi
vxsim="$native/sim/vxsim"
cradle="$native/tests/vx_wine_cradle"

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
# Wine's HID bus driver tries its SDL backend first and then never starts the
# udev one, which is the one that reads raw HID nodes.
wine reg add 'HKLM\System\CurrentControlSet\Services\winebus' /v 'Enable SDL' /t REG_DWORD /d 0 /f \
  </dev/null >/dev/null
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
# (Rows about device files and symbolic links, which the Windows runtime
# does not make, are left out by the tests themselves.)
VX_TEST_SILENT_COM=COM6 VX_TEST_ECHO_COM=COM7 VX_TEST_MISSING_COM=COM8 \
  timeout 600 wine "$build/tests/vx_tests.exe" --gtest_brief=1 </dev/null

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
if ! cmp -s "$work/app.bin" "$work/received.bin"; then
  echo "FAILED: the simulated handheld unit does not hold the image that was sent" >&2
  exit 1
fi
texts "Cradle Loader Version: V1.02" "HHU Loader Version: V2.10" "Updating, don't remove power ..." \
  "Flash verifying ..." "Update success." >"$work/flash.want"
same_output "COM job" "$work/flash.want" "$work/flash.out" || exit 1
echo "OK: the image arrived byte for byte through COM5, standard output is the job's texts byte for byte"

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
clicker="$build/tests/vx_dialog_clicker.exe"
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

step "USB end to end: vxflash.exe through Wine's HID stack to the simulated cradle"
# Each job gets a test bed of its own with the cradle on it, and a wineserver
# of its own started inside it: Wine's device host, which reads the raw HID
# node, inherits the test bed only from the Wine program that starts the
# server. So no server may run when a test bed starts one.
usb_started=$(date +%s)
timeout 60 wineserver -k </dev/null >/dev/null 2>&1 || true
timeout 60 wineserver -w </dev/null >/dev/null 2>&1 || true
cat >"$work/usb-job.sh" <<'SH'
# Inside the test bed: usb-job.sh EXE OUT ERR ARG...: a wineserver of its own,
# then "EXE ARG..." once Wine's HID stack shows the cradle; its exit status.
set -u
exe=$1 out=$2 err=$3
shift 3
stop() { timeout 30 wineserver -k >/dev/null 2>&1; timeout 30 wineserver -w >/dev/null 2>&1; }
trap stop EXIT
if ! timeout 60 wineserver -p </dev/null >/dev/null 2>&1; then
  echo "usb-job: no wineserver could be started in the test bed" >&2
  exit 90
fi
for _ in $(seq 120); do
  if timeout 30 wine "$exe" list </dev/null 2>/dev/null | grep -qi 'vid_8865&pid_8856'; then
    timeout 180 wine "$exe" "$@" </dev/null >"$out" 2>"$err"
    exit $?
  fi
  sleep 0.25
done
echo "usb-job: Wine's HID stack never showed the cradle" >&2
exit 91
SH
# An image with a short last block: the cradle gets it padded with zeros.
head -c $((24 * 1024 + 100)) /dev/urandom >"$work/usb.bin"
cp "$work/usb.bin" "$work/usb-padded.bin"
truncate -s $((97 * 256)) "$work/usb-padded.bin"
usb_image="Z:${work//\//\\}\\usb.bin"
usb_failed=()
# usb_case NAME TARGET FIRMWARE STATUS NODES [--sim SETTING]...: one job; the
# expected standard output is in $work/usb.want; NODES are the raw HID nodes
# the cradle has, in order.
usb_case() {
  local name=$1 target=$2 firmware=$3 want_status=$4 want_nodes=$5 case_started status=0
  shift 5
  case_started=$(date +%s%N)
  rm -f "$work/usb-$name".{out,err,img,sum,log}
  timeout 300 "$cradle" "$@" --image-out "$work/usb-$name.img" --summary "$work/usb-$name.sum" --timeout 240 \
    -- bash "$work/usb-job.sh" "$build/src/cli/vxflash.exe" "$work/usb-$name.out" "$work/usb-$name.err" \
    flash --usb --target "$target" --firmware "$firmware" "$usb_image" </dev/null >"$work/usb-$name.log" 2>&1 ||
    status=$?
  local why=()
  [ "$status" -eq "$want_status" ] || why+=("exit status $status, not $want_status")
  if [ -s "$work/usb-$name.out" ] || [ "$status" -lt 90 ]; then
    same_output "USB $name" "$work/usb.want" "$work/usb-$name.out" 2>>"$work/usb-$name.log" ||
      why+=("standard output is not the job's texts byte for byte")
  fi
  if [ "$want_status" -eq 0 ] && ! cmp -s "$work/usb-padded.bin" "$work/usb-$name.img"; then
    why+=("the cradle does not hold the image byte for byte")
  fi
  grep -qx "nodes=$want_nodes" "$work/usb-$name.sum" 2>/dev/null ||
    why+=("the cradle's nodes were not $want_nodes")
  local took=$((($(date +%s%N) - case_started) / 1000000))
  if [ ${#why[@]} -eq 0 ]; then
    echo "OK: USB $name ($took ms)"
    return 0
  fi
  echo "FAILED: USB $name: $(IFS=';'; echo "${why[*]}") ($took ms)" >&2
  for f in log out err sum; do
    [ -s "$work/usb-$name.$f" ] && { echo "--- $f:"; cat -v "$work/usb-$name.$f"; }
  done >&2
  usb_failed+=("$name")
}
# Times of the cradle's restart, for Wine on a busy machine: a report reaches
# the program through Wine's bus driver, device host and HID class driver,
# and a device that goes and comes back through its plug-and-play manager,
# each of which can take longer than the simulator's defaults allow there.
# The cradle leaves the bus 150 ms after its last answer (a report still on
# its way when the device goes is lost with it), is back 1 s after the
# cause of its restart (Wine must have finished with the removal: a device
# that returns under the same name before that is not announced), and
# answers 1 s after its node is back (a report that comes before the
# program has opened the returned interface is dropped).
wine_times=(--sim leave-delay=150 --sim restart=1000 --answer-after 1000)
for size in 34 65; do
  sim=(--sim "report-size=$size" "${wine_times[@]}")
  texts "Cradle Loader Version: V1.02" "HHU Loader Version: V2.10" "Updating, don't remove power ..." \
    "Update success." >"$work/usb.want"
  usb_case "hhu-app-$size" hhu app 0 /dev/hidraw0 "${sim[@]}" --sim job=hhu
  texts "Cradle Loader Version: V1.02" "HHU BIOS Version: V2.10" "Updating, don't remove power ..." \
    "Update success." >"$work/usb.want"
  usb_case "hhu-loader-$size" hhu loader 0 /dev/hidraw0 "${sim[@]}" --sim job=hhu
  # The cradle's own jobs: it restarts once, under its node or a new one.
  texts "Cradle Loader Version: V1.02" "Updating, don't remove power ..." "Update success." >"$work/usb.want"
  usb_case "cradle-app-$size" cradle app 0 "/dev/hidraw0 /dev/hidraw0" "${sim[@]}" --sim job=cradle
  usb_case "cradle-app-$size-new-node" cradle app 0 "/dev/hidraw0 /dev/hidraw1" "${sim[@]}" --sim job=cradle \
    --sim new-node=yes
  texts "Cradle BIOS Version: VXC BIOS V1.00" "Updating, don't remove power ..." "Update success." >"$work/usb.want"
  usb_case "cradle-loader-$size" cradle loader 0 "/dev/hidraw0 /dev/hidraw0" "${sim[@]}" --sim job=cradle
  usb_case "cradle-loader-$size-new-node" cradle loader 0 "/dev/hidraw0 /dev/hidraw1" "${sim[@]}" \
    --sim job=cradle --sim new-node=yes
done
# The cradle leaves the bus while the job waits for its reply to the fifth
# block and comes back under its node: the read pending on the old handle
# ends with Wine's own error, the job goes on once the port is open again.
texts "Cradle Loader Version: V1.02" "HHU Loader Version: V2.10" "Updating, don't remove power ..." \
  "Update success." >"$work/usb.want"
usb_case "hhu-app-65-away-mid-transfer" hhu app 0 "/dev/hidraw0 /dev/hidraw0" --sim report-size=65 \
  "${wine_times[@]}" --sim job=hhu --sim bounce:data#5
# A cradle that leaves the bus for good: the job ends at the return limit.
texts "Cradle BIOS Version: VXC BIOS V1.00" "Error: Updating abort !" >"$work/usb.want"
usb_case "cradle-loader-no-return" cradle loader 1 /dev/hidraw0 --sim report-size=65 "${wine_times[@]}" \
  --sim job=cradle --sim no-return
# identify: the probe "0" alone, answered with the cradle's BIOS version; it
# writes nothing (the cradle holds no image afterwards).
for size in 34 65; do
  name=identify-$size status=0
  rm -f "$work/usb-$name".{out,err,img,sum,log}
  timeout 300 "$cradle" --sim "report-size=$size" "${wine_times[@]}" --sim job=cradle \
    --image-out "$work/usb-$name.img" --summary "$work/usb-$name.sum" --timeout 240 \
    -- bash "$work/usb-job.sh" "$build/src/cli/vxflash.exe" "$work/usb-$name.out" "$work/usb-$name.err" \
    identify --usb </dev/null >"$work/usb-$name.log" 2>&1 || status=$?
  if [ "$status" -eq 0 ] && grep -q ': Cradle BIOS Version: VXC BIOS V1.00' "$work/usb-$name.out" &&
    [ ! -s "$work/usb-$name.img" ]; then
    echo "OK: USB $name"
  else
    echo "FAILED: USB $name: exit status $status" >&2
    for f in log out err sum; do
      [ -s "$work/usb-$name.$f" ] && { echo "--- $f:"; cat -v "$work/usb-$name.$f"; }
    done >&2
    usb_failed+=("$name")
  fi
done
# The station: a cradle there at the start counts as arriving and is
# flashed (its restart inside the job is part of the job); a cradle that
# refuses the transfer is tried again while it is there and fails. The report
# has its row.
for name in station-good station-faulty; do
  status=0
  rm -f "$work/usb-$name".{out,err,img,sum,log,csv}
  faults=() want=0 more=()
  if [ "$name" = station-faulty ]; then
    faults=(--sim reply:begin=8)
    want=1
    more=(--max-failures 1)
  fi
  timeout 300 "$cradle" --sim report-size=65 "${wine_times[@]}" --sim job=cradle ${faults[@]+"${faults[@]}"} \
    --image-out "$work/usb-$name.img" --summary "$work/usb-$name.sum" --timeout 240 \
    -- bash "$work/usb-job.sh" "$build/src/cli/vxflash.exe" "$work/usb-$name.out" "$work/usb-$name.err" \
    station --usb --target cradle --count 1 ${more[@]+"${more[@]}"} --report "Z:${work//\//\\}\\usb-$name.csv" \
    "$usb_image" </dev/null >"$work/usb-$name.log" 2>&1 || status=$?
  why=()
  [ "$status" -eq "$want" ] || why+=("exit status $status, not $want")
  if [ "$want" -eq 0 ]; then
    cmp -s "$work/usb-padded.bin" "$work/usb-$name.img" || why+=("the cradle does not hold the image byte for byte")
    grep -q ',pass,' "$work/usb-$name.csv" 2>/dev/null || why+=("the report has no passed row")
  else
    grep -q ',fail,,' "$work/usb-$name.csv" 2>/dev/null || why+=("the report has no failed row")
  fi
  if [ ${#why[@]} -eq 0 ]; then
    echo "OK: USB $name"
  else
    echo "FAILED: USB $name: $(IFS=';'; echo "${why[*]}")" >&2
    for f in log out err sum csv; do
      [ -s "$work/usb-$name.$f" ] && { echo "--- $f:"; cat -v "$work/usb-$name.$f"; }
    done >&2
    usb_failed+=("$name")
  fi
done
echo "USB end to end took $(($(date +%s) - usb_started)) s"
if [ ${#usb_failed[@]} -gt 0 ]; then
  echo "FAILED: USB jobs through Wine's HID stack: ${usb_failed[*]}" >&2
  exit 1
fi

step "dialog under Xvfb over USB: the cradle arrives, a cradle job started by a click"
# The settings with a server outside any test bed, which then goes: the
# dialog's session starts its own inside the test bed.
wine reg delete "$key" /f </dev/null >/dev/null 2>&1 || true
reg "$key" /v Interface /t REG_DWORD /d 1008
reg "$key" /v HHUCRADLE /t REG_DWORD /d 1023
reg "$key" /v Firmware /t REG_DWORD /d 32772
reg "$key" /v CradleLoaderPath /d "$usb_image"
timeout 60 wineserver -k </dev/null >/dev/null 2>&1 || true
timeout 60 wineserver -w </dev/null >/dev/null 2>&1 || true
cat >"$work/usb-dialog.sh" <<'SH'
# Inside the test bed: usb-dialog.sh CLICKER DIALOG PLUG LOG: the dialog with
# no cradle, then the cradle plugged in (PLUG made), then a job by a click.
set -u
clicker=$1 dialog=$2 plug=$3 log=$4
stop() { timeout 30 wineserver -k >/dev/null 2>&1; timeout 30 wineserver -w >/dev/null 2>&1; }
trap stop EXIT
fail() { echo "usb-dialog: $2" >&2; exit "$1"; }
timeout 60 wineserver -p </dev/null >/dev/null 2>&1 || fail 90 "no wineserver could be started in the test bed"
wine "$dialog" </dev/null >/dev/null 2>&1 &
timeout 120 wine "$clicker" wait 90 </dev/null || fail 92 "the dialog did not come up"
timeout 60 wine "$clicker" status 30 "USB is disconnected" </dev/null || fail 93 "no cradle, yet not disconnected"
sleep 1  # the first paint
shot windows-dialog-usb-disconnected.png
: >"$plug"
timeout 120 wine "$clicker" status 90 "USB is connected" </dev/null ||
  fail 94 "the cradle's arrival did not reach the dialog"
sleep 1
shot windows-dialog-usb-connected.png
status=0
timeout 200 wine "$clicker" upgrade 180 </dev/null >"$log" || status=$?
sleep 1
shot windows-dialog-usb-after-job.png
timeout 60 wine "$clicker" close 30 </dev/null || fail 96 "the dialog did not close"
exit "$status"
SH
export -f shot
export shots
status=0
timeout 420 "$cradle" --sim report-size=34 "${wine_times[@]}" --sim job=cradle --plug-on "$work/usb-plug" \
  --image-out "$work/usb-dialog.img" --summary "$work/usb-dialog.sum" --timeout 400 \
  -- bash "$work/usb-dialog.sh" "$clicker" "$build/src/ui/win32/vxflash-dialog.exe" "$work/usb-plug" \
  "$work/usb-dialog.log" </dev/null >"$work/usb-dialog.out" 2>&1 || status=$?
cat "$work/usb-dialog.out"
cat "$work/usb-dialog.log" 2>/dev/null || true
if [ "$status" -ne 0 ]; then
  echo "FAILED: the dialog's USB job did not end in success (status $status)" >&2
  exit 1
fi
if ! cmp -s "$work/usb-padded.bin" "$work/usb-dialog.img"; then
  echo "FAILED: the dialog's USB job did not deliver the image byte for byte" >&2
  exit 1
fi
if ! grep -qx "nodes=/dev/hidraw0 /dev/hidraw0" "$work/usb-dialog.sum"; then
  echo "FAILED: the cradle did not restart during the dialog's job" >&2
  cat "$work/usb-dialog.sum" >&2
  exit 1
fi
echo "OK: the dialog saw the cradle arrive and its USB job delivered the image byte for byte across the restart"

step "all Windows tests passed"
