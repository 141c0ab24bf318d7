#!/usr/bin/env bash
# herd: processes forked after listening, one listener: a connection wakes every one, and the losers of its accept sleep there
# The line above is all that scripts/experiment.sh list says of it.
# Sourced by scripts/experiment.sh, with helpers.sh, in the experiment's own
# namespaces and work folder. Its section of docs/cores.md says what it
# shows, and the section's place there is its place in the list.
# Run by itself, it is run as scripts/experiment.sh NAME would run it.
[ "${BASH_SOURCE[0]}" != "$0" ] || exec bash "$(dirname "$0")/../experiment.sh" "$(basename "$0" .sh)"

# The race, on the copy in $1, every accept held until the run's go.
held_race() {
    start_processes "$1" "${hold_options[@]}"
    race
    stop_server
}

experiment_herd() {
    local n
    n=$(process_count)
    build_hold
    variant_beside_program held_race "client A, B and C, each accept held until it is let go"
    # The symptom: every process woke, and A's process slept in accept,
    # its client unserved, until C came; the program has no one to race.
    shows variant.out "woken $n, held in accept $n$" &&
        shows variant.out "asleep in accept $((n - 1)), back in the wait after EAGAIN 0$" &&
        shows variant.out 'wakes that accept: client A gets back ping$' &&
        shows program.out 'woken 1, held in accept 1$' && shows program.out 'nothing to race for$' ||
        variant_hidden
}
