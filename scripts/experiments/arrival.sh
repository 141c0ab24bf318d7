#!/usr/bin/env bash
# arrival: edge-triggered: a new arrival is reported again, older bytes unread
# The line above is all that scripts/experiment.sh list says of it.
# Sourced by scripts/experiment.sh, with helpers.sh, in the experiment's own
# namespaces and work folder. Its section of docs/experiments.md says what it
# shows, and the section's place there is its place in the list.
# Run by itself, it is run as scripts/experiment.sh NAME would run it.
[ "${BASH_SOURCE[0]}" != "$0" ] || exec bash "$(dirname "$0")/../experiment.sh" "$(basename "$0" .sh)"

# True once the trace holds the read that strace made fail.
read_failed() { grep -q INJECTED trace; }

# The trace from the client's registration to its end. strace attaches
# while the server waits, and that wait's return may go unseen, so the
# client's registration is known by its edge-triggered mask: the listener
# and the wake-up descriptor are level-triggered.
from_client_registration() { awk '/EPOLL_CTL_ADD.*EPOLLET/ { on = 1 } on && /^epoll_wait/ && ++n >= 4 { exit } on' trace; }

# True once strace has attached to the server. Where ptrace lets strace
# trace its own children only (kernel.yama.ptrace_scope), the experiment
# cannot run.
attached() {
    grep -q attached attaching && return 0
    ended "$tracer" || return 1
    echo "experiment: arrival needs strace to attach to a running server, and ptrace refuses it here:" >&2
    cat attaching >&2
    exit $cannot_run
}

experiment_arrival() {
    need_strace
    start_server echo_server
    # strace attaches to the running server, so that the loader's reads are
    # long done, and makes its first read from now on fail as if the
    # socket were empty (EAGAIN): the first byte stays unread.
    # The file is made first: the background job makes its own only once
    # it has started, and attached may look before.
    : >attaching
    strace -p "$server" -o trace -e signal=none -e trace=epoll_wait,epoll_ctl,read,sendto \
        -e inject=read:error=EAGAIN:when=1 2>>attaching &
    tracer=$!
    await attached
    exec 3<>/dev/tcp/127.0.0.1/8000
    send 3 a
    await read_failed
    # A second byte, while the first still waits unread.
    send 3 b
    take 2 <&3 >echoed
    exec 3>&-
    await in_log "client close"
    stop_server
    heading "what came back (cat)"
    cat echoed
    echo
    heading "echo_server's system calls from the client's registration to its end (strace)"
    from_client_registration
}
