#!/usr/bin/env bash
# level-edge: a turn cut short: reported again (level) or registered again (edge)
# The line above is all that scripts/experiment.sh list says of it.
# Sourced by scripts/experiment.sh, with helpers.sh, in the experiment's own
# namespaces and work folder. Its section of docs/experiments.md says what it
# shows, and the section's place there is its place in the list.
# Run by itself, it is run as scripts/experiment.sh NAME would run it.
[ "${BASH_SOURCE[0]}" != "$0" ] || exec bash "$(dirname "$0")/../experiment.sh" "$(basename "$0" .sh)"

# Standard input up to the line that marks the second burst over: a
# registration that sets a data word back to the bare descriptor
# (u32 = u64).
until_second_burst_over() {
    awk '{ print }
         /EPOLL_CTL_MOD/ && match($0, /u32=[0-9]+, u64=[0-9]+/) {
             split(substr($0, RSTART, RLENGTH), w, /[=,]/); if (w[2] == w[4] && ++over == 2) exit
         }'
}

experiment_level-edge() {
    # request_server, level-triggered: two clients' bursts wait in their
    # sockets before it takes them. Stopping strace holds the server at its
    # next system call (the return of the wait that reports the first
    # connection), so both arrive before it reads anything.
    burst 16000 a >a
    burst 48000 b >b
    start_server request_server -e trace=epoll_wait,epoll_ctl
    kill -STOP $tracer
    step "request_server stopped"
    exec 3<>/dev/tcp/127.0.0.1/8889 4<>/dev/tcp/127.0.0.1/8889
    cat a >&3
    cat b >&4
    await server_recv_qs 8889 "$(stat -c %s a)" "$(stat -c %s b)"
    kill -CONT $tracer
    await count_in_log "read ok" 2
    exec 3>&- 4>&-
    await count_in_log "close or err" 2
    stop_server
    heading "request_server's epoll calls while it reads the two bursts (strace | uniq -c)"
    # From the clients' registrations to the one that marks the second
    # burst over: a data word back to the bare descriptor (u32 = u64).
    from_registration 1000000 | until_second_burst_over | uniq -c

    # echo_server, edge-triggered: one client's 16,000 bytes in one write,
    # more than a turn reads.
    head -c 16000 /dev/zero | tr '\0' x >message
    start_server echo_server -e trace=epoll_wait,epoll_ctl
    exec 3<>/dev/tcp/127.0.0.1/8000
    take 16000 <&3 >echoed &
    local reader=$!
    cat message >&3
    wait $reader
    exec 3>&-
    await in_log "client close"
    stop_server
    heading "echo_server's epoll calls from the client's registration (strace | head -n 6)"
    from_registration 1000000 | head -n 6
}
