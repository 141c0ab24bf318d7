#!/usr/bin/env bash
# cork: an echo of many 4-byte chunks leaves in one segment
# The line above is all that scripts/experiment.sh list says of it.
# Sourced by scripts/experiment.sh, with helpers.sh, in the experiment's own
# namespaces and work folder. Its section of docs/experiments.md says what it
# shows, and the section's place there is its place in the list.
# Run by itself, it is run as scripts/experiment.sh NAME would run it.
[ "${BASH_SOURCE[0]}" != "$0" ] || exec bash "$(dirname "$0")/../experiment.sh" "$(basename "$0" .sh)"

experiment_cork() {
    start_server echo_server -e trace=epoll_ctl,setsockopt
    head -c 4000 /dev/zero | tr '\0' x >message
    exec 3<>/dev/tcp/127.0.0.1/8000
    cat message >&3
    take 4000 <&3 >/dev/null
    heading "ss: the server's side of the connection, after the echo of 4000 bytes"
    ss -Htni "sport = :8000" | grep -o 'bytes_sent:[0-9]*\|data_segs_out:[0-9]*'
    exec 3>&-
    await in_log "client close"
    stop_server
    heading "its setsockopt calls on the client's socket, and the client's registration (strace)"
    local client
    client=$(sed -n 's/.*EPOLL_CTL_ADD, \([0-9]*\), {events=EPOLLIN|EPOLLET.*/\1/p' trace)
    grep -E "^setsockopt\\($client,|EPOLL_CTL_ADD, $client," trace
}
