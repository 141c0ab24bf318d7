#!/usr/bin/env bash
# unchecked-send: a send whose result is not looked at: bytes lost, and no error anywhere
# The line above is all that scripts/experiment.sh list says of it.
# Sourced by scripts/experiment.sh, with helpers.sh, in the experiment's own
# namespaces and work folder. Its section of docs/mistakes.md says what it
# shows, and the section's place there is its place in the list.
# Run by itself, it is run as scripts/experiment.sh NAME would run it.
[ "${BASH_SOURCE[0]}" != "$0" ] || exec bash "$(dirname "$0")/../experiment.sh" "$(basename "$0" .sh)"

# The server's side of the connection, its queues in bytes (ss): unread,
# then unsent.
server_queues() { ss -Htn "sport = :8000" | awk '{ print $2, $3 }'; }
# The client's side, likewise.
client_queues() { ss -Htn "dport = :8000" | awk '{ print $2, $3 }'; }
# The server holds bytes both ways, and no queue has moved for a tenth of
# a second: it reads no more until the client reads.
held_both_ways() {
    local before
    before=$(server_queues)$(client_queues)
    [ "${before%% *}" != 0 ] && [ "$(server_queues | cut -d' ' -f2)" != 0 ] || return 1
    sleep 0.1
    [ "$before" = "$(server_queues)$(client_queues)" ]
}
# The writer is done, and the server has taken all it sent and sleeps.
all_taken() {
    ended "$writer" && [ "$(client_queues | cut -d' ' -f2)" = 0 ] &&
        [ "$(server_queues | cut -d' ' -f1)" = 0 ] && blocked_in epoll_wait "$server"
}
# Or the server has stopped reading: it holds bytes both ways, sleeps in
# its wait, and the writer sleeps in its write.
reading_stopped() { held_both_ways && blocked_in epoll_wait "$server" && blocked_in write "$writer"; }
sending_stopped() { all_taken || reading_stopped; }

# A client sends 1 MiB and reads nothing while it sends: it reads once its
# writer is done, or once the server has stopped reading it. Prints what
# it sent, what came back, and what the server's log says of errors. The
# server is the copy in $1.
writer=
unread_while_sending() {
    start_server "$1/bin/echo_server"
    yes 'all work and no play' | head -c 1048576 >sent
    exec 3<>/dev/tcp/127.0.0.1/8000
    cat sent >&3 &
    writer=$!
    await sending_stopped
    local coming
    if ended "$writer"; then
        # All the server will ever send is on its way: in its socket, or
        # in the client's.
        coming=$(($(server_queues | cut -d' ' -f2) + $(client_queues | cut -d' ' -f1)))
        echo "the writer was done before the client read anything"
    else
        coming=1048576
        echo "the writer waited: the server stopped reading until the client read"
    fi
    take "$coming" <&3 >received
    await ended "$writer"
    wait "$writer"
    exec 3>&-
    await in_log "client close"
    stop_server
    echo "sent: $(wc -c <sent) bytes; came back: $(wc -c <received) bytes;" \
        "lost: $(($(wc -c <sent) - $(wc -c <received))) bytes"
    echo "lines of error in the server's log: $(grep -ac 'rror\|reset\|pipe' log || true)"
}

experiment_unchecked-send() {
    # Small socket buffers in this namespace, so that 1 MiB more than fills
    # the four queues of a connection.
    echo "4096 16384 65536" >/proc/sys/net/ipv4/tcp_rmem
    echo "4096 16384 65536" >/proc/sys/net/ipv4/tcp_wmem
    broken_beside_unbroken unread_while_sending "a client that reads nothing while it sends 1 MiB"
    # The symptom: the broken copy lost bytes, with no error said; the
    # unbroken one lost none.
    shows broken.out 'lost: [1-9][0-9]* bytes' && shows broken.out 'log: 0$' &&
        shows unbroken.out 'lost: 0 bytes' || mistake_hidden
}
