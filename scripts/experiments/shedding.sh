#!/usr/bin/env bash
# shedding: out of descriptors: a connection reset at once, the rest served
# The line above is all that scripts/experiment.sh list says of it.
# Sourced by scripts/experiment.sh, with helpers.sh, in the experiment's own
# namespaces and work folder. Its section of docs/experiments.md says what it
# shows, and the section's place there is its place in the list.
# Run by itself, it is run as scripts/experiment.sh NAME would run it.
[ "${BASH_SOURCE[0]}" != "$0" ] || exec bash "$(dirname "$0")/../experiment.sh" "$(basename "$0" .sh)"

# A client's echo: echo_round FD TEXT sends TEXT and prints what comes
# back, then waits for the pass to be over (its log written), so that the
# client's end comes in a report of its own.
echo_round() {
    send "$1" "$2"
    take ${#2} <&"$1"
    echo
    await in_log "$2"
}

experiment_shedding() {
    # Room for two clients: a limit two above the descriptor its first
    # client gets (ss names it), the lowest one free once its start is
    # done, so that no count of start-up descriptors is assumed.
    start_server echo_server
    exec 3<>/dev/tcp/127.0.0.1/8000
    await count_in_log "new client" 1
    local first
    first=$(ss -tnpH state established "( sport = :8000 )" | grep -o 'fd=[0-9]*' | cut -d= -f2)
    exec 3>&-
    stop_server
    : >log
    start_server --nofile=$((first + 2)) echo_server
    exec 3<>/dev/tcp/127.0.0.1/8000
    await count_in_log "new client" 1
    exec 4<>/dev/tcp/127.0.0.1/8000
    await count_in_log "new client" 2
    heading "a third client (cat reading from it)"
    timeout $patience cat </dev/tcp/127.0.0.1/8000 2>&1 || true
    heading "the first client's echo (head -c 2)"
    echo_round 3 hi
    exec 3>&-
    await count_in_log "client close" 1
    heading "a client once the first has gone (head -c 5)"
    exec 5<>/dev/tcp/127.0.0.1/8000
    echo_round 5 again
    exec 5>&-
    await count_in_log "client close" 2
    exec 4>&-
    await count_in_log "client close" 3
    stop_server
    heading "echo_server's log and errors (cat -v)"
    cat -v log
}
