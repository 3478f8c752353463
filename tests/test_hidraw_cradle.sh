#!/usr/bin/env bash
# test_hidraw_cradle.sh VX_WINE_CRADLE VXFLASH: vxflash flashes through the
# Linux raw HID path to the simulated cradle of 34-byte output reports on a
# umockdev test bed, whose node answers the descriptor requests with 33-byte
# output reports and passes on whatever is written, as a real node does. The
# 65-byte probe must be refused before the node sees it, so that the cradle
# gets only whole 34-byte reports and the image arrives byte for byte; one
# that reached the node would come out as a probe and a tail of 31 bytes.
set -uo pipefail
cradle=$1 vxflash=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A short last block: the cradle gets it padded with zeros.
head -c $((12 * 256 + 100)) /dev/urandom >"$work/image.bin"
cp "$work/image.bin" "$work/padded.bin"
truncate -s $((13 * 256)) "$work/padded.bin"
# Under AddressSanitizer the umockdev preload library comes before its
# runtime: the order check would stop the cradle.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
# Under ThreadSanitizer: the test bed's own worker thread and its tear-down
# race inside umockdev and GLib, which are not ours to judge here.
printf '%s\n' 'race:libumockdev.so' 'race:libglib-2.0.so' 'mutex:libumockdev.so' 'mutex:libglib-2.0.so' \
  >"$work/tsan.supp"
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}suppressions=$work/tsan.supp"
status=0
"$cradle" --sim report-size=34 --sim job=hhu --image-out "$work/got.bin" --summary "$work/summary" --timeout 90 \
  -- "$vxflash" flash --usb --target hhu --firmware app "$work/image.bin" \
  </dev/null >"$work/out" 2>"$work/err" || status=$?
failures=()
[ "$status" -eq 0 ] || failures+=("exit status $status")
cmp -s "$work/padded.bin" "$work/got.bin" || failures+=("the cradle does not hold the image byte for byte")
for line in host_misplaced=0 host_leftover=0 descriptor_reads=1; do
  grep -qx "$line" "$work/summary" 2>/dev/null || failures+=("not $line in the cradle's summary")
done
# identify through the same path: the probe alone, answered with the
# cradle's BIOS version; nothing is written.
status=0
"$cradle" --sim report-size=34 --sim job=cradle --image-out "$work/identify.bin" --summary "$work/identify.summary" \
  --timeout 60 -- "$vxflash" identify --usb </dev/null >"$work/identify.out" 2>"$work/identify.err" || status=$?
[ "$status" -eq 0 ] || failures+=("identify: exit status $status")
grep -q ': Cradle BIOS Version: VXC BIOS V1.00$' "$work/identify.out" ||
  failures+=("identify: no BIOS version on standard output")
[ -s "$work/identify.bin" ] && failures+=("identify: the cradle got an image")
if [ ${#failures[@]} -eq 0 ]; then
  echo "OK"
  exit 0
fi
echo "FAILED: $(IFS=';'; echo "${failures[*]}")" >&2
for f in out err summary identify.out identify.err; do
  [ -s "$work/$f" ] && { echo "--- $f:"; cat -v "$work/$f"; }
done >&2
exit 1
