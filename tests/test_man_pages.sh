#!/usr/bin/env bash
# test_man_pages.sh MANDIR VXFLASH VXSIM [VXFLASH_GUI]: the man pages in
# MANDIR (vxflash.1, vxsim.1, vxflash-gui.1) keep up with the programs: every
# command that `vxflash --help` lists has its section in vxflash(1) with
# every option of `vxflash COMMAND --help`; every option of vxsim and of the
# dialog is in its page; vxflash(1) has its EXIT STATUS, ENVIRONMENT and FILES,
# and lists every failure step a job can name (VX_JOB_STEPS: the source that
# names them); and every page renders without a warning.
set -euo pipefail
mandir=$1 vxflash=$2 vxsim=$3 gui=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/help_options.sh"
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

troff() { sed 's/-/\\-/g' <<<"$1"; }  # an option as the page spells it

# section PAGE TITLE: the lines of the section .SS "TITLE ..." of PAGE.
section() {
  awk -v title=".SS \"$2" 'index($0, title) == 1 { on = 1; next } on && /^\.S[HS]/ { on = 0 } on' "$1"
}

# section_h PAGE TITLE: the lines of the section .SH TITLE of PAGE.
section_h() {
  awk -v title=".SH $2" '$0 == title { on = 1; next } on && /^\.SH/ { on = 0 } on' "$1"
}

page=$mandir/vxflash.1
mapfile -t commands < <(help_commands "$vxflash")
[ ${#commands[@]} -ge 4 ] || fail "vxflash --help lists ${#commands[@]} commands"
for command in "${commands[@]}"; do
  text=$(section "$page" "vxflash $command")
  [ -n "$text" ] || { fail "vxflash(1) has no section for '$command'"; continue; }
  for option in $(help_options "$vxflash" "$command"); do
    grep -qF -- "$(troff "$option")" <<<"$text" || fail "vxflash(1), $command: no $option"
  done
done
for option in $(help_options "$vxflash"); do
  grep -qF -- "$(troff "$option")" "$page" || fail "vxflash(1): no $option"
done
for heading in NAME SYNOPSIS DESCRIPTION COMMANDS "EXIT STATUS" ENVIRONMENT FILES "SEE ALSO"; do
  grep -qx "\.SH $heading" "$page" || fail "vxflash(1) has no $heading"
done
for word in NO_COLOR VXFLASH_CONFIG_DIR XDG_CONFIG_HOME "handshake\\\\-words" "70\\\\-vxflash\\\\-cradle.rules"; do
  grep -q -- "$word" "$page" || fail "vxflash(1) does not mention $word"
done

if [ -n "${VX_JOB_STEPS:-}" ]; then
  steps=$(section_h "$page" "FAILURE STEPS")
  mapfile -t ids < <(grep -oE '\{JobStep::[A-Za-z]+, "[a-z0-9_]+"' "$VX_JOB_STEPS" | sed -E 's/.*"(.*)"/\1/')
  [ ${#ids[@]} -ge 30 ] || fail "only ${#ids[@]} failure steps found in $VX_JOB_STEPS"
  for id in "${ids[@]}" usage settings_file log_not_opened; do
    grep -qx "\.B $id" <<<"$steps" || fail "vxflash(1), FAILURE STEPS: no $id"
  done
fi

for option in $(help_options "$vxsim"); do
  grep -qF -- "$(troff "$option")" "$mandir/vxsim.1" || fail "vxsim(1): no $option"
done
if [ -n "$gui" ]; then
  for option in $("$gui" --help | grep -oE -- '--?[a-z][a-z-]*' | sort -u); do
    grep -qF -- "$(troff "$option")" "$mandir/vxflash-gui.1" || fail "vxflash-gui(1): no $option"
  done
fi

for p in "$mandir"/vxflash.1 "$mandir"/vxsim.1 "$mandir"/vxflash-gui.1; do
  # As lintian reads them: every groff warning counts.
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$p" 2>&1 >/dev/null || true)
  [ -z "$warnings" ] || fail "$(basename "$p"): $warnings"
done

[ "$failures" -eq 0 ] || { echo "$failures man page checks failed" >&2; exit 1; }
echo "=== the man pages list every command and option"
