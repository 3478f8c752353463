# Sourced by the tests that check vxflash's documents against its --help.
# help_options PROGRAM [ARGS...]: the option names (--long and -s) that
# `PROGRAM ARGS... --help` lists under "Options:", one per line.
help_options() {
  "$@" --help | awk '
    /^Options:/ { on = 1; next }
    on && /^[^ ]/ { on = 0 }
    on && /^  -/ {
      split($1, names, ",")
      for (i in names) if (names[i] ~ /^--?[A-Za-z0-9]/) print names[i]
    }'
}

# help_commands PROGRAM: the commands that `PROGRAM --help` lists.
help_commands() {
  "$1" --help | awk '
    /^Commands:/ { on = 1; next }
    on && /^[^ ]/ { on = 0 }
    on && /^  [a-z]/ { print $1 }'
}
