#!/usr/bin/env bash
# level-echo: echo_server level-triggered, and what each mode costs a message
# The line above is all that scripts/experiment.sh list says of it.
# Sourced by scripts/experiment.sh, with helpers.sh, in the experiment's own
# namespaces and work folder. Its section of docs/variants.md says what it
# shows, and the section's place there is its place in the list.
# Run by itself, it is run as scripts/experiment.sh NAME would run it.
[ "${BASH_SOURCE[0]}" != "$0" ] || exec bash "$(dirname "$0")/../experiment.sh" "$(basename "$0" .sh)"

calls=epoll_wait,epoll_ctl,read,sendto,setsockopt
# strace -c's count of each call in its table (file $1), in the order of
# $calls, a line.
counts_of() {
    awk -v want="$calls" 'BEGIN { n = split(want, w, ",") } { c[$NF] = $4 }
        END { for (i = 1; i <= n; i++) printf "%s%d", (i > 1 ? " " : ""), c[w[i]]; print "" }' "$1"
}
# Pings, a byte at a time, each awaited, $2 of them, on descriptor $1.
pings() {
    local i
    for ((i = 0; i < $2; i++)); do
        printf x >&"$1"
        read -r -t $patience -N 1 -u "$1" _
    done
}
# The same, each sent only once the server sleeps in its wait: that state
# lasts until the ping comes, so each round trip is one report. The last
# ends with the server asleep again, so that the end of stream comes in a
# report of its own.
paced_pings() {
    local i
    for ((i = 0; i < $2; i++)); do
        await blocked_in epoll_wait "$server"
        printf x >&"$1"
        read -r -t $patience -N 1 -u "$1" _
    done
    await blocked_in epoll_wait "$server"
}
# The calls a trace ($1) shows for its one client's round trips, a count of
# each in the order of $calls, on a line: from the client's registration
# to its end of stream, less the wait that reported the end.
trip_counts() {
    awk -v want="$calls" '
        { line[NR] = $0 }
        /EPOLL_CTL_ADD/ { added = NR }
        / read\([0-9]+, "", [0-9]+\) += 0$/ && added { ended = NR }
        END {
            for (i = ended - 1; i > added && line[i] !~ / epoll_wait\(/; i--) ;
            n = split(want, w, ",")
            for (j = added + 1; j < i; j++)
                for (k = 1; k <= n; k++)
                    if (line[j] ~ (" " w[k] "\\(")) c[k]++
            for (k = 1; k <= n; k++) printf "%s%d", (k > 1 ? " " : ""), c[k]; print ""
        }' "$1"
}
trips=200

# The server, the copy in $1, under strace: first $trips one-byte round
# trips alone, each sent while the server sleeps in its wait, counted in
# its full trace; then 256 KiB flooded beside pings under strace -c, which
# cuts the flooder's turns short. Prints each load's counts, a line each.
two_loads() {
    start_server "$1/bin/echo_server" -f --seccomp-bpf -e trace=$calls
    exec 3<>/dev/tcp/127.0.0.1/8000
    await in_log "new client"
    paced_pings 3 $trips
    exec 3>&-
    await in_log "client close"
    stop_server
    echo "paced $(trip_counts trace)"
    start_server "$1/bin/echo_server" -c -o counts -f --seccomp-bpf -e trace=$calls
    exec 3<>/dev/tcp/127.0.0.1/8000 4<>/dev/tcp/127.0.0.1/8000
    await count_in_log "new client" 2
    take 262144 <&3 >/dev/null &
    local reader=$!
    head -c 262144 /dev/zero >&3 &
    while ! ended "$reader"; do pings 4 1; done
    wait $reader
    exec 3>&- 4>&-
    await count_in_log "client close" 2
    stop_server
    echo "flood $(counts_of counts)"
}

# A table of the two modes' counts for a load ($1), each divided by the
# count in column $2: 0 for a fixed divisor, $3.
per() {
    printf '%-6s %10s %10s %10s %10s %10s\n' mode ${calls//,/ }
    local mode
    for mode in edge level; do
        awk -v m="$mode" -v col="$2" -v d="${3:-1}" -v load="$1" '$1 == load {
            if (col > 0) d = $col
            printf "%-6s", m; for (i = 2; i <= 6; i++) printf " %10.2f", $i / d; print "" }' "$mode.out"
    done
}
# A load's count of a call (column $3) over its count of waits, for a mode.
per_wait() { awk -v load="$2" -v col="$3" '$1 == load { print $col / $2 }' "$1.out"; }

experiment_level-echo() {
    need_strace
    local level edge
    level=$(built_copy "$variants/level-echo.patch") || exit 1
    edge=$(built_copy) || exit 1
    show_patch "$variants/level-echo.patch"
    two_loads "$edge" >edge.out
    two_loads "$level" >level.out
    heading "$trips one-byte round trips, each sent while the server waits: calls per round trip"
    per paced 0 $trips
    heading "256 KiB flooded beside pings, its turns cut short: calls per wait (strace -c)"
    per flood 2
    # As expected: a round trip is one wait, a read of the ping, a send and
    # a read that meets EAGAIN, in both modes; edge-triggered, a cut turn
    # costs an epoll_ctl, level-triggered none.
    local mode
    for mode in edge level; do
        [ "$(awk '$1 == "paced" { $1 = ""; print }' $mode.out)" = " $trips 0 $((2 * trips)) $trips 0" ] ||
            { echo "experiment: level-echo: $mode's round trips did not cost one wait each" >&2; exit 1; }
    done
    awk -v e="$(per_wait edge flood 3)" -v l="$(per_wait level flood 3)" 'BEGIN { exit !(e >= 0.5 && l < 0.1) }' ||
        { echo "experiment: level-echo: the modes' costs were not as expected" >&2; exit 1; }
}
