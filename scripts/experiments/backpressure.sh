#!/usr/bin/env bash
# backpressure: a client that stops reading is no longer read; the others are served
# The line above is all that scripts/experiment.sh list says of it.
# Sourced by scripts/experiment.sh, with helpers.sh, in the experiment's own
# namespaces and work folder. Its section of docs/experiments.md says what it
# shows, and the section's place there is its place in the list.
# Run by itself, it is run as scripts/experiment.sh NAME would run it.
[ "${BASH_SOURCE[0]}" != "$0" ] || exec bash "$(dirname "$0")/../experiment.sh" "$(basename "$0" .sh)"

# The queues of a connection to port 8000 as ss gives them, both sides.
queues() { ss -Htn "( sport = :8000 or dport = :8000 )" | awk '{ print $2, $3, $4, $5 }' | sort; }
# True once the server's side holds bytes both ways (unread, unsent) and
# no queue has moved for a tenth of a second.
queues_settled() {
    local before
    before=$(queues)
    ss -Htn "sport = :8000" | awk '$2 > 0 && $3 > 0 { found = 1 } END { exit !found }' || return 1
    sleep 0.1
    [ "$before" = "$(queues)" ]
}

# The trace's registrations of the first client: its first, its first for
# EPOLLOUT alone, and the next for EPOLLIN. The client's descriptor comes
# from its registration, the first EPOLL_CTL_ADD after the first wait.
# strace -f puts each line's PID first.
first_client_registrations() {
    awk '{ sub(/^[0-9]+ +/, "") }
         /^epoll_wait/ { waited = 1 }
         waited && fd == "" && /EPOLL_CTL_ADD/ { split($0, a, /, /); fd = a[3]; print; next }
         fd == "" || !/^epoll_ctl/ { next }
         { split($0, a, /, /) } a[3] != fd { next }
         !out && /events=EPOLLOUT\|EPOLLET,/ { out = 1; print; next }
         out && /events=EPOLLIN/ { print; exit }' trace
}

experiment_backpressure() {
    # Small socket buffers in this namespace, so that 1 MiB more than fills
    # the four queues of a connection.
    echo "4096 16384 65536" >/proc/sys/net/ipv4/tcp_rmem
    echo "4096 16384 65536" >/proc/sys/net/ipv4/tcp_wmem
    # strace stops the server only at the calls it lists (--seccomp-bpf):
    # stopped at every call, it would take minutes over the mebibyte.
    start_server echo_server -f --seccomp-bpf -e trace=epoll_wait,epoll_ctl
    yes 'all work and no play' | head -c 1048576 >sent
    # The client sends 1 MiB and reads nothing yet.
    exec 3<>/dev/tcp/127.0.0.1/8000
    timeout $patience cat sent >&3 &
    local writer=$!
    await queues_settled
    heading "ss: the server's side of that connection, its queues in bytes"
    ss -tn "sport = :8000"
    heading "ss: the client's side"
    ss -tn "dport = :8000"
    # Another client meanwhile: nc sends hello and prints what comes back.
    heading "nc: another client, served meanwhile"
    printf 'hello\n' | timeout $patience nc -N 127.0.0.1 8000
    heading "ss: the server's side of the first connection again"
    ss -tn "sport = :8000"
    # Now the first client reads: every byte comes back.
    take 1048576 <&3 >received
    wait $writer
    exec 3>&-
    await count_in_log "client close" 2
    stop_server
    heading "what the first client sent and got back (wc -c, cmp)"
    wc -c sent received
    cmp sent received
    heading "echo_server's registrations of the first client: the first, the first for EPOLLOUT alone, the next for EPOLLIN (strace)"
    first_client_registrations
}
