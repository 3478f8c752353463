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
{ sleep 1; printf '\n'; sleep 15; } | timeout 60 "$vxflash" station --com "$port" --target cradle --count 1 \
  --report "$work/units.csv" "$work/image.bin" >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 0 ] || failures+=("exit status $status")
grep -qF "Put unit 1 of 1 in its cradle on $port and press Enter" "$work/err" || failures+=("no prompt")
cmp -s "$work/image.bin" <(head -c 3000 "$work/got.bin") || failures+=("the cradle does not hold the image")
[ "$(wc -l <"$work/units.csv")" -eq 2 ] || failures+=("not a header and one row in the report")
grep -q ',pass,' "$work/units.csv" || failures+=("the row does not say pass")

# Ctrl-C twice during a write (a cradle that answers slowly): the first lets
# the write go on and says so, the second stops it; the unit's row says
# interrupted and the exit status is 130.
coproc SIM2 { exec "$vxsim" --once --reply-delay 300; }
sim=$SIM2_PID
read -r -t 10 port <&"${SIM2[0]}" || { echo "FAILED: vxsim gave no port" >&2; exit 1; }
{ sleep 1; printf '\n'; sleep 20; } | timeout 60 "$vxflash" station --com "$port" --target cradle --count 1 \
  --report "$work/stopped.csv" "$work/image.bin" >"$work/out2" 2>"$work/err2" &
flash=$!
for _ in $(seq 1 100); do
  grep -qF "Put unit 1 of 1" "$work/err2" 2>/dev/null && break
  sleep 0.1
done
sleep 2
kill -INT "$(pgrep -n -f "station --com $port")" 2>/dev/null
for _ in $(seq 1 50); do
  grep -qF "Ctrl-C again interrupts them" "$work/err2" && break
  sleep 0.1
done
kill -INT "$(pgrep -n -f "station --com $port")" 2>/dev/null
status=0
wait "$flash" || status=$?
[ "$status" -eq 130 ] || failures+=("two interrupts: exit status $status, not 130")
grep -qF "the running writes finish (Ctrl-C again interrupts them)" "$work/err2" || failures+=("no word on the first interrupt")
grep -q ',fail,,interrupted,interrupted,' "$work/stopped.csv" || failures+=("the stopped unit's row does not say interrupted")
[ ${#failures[@]} -eq 0 ] || cp "$work/err2" "$work/err"

if [ ${#failures[@]} -eq 0 ]; then
  echo "OK"
  exit 0
fi
echo "FAILED: $(IFS=';'; echo "${failures[*]}")" >&2
for f in out err units.csv; do
  [ -s "$work/$f" ] && { echo "--- $f:"; cat -v "$work/$f"; }
done >&2
exit 1
