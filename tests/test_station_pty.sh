#!/usr/bin/env bash
# test_station_pty.sh VXSIM VXFLASH: `vxflash station` with a serial slot on
# a pseudo-terminal (the simulated cradle of vxsim), the operator's Enter
# coming from a pipe. The prompt names the unit and the slot, the job starts
# on Enter, the cradle holds the image, and the report has its row.
set -uo pipefail
vxsim=$1 vxflash=$2
work=$(mktemp -d)
sim=
cleanup() {
  [ -n "$sim" ] && kill "$sim" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
head -c 3000 /dev/urandom >"$work/image.bin"
coproc SIM { exec "$vxsim" --once --image-out "$work/got.bin"; }
sim=$SIM_PID
read -r -t 10 port <&"${SIM[0]}" || { echo "FAILED: vxsim gave no port" >&2; exit 1; }
failures=()
status=0
# Enter once the prompt is out; a second line would start nothing more.
{ sleep 1; printf '\n'; sleep 30; } | timeout 60 "$vxflash" station --com "$port" --target cradle --count 1 \
  --report "$work/units.csv" "$work/image.bin" >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 0 ] || failures+=("exit status $status")
grep -qF "Put unit 1 of 1 in its cradle on $port and press Enter" "$work/err" || failures+=("no prompt")
cmp -s "$work/image.bin" <(head -c 3000 "$work/got.bin") || failures+=("the cradle does not hold the image")
[ "$(wc -l <"$work/units.csv")" -eq 2 ] || failures+=("not a header and one row in the report")
grep -q ',pass,' "$work/units.csv" || failures+=("the row does not say pass")
if [ ${#failures[@]} -eq 0 ]; then
  echo "OK"
  exit 0
fi
echo "FAILED: $(IFS=';'; echo "${failures[*]}")" >&2
for f in out err units.csv; do
  [ -s "$work/$f" ] && { echo "--- $f:"; cat -v "$work/$f"; }
done >&2
exit 1
