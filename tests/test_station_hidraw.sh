#!/usr/bin/env bash
# test_station_hidraw.sh VX_WINE_CRADLE VXFLASH: `vxflash station --usb` on
# the Linux raw HID path, against the simulated cradle on a umockdev test bed.
# A good cradle plugged in after the station has started is flashed as it
# arrives (its restart during the job is part of the job) and holds the image
# byte for byte; a cradle that refuses the transfer is tried once more while
# it is there and fails. The CSV report has one row for each, with the right
# result and attempts, after its header.
set -uo pipefail
cradle=$1 vxflash=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c $((12 * 256 + 100)) /dev/urandom >"$work/image.bin"
cp "$work/image.bin" "$work/padded.bin"
truncate -s $((13 * 256)) "$work/padded.bin"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
# libudev writes random bytes into a buffer of its own (getrandom) from the
# device monitor's thread and from an enumeration on the main thread, each
# with a udev context of its own: its memory, not ours.
printf '%s\n' 'race:libumockdev.so' 'race:libglib-2.0.so' 'mutex:libumockdev.so' 'mutex:libglib-2.0.so' \
  'race:libudev.so' >"$work/tsan.supp"
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}suppressions=$work/tsan.supp"
failures=()

# The good cradle: plugged in a moment after the station started.
( sleep 1; touch "$work/plug" ) &
status=0
"$cradle" --sim job=cradle --image-out "$work/got.bin" --plug-on "$work/plug" --timeout 90 \
  -- "$vxflash" station --usb --target cradle --count 1 --report "$work/units.csv" "$work/image.bin" \
  </dev/null >"$work/out1" 2>"$work/err1" || status=$?
wait
[ "$status" -eq 0 ] || failures+=("good cradle: exit status $status")
cmp -s "$work/padded.bin" "$work/got.bin" || failures+=("the good cradle does not hold the image byte for byte")

# The faulty cradle: it refuses the transfer every time.
status=0
"$cradle" --sim job=cradle --sim reply:begin=8 --timeout 90 \
  -- "$vxflash" station --usb --target cradle --count 1 --max-failures 1 --report "$work/units.csv" \
  "$work/image.bin" </dev/null >"$work/out2" 2>"$work/err2" || status=$?
[ "$status" -eq 1 ] || failures+=("faulty cradle: exit status $status, not 1")

# The header once, then a row per unit: pass in 1 attempt, fail in 2.
mapfile -t rows <"$work/units.csv"
[ "${#rows[@]}" -eq 3 ] || failures+=("${#rows[@]} lines in the report, not 3")
[[ "${rows[0]}" == unit,start,end,slot,* ]] || failures+=("no header first")
sha=$(sha256sum "$work/image.bin" | cut -d' ' -f1)
# Field N of row R of the report, as a CSV reader takes it.
field() { python3 -c 'import csv,sys; print(list(csv.reader(open(sys.argv[1], newline="")))[int(sys.argv[2])][int(sys.argv[3]) - 1])' "$work/units.csv" "$1" "$2"; }
[ "$(field 1 11)" = pass ] || failures+=("the good cradle's row does not say pass")
[ "$(field 1 15)" = 1 ] || failures+=("the good cradle's row does not count 1 attempt")
[ "$(field 1 9)" = "$sha" ] || failures+=("the good cradle's row has another SHA-256")
[ "$(field 2 11)" = fail ] || failures+=("the faulty cradle's row does not say fail")
[ "$(field 2 15)" = 2 ] || failures+=("the faulty cradle's row does not count 2 attempts")
if [ ${#failures[@]} -eq 0 ]; then
  echo "OK"
  exit 0
fi
echo "FAILED: $(IFS=';'; echo "${failures[*]}")" >&2
for f in out1 err1 out2 err2 units.csv; do
  [ -s "$work/$f" ] && { echo "--- $f:"; cat -v "$work/$f"; }
done >&2
exit 1
