#!/usr/bin/env bash
# test_completion.sh VXFLASH: the bash completion that `vxflash completion
# bash` prints offers every command and, for each command, every option that
# its --help lists; the values of --target, --firmware and --baud; file names
# for the image and for --com. The zsh and fish scripts are checked too
# where those shells are installed.
set -euo pipefail
vxflash=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/help_options.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

"$vxflash" completion bash >"$scratch/vxflash.bash"
source "$scratch/vxflash.bash"

# offered LINE: what the completion offers for the command line LINE (the
# last word is the one being completed), sorted, one per line.
offered() {
  read -ra COMP_WORDS <<<"$1"
  [[ $1 == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _vxflash
  printf '%s\n' "${COMPREPLY[@]}" | sort
}

expect() {  # expect LINE WORD...: exactly these words are offered
  local line=$1
  shift
  local want got
  want=$(printf '%s\n' "$@" | sort)
  got=$(offered "$line")
  if [ "$got" != "$want" ]; then
    echo "FAILED: '$line' offers [$(echo $got)], expected [$(echo $want)]" >&2
    failures=$((failures + 1))
  else
    echo "ok: '$line' -> $(echo $got)"
  fi
}

mapfile -t commands < <(help_commands "$vxflash")
[ ${#commands[@]} -ge 4 ] || { echo "FAILED: vxflash --help lists ${#commands[@]} commands" >&2; exit 1; }
expect "vxflash " "${commands[@]}"
expect "vxflash fl" flash
expect "vxflash -" $(help_options "$vxflash")
for command in "${commands[@]}"; do
  expect "vxflash $command -" $(help_options "$vxflash" "$command")
done
expect "vxflash flash --com ttyUSB0 --target " hhu cradle
expect "vxflash flash --usb --firmware l" loader
expect "vxflash demo --baud 4" 460800
expect "vxflash flash --json --reply-timeout " # a number of the user's own: nothing offered

# File names: the image, and the port (a device node, or a link to one).
mkdir "$scratch/files"
touch "$scratch/files/app-v2.bin" "$scratch/files/ttyVX0"
expect "vxflash flash --com ttyUSB0 $scratch/files/app" "$scratch/files/app-v2.bin"
expect "vxflash flash --com $scratch/files/tty" "$scratch/files/ttyVX0"
expect "vxflash list $scratch/files/app"  # list takes no file
expect "vxflash completion " bash fish zsh

# The devices present, from the program named on the command line: a
# stand-in that lists two ports and a cradle.
mkdir "$scratch/bin"
cat >"$scratch/bin/vxflash" <<'EOF2'
#!/bin/sh
[ "$1 $2" = "list --names" ] || exit 2
case $3 in
ports) printf 'ttyUSB0\nttyUSB1\nttyACM0\n' ;;
cradles) printf '/dev/hidraw3\n' ;;
esac
EOF2
chmod +x "$scratch/bin/vxflash"
PATH=$scratch/bin:$PATH
expect "vxflash flash --com " ttyACM0 ttyUSB0 ttyUSB1
expect "vxflash flash -p ttyU" ttyUSB0 ttyUSB1
expect "vxflash flash --port ttyUSB1" ttyUSB1
expect "vxflash flash --usb --device " /dev/hidraw3
expect "vxflash flash --com $scratch/files/tty" "$scratch/files/ttyVX0"  # a path: the files

if command -v zsh >/dev/null; then
  "$vxflash" completion zsh >"$scratch/_vxflash"
  zsh -n "$scratch/_vxflash" && echo "ok: zsh script parses" || { echo "FAILED: zsh script" >&2; failures=$((failures + 1)); }
else
  echo "zsh not installed: its script not checked"
fi
if command -v fish >/dev/null; then
  "$vxflash" completion fish >"$scratch/vxflash.fish"
  got=$(HOME=$scratch fish --no-config -c "source $scratch/vxflash.fish; complete -C'vxflash flash --target '" | cut -f1 | sort)
  if [ "$got" = "$(printf 'cradle\nhhu')" ]; then
    echo "ok: fish offers the targets"
  else
    echo "FAILED: fish offers [$got] for --target" >&2
    failures=$((failures + 1))
  fi
else
  echo "fish not installed: its script not checked"
fi

[ "$failures" -eq 0 ] || { echo "$failures completion checks failed" >&2; exit 1; }
echo "=== the completions offer every command and option"
