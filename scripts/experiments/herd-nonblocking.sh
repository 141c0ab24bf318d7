#!/usr/bin/env bash
# herd-nonblocking: the herd with a non-blocking listener: every process woken, and each loser's accept fails with EAGAIN
# The line above is all that scripts/experiment.sh list says of it.
# Sourced by scripts/experiment.sh, with helpers.sh, in the experiment's own
# namespaces and work folder. Its section of docs/cores.md says what it
# shows, and the section's place there is its place in the list.
# Run by itself, it is run as scripts/experiment.sh NAME would run it.
[ "${BASH_SOURCE[0]}" != "$0" ] || exec bash "$(dirname "$0")/../experiment.sh" "$(basename "$0" .sh)"

experiment_herd-nonblocking() {
    local n
    n=$(process_count)
    build_hold
    variant_beside_program woken_and_raced "five connections, then client A, B and C, each accept held until it is let go"
    # The symptom: each connection woke every process, and each loser's
    # accept met EAGAIN; the program's woke its one process.
    shows variant.out "each connection woke: $n $n $n $n $n$" &&
        shows variant.out "asleep in accept 0, back in the wait after EAGAIN $((n - 1))$" &&
        shows program.out 'each connection woke: 1 1 1 1 1$' ||
        variant_hidden
}
