#!/usr/bin/env bash
# one-accept: an edge-triggered listener taking one connection a report: the rest wait unannounced
# The line above is all that scripts/experiment.sh list says of it.
# Sourced by scripts/experiment.sh, with helpers.sh, in the experiment's own
# namespaces and work folder. Its section of docs/mistakes.md says what it
# shows, and the section's place there is its place in the list.
# Run by itself, it is run as scripts/experiment.sh NAME would run it.
[ "${BASH_SOURCE[0]}" != "$0" ] || exec bash "$(dirname "$0")/../experiment.sh" "$(basename "$0" .sh)"

announced() { grep -ac 'new client' log || true; }
# The server has announced at least $1 and sleeps in its wait.
settled_after() { [ "$(announced)" -ge "$1" ] && blocked_in epoll_wait "$server"; }

# Five clients connect while the server is stopped, then one more once it
# sleeps again. Prints, each time, the connections announced and those
# left in the listen queue. The server is the copy in $1.
burst_of_connects() {
    start_server "$1/bin/echo_server"
    hold_stopped "$server"
    local fds=() fd i
    for ((i = 0; i < 5; i++)); do
        exec {fd}<>/dev/tcp/127.0.0.1/8000
        fds+=("$fd")
    done
    kill -CONT "$server"
    await settled_after 1
    echo "after a burst of 5 connects: announced $(announced), queued (ss, Recv-Q) $(queued)"
    local before
    before=$(announced)
    exec {fd}<>/dev/tcp/127.0.0.1/8000
    fds+=("$fd")
    await settled_after $((before + 1))
    echo "after one connect more: announced $(announced), queued (ss, Recv-Q) $(queued)"
    for fd in "${fds[@]}"; do exec {fd}>&-; done
    stop_server
}

experiment_one-accept() {
    broken_beside_unbroken burst_of_connects "a burst of connects while the server is stopped"
    # The symptom: the broken copy left connections queued, unannounced;
    # the unbroken one took them all.
    shows broken.out 'queued \(ss, Recv-Q\) [1-9]' && ! shows unbroken.out 'queued \(ss, Recv-Q\) [1-9]' ||
        mistake_hidden
}
