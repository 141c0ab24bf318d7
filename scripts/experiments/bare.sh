#!/usr/bin/env bash
# bare: echo_server's loop alone, every guard taken out, and nc's session with it
# The line above is all that scripts/experiment.sh list says of it.
# Sourced by scripts/experiment.sh, with helpers.sh, in the experiment's own
# namespaces and work folder. Its section of docs/variants.md says what it
# shows, and the section's place there is its place in the list.
# Run by itself, it is run as scripts/experiment.sh NAME would run it.
[ "${BASH_SOURCE[0]}" != "$0" ] || exec bash "$(dirname "$0")/../experiment.sh" "$(basename "$0" .sh)"

# What nc has got back is the text.
came_back() { [ "$(cat from_nc)" = "$1" ]; }

experiment_bare() {
    local bare client
    bare=$(built_copy "$variants/bare.patch") || exit 1
    heading "the loop that remains: echo_server/02_epoll_server.cpp with docs/variants/bare.patch applied"
    cat "$bare/echo_server/02_epoll_server.cpp"
    # Its lines go through stdio's buffer: line-buffered (stdbuf -oL), they
    # reach the log in order with the chunk copies, as on a terminal.
    start_server --line-buffered "$bare/bin/echo_server"
    mkfifo to_nc
    # -N: nc ends its side of the connection at the end of its input.
    nc -N 127.0.0.1 8000 <to_nc >from_nc &
    client=$!
    exec 3>to_nc
    await in_log "new client"
    send 3 abcdef
    await came_back abcdef
    # The end of stream then comes in a report of its own.
    await blocked_in epoll_wait "$server"
    exec 3>&-
    await ended $client
    await in_log "client close"
    stop_server
    heading "nc sent abcdef, then ended its side; it got back: $(cat from_nc)"
    heading "the server's log (cat -v shows each NUL byte as ^@)"
    cat -v log
    # Part of the run: the log is, byte for byte, the loop's own.
    printf 'epoll wait _________________\nnew client ip=127.0.0.1 port =PORT\nepoll wait _________________\nabcdef\0\0epoll wait _________________\nclient close\n' >expected.log
    sed 's/port =[0-9]*$/port =PORT/' log | cmp -s - expected.log ||
        { echo "experiment: bare: its log is not the bare loop's" >&2; exit 1; }
}
