#!/usr/bin/env bash
# blocking: a blocking socket under edge-triggering: the last read waits, and no one else is served
# The line above is all that scripts/experiment.sh list says of it.
# Sourced by scripts/experiment.sh, with helpers.sh, in the experiment's own
# namespaces and work folder. Its section of docs/mistakes.md says what it
# shows, and the section's place there is its place in the list.
# Run by itself, it is run as scripts/experiment.sh NAME would run it.
[ "${BASH_SOURCE[0]}" != "$0" ] || exec bash "$(dirname "$0")/../experiment.sh" "$(basename "$0" .sh)"

# The local ports of the clients' connections to port 8000, a line each.
client_ports() { ss -Htn "dport = :8000" | awk '{ n = split($4, a, ":"); print a[n] }'; }
# The bytes waiting for the second client on its side of its connection
# (from its local port, second_port): what the server sent it.
second_port=
waiting_for_second() { ss -Htn "( sport = :$second_port and dport = :8000 )" | awk '{ print $2 }'; }
second_served() { [ "$(waiting_for_second)" = 2 ]; }
# Either the server took the second client and echoed it, or that
# connection stays queued while the server sleeps in its read.
second_settled() { second_served || { [ "$(queued)" = 1 ] && blocked_in read "$server"; }; }
# The system call the server sleeps in, by name.
sleeping_in() {
    local call
    for call in read epoll_wait; do
        if blocked_in "$call" "$server"; then
            echo "$call"
            return 0
        fi
    done
    return 1
}

# A first client is echoed and stays connected; then a second connects and
# sends. Prints where the server sleeps, and what the second got back while
# the first stays, then once it has gone. The server is the copy in $1.
two_clients() {
    start_server "$1/bin/echo_server"
    exec 3<>/dev/tcp/127.0.0.1/8000
    send 3 hello
    echo "the first client got back: $(take 5 <&3)"
    await sleeping_in >/dev/null
    echo "the server sleeps in: $(sleeping_in)"
    # The second client's connection is the one to port 8000 that was not
    # there before it connected; its local port names it.
    local first_ports
    first_ports=$(client_ports)
    exec 4<>/dev/tcp/127.0.0.1/8000
    second_port=$(client_ports | grep -vxF "$first_ports")
    send 4 hi
    await second_settled
    echo "connections waiting in the listen queue (ss, Recv-Q): $(queued)"
    echo "bytes back at the second client: $(waiting_for_second)"
    exec 3>&-
    await second_served
    echo "once the first client had gone, the second got back: $(take 2 <&4)"
    exec 4>&-
    await count_in_log "client close" 2
    stop_server
}

experiment_blocking() {
    broken_beside_unbroken two_clients "two clients, the first staying connected"
    # The symptom: the broken copy slept in read with the second client
    # queued; the unbroken one slept in its wait and served it.
    shows broken.out 'sleeps in: read$' && shows broken.out 'Recv-Q\): 1$' &&
        shows unbroken.out 'sleeps in: epoll_wait$' && shows unbroken.out 'second client: 2$' ||
        mistake_hidden
}
