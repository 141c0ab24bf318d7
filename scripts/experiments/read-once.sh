#!/usr/bin/env bash
# read-once: one read per edge-triggered report: the rest waits for the client's next send
# The line above is all that scripts/experiment.sh list says of it.
# Sourced by scripts/experiment.sh, with helpers.sh, in the experiment's own
# namespaces and work folder. Its section of docs/mistakes.md says what it
# shows, and the section's place there is its place in the list.
# Run by itself, it is run as scripts/experiment.sh NAME would run it.
[ "${BASH_SOURCE[0]}" != "$0" ] || exec bash "$(dirname "$0")/../experiment.sh" "$(basename "$0" .sh)"

# The bytes the server's side of its one client holds unread (ss's Recv-Q).
unread() { ss -Htn "sport = :8000" | awk '{ print $2 }'; }
# The bytes on their way to the client, or waiting for it to read them:
# the server's Send-Q and the client's Recv-Q.
on_the_way() { ss -Htn "( sport = :8000 or dport = :8000 )" | awk '{ n += $2 * ($4 ~ /:8000$/ ? 0 : 1) + $3 } END { print n + 0 }'; }
# The server has done all it will do for now: blocked in its wait, with
# every echo it sent at the client, none still in the server's socket.
settled() {
    blocked_in epoll_wait "$server" &&
        [ "$(ss -Htn "sport = :8000" | awk '{ print $3 }')" = 0 ]
}

# Sends a 10-byte message on a connection of its own, and once the server
# has settled prints what came back, then the bytes left unread in the
# server's socket. When some are, it sends one byte more and prints what
# that brings back, and then the server's system calls. The server is the
# copy in folder $1, under strace.
ten_bytes() {
    start_server "$1/bin/echo_server" -e trace=epoll_wait,epoll_ctl,read,sendto
    exec 3<>/dev/tcp/127.0.0.1/8000
    send 3 abcdefghij
    await in_log "new client"
    await settled
    local back left
    back=$(ss -Htn "dport = :8000" | awk '{ print $2 }')
    left=$(unread)
    echo "came back: $(take "$back" <&3)"
    echo "unread in the server's socket (ss, Recv-Q): $left"
    if [ "$left" -gt 0 ]; then
        send 3 k
        await settled
        back=$(ss -Htn "dport = :8000" | awk '{ print $2 }')
        echo "after one byte more, came back: $(take "$back" <&3)"
        echo "unread in the server's socket (ss, Recv-Q): $(unread)"
    fi
    exec 3>&-
    await in_log "client close"
    stop_server
    heading "its system calls from the client's registration (strace)"
    from_registration 4
}

experiment_read-once() {
    need_strace
    broken_beside_unbroken ten_bytes "a 10-byte message, then the server waits"
    # The symptom: the broken copy left bytes unread, the unbroken none.
    shows broken.out 'Recv-Q\): [1-9]' && ! shows unbroken.out 'Recv-Q\): [1-9]' || mistake_hidden
}
