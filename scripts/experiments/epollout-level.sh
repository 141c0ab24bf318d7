#!/usr/bin/env bash
# epollout-level: EPOLLOUT left on, level-triggered: a quiet client keeps the server spinning
# The line above is all that scripts/experiment.sh list says of it.
# Sourced by scripts/experiment.sh, with helpers.sh, in the experiment's own
# namespaces and work folder. Its section of docs/mistakes.md says what it
# shows, and the section's place there is its place in the list.
# Run by itself, it is run as scripts/experiment.sh NAME would run it.
[ "${BASH_SOURCE[0]}" != "$0" ] || exec bash "$(dirname "$0")/../experiment.sh" "$(basename "$0" .sh)"

# One client, echoed once, then quiet. Prints how many times the server's
# wait returned, and its time on the processor, in the second that
# follows. The server is the copy in $1.
one_quiet_second() {
    start_server "$1/bin/echo_server"
    exec 3<>/dev/tcp/127.0.0.1/8000
    send 3 hi
    take 2 <&3 >/dev/null
    await in_log hi
    local waits cpu
    waits=$(grep -ac 'epoll wait' log)
    cpu=$(cpu_ns)
    # A second of the client's quiet, measured: nothing waits for it.
    sleep 1
    waits=$(($(grep -ac 'epoll wait' log) - waits))
    cpu=$(($(cpu_ns) - cpu))
    exec 3>&-
    stop_server
    echo "the wait returned, in a second with the client quiet: $waits times"
    echo "the server's time on the processor in that second: $((cpu / 1000000)) ms"
}

experiment_epollout-level() {
    broken_beside_unbroken one_quiet_second "one client, quiet for a second after its echo"
    # The symptom: the broken copy's wait returned again and again, the
    # unbroken one's not once.
    shows broken.out 'quiet: [1-9][0-9]* times' && shows unbroken.out 'quiet: 0 times' || mistake_hidden
}
