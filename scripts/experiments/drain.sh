#!/usr/bin/env bash
# drain: edge-triggered: one message, one report, reads until EAGAIN
# The line above is all that scripts/experiment.sh list says of it.
# Sourced by scripts/experiment.sh, with helpers.sh, in the experiment's own
# namespaces and work folder. Its section of docs/experiments.md says what it
# shows, and the section's place there is its place in the list.
# Run by itself, it is run as scripts/experiment.sh NAME would run it.
[ "${BASH_SOURCE[0]}" != "$0" ] || exec bash "$(dirname "$0")/../experiment.sh" "$(basename "$0" .sh)"

# The trace from the client's fcntl, which makes it non-blocking, up to the
# line before the Nth epoll_wait.
from_first_fcntl() {
    awk -v to="$1" '/^epoll_wait/ && ++n >= to { exit }
                    n >= 1 && /^fcntl/ { on = 1 } on' trace
}

experiment_drain() {
    start_server echo_server -e trace=epoll_wait,epoll_ctl,read,sendto,fcntl
    exec 3<>/dev/tcp/127.0.0.1/8000
    send 3 abcdefghij
    take 10 <&3 >/dev/null
    # The log is written once the pass is over, after the read that met
    # EAGAIN: closing before would let that read meet the end instead.
    await in_log abcdefghij
    exec 3>&-
    await in_log "client close"
    stop_server
    heading "echo_server's log (cat -v shows each NUL byte as ^@)"
    cat -v log
    heading "its system calls from the client's fcntl to the wait after its message (strace)"
    from_first_fcntl 3
}
