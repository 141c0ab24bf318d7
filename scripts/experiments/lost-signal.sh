#!/usr/bin/env bash
# lost-signal: a signal that never reaches the loop: SIGTERM waits for a client to send
# The line above is all that scripts/experiment.sh list says of it.
# Sourced by scripts/experiment.sh, with helpers.sh, in the experiment's own
# namespaces and work folder. Its section of docs/mistakes.md says what it
# shows, and the section's place there is its place in the list.
# Run by itself, it is run as scripts/experiment.sh NAME would run it.
[ "${BASH_SOURCE[0]}" != "$0" ] || exec bash "$(dirname "$0")/../experiment.sh" "$(basename "$0" .sh)"

# SIGTERM is pending for the server, not yet delivered (its status's
# ShdPnd and SigPnd masks; SIGTERM is bit 15). A server that has just
# ended and been reaped has no status left: nothing is pending.
term_pending() {
    local key mask
    while read -r key mask; do
        case $key in ShdPnd: | SigPnd:) ((0x$mask & 0x4000)) && return 0 ;; esac
    done 2>/dev/null <"/proc/$server/status"
    return 1
}
# The signal was taken, and the server has ended or sleeps in its wait.
term_taken() { ended "$server" || { ! term_pending && blocked_in epoll_wait "$server"; }; }
# The server's exit status, once it has ended.
status_of_server() {
    local status=0
    wait "$server" || status=$?
    server=
    echo "$status ($(kill -l "$status"))"
}

# One quiet client; SIGTERM to the server; then, if it has not ended, a
# byte from the client. Prints what the server did after each. The server
# is the copy in $1.
term_a_quiet_server() {
    start_server "$1/bin/echo_server"
    exec 3<>/dev/tcp/127.0.0.1/8000
    await in_log "new client"
    await blocked_in epoll_wait "$server"
    kill -TERM "$server"
    await term_taken
    if ended "$server"; then
        echo "after SIGTERM: the server ended, status $(status_of_server)"
    else
        echo "after SIGTERM: the server sleeps on in its wait"
        send 3 x
        await ended "$server"
        echo "once the client sent a byte: the server ended, status $(status_of_server)"
    fi
    exec 3>&-
}

experiment_lost-signal() {
    broken_beside_unbroken term_a_quiet_server "SIGTERM to a server whose one client is quiet"
    # The symptom: the broken copy slept on through SIGTERM until the client
    # sent; the unbroken one ended at once.
    shows broken.out 'sleeps on' && shows unbroken.out 'after SIGTERM: the server ended, status 143' ||
        mistake_hidden
}
