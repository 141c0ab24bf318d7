#!/usr/bin/env bash
# shared-buffer: the line reader's buffer kept across clients: one client's bytes in another's line
# The line above is all that scripts/experiment.sh list says of it.
# Sourced by scripts/experiment.sh, with helpers.sh, in the experiment's own
# namespaces and work folder. Its section of docs/mistakes.md says what it
# shows, and the section's place there is its place in the list.
# Run by itself, it is run as scripts/experiment.sh NAME would run it.
[ "${BASH_SOURCE[0]}" != "$0" ] || exec bash "$(dirname "$0")/../experiment.sh" "$(basename "$0" .sh)"

# Two clients' bursts, 16,000 and 48,000 bytes, wait in their sockets before
# the server takes them, so that one report serves both and each turn is
# cut short. Prints the request lines the server printed, the filler
# lines' numbers as NNNN. The server is the copy in $1.
two_bursts() {
    burst 16000 a >a
    burst 48000 b >b
    start_server "$1/bin/request_server"
    hold_stopped "$server"
    exec 3<>/dev/tcp/127.0.0.1/8889 4<>/dev/tcp/127.0.0.1/8889
    cat a >&3
    cat b >&4
    await server_recv_qs 8889 "$(stat -c %s a)" "$(stat -c %s b)"
    kill -CONT "$server"
    await count_in_log "read ok" 2
    exec 3>&- 4>&-
    await count_in_log "close or err" 2
    stop_server
    echo "the request lines printed (grep, the fillers' numbers as NNNN):"
    grep -a '^\[' log | sed 's/X-Filler-[0-9]\{4\}/X-Filler-NNNN/'
}

experiment_shared-buffer() {
    broken_beside_unbroken two_bursts "two clients' bursts in one report"
    # The symptom: the broken copy printed bytes of one client's burst in
    # the other's request line; the unbroken one printed the two lines sent.
    shows broken.out '^\[X-Filler' && ! shows unbroken.out '^\[X-Filler' || mistake_hidden
}
