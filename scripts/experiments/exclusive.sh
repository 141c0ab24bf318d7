#!/usr/bin/env bash
# exclusive: the herd with EPOLLEXCLUSIVE on the listener's registration: a connection wakes one process
# The line above is all that scripts/experiment.sh list says of it.
# Sourced by scripts/experiment.sh, with helpers.sh, in the experiment's own
# namespaces and work folder. Its section of docs/cores.md says what it
# shows, and the section's place there is its place in the list.
# Run by itself, it is run as scripts/experiment.sh NAME would run it.
[ "${BASH_SOURCE[0]}" != "$0" ] || exec bash "$(dirname "$0")/../experiment.sh" "$(basename "$0" .sh)"

experiment_exclusive() {
    build_hold
    variant_beside_program woken_and_raced "five connections, then client A, each accept held until it is let go"
    # The symptom's absence: one process woken for each connection, as in
    # the program, and nothing to race for.
    shows variant.out 'each connection woke: 1 1 1 1 1$' && shows variant.out 'woken 1, held in accept 1$' &&
        shows variant.out 'nothing to race for$' && shows program.out 'each connection woke: 1 1 1 1 1$' ||
        variant_hidden
}
