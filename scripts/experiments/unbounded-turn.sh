#!/usr/bin/env bash
# unbounded-turn: a turn with no bound: a flooder makes a ping beside it wait for the whole flood
# The line above is all that scripts/experiment.sh list says of it.
# Sourced by scripts/experiment.sh, with helpers.sh, in the experiment's own
# namespaces and work folder. Its section of docs/mistakes.md says what it
# shows, and the section's place there is its place in the list.
# Run by itself, it is run as scripts/experiment.sh NAME would run it.
[ "${BASH_SOURCE[0]}" != "$0" ] || exec bash "$(dirname "$0")/../experiment.sh" "$(basename "$0" .sh)"

flood=2097152
# The flood's writer is done, or asleep in its write: the buffers hold all
# they can.
writer=
buffers_full() { ended "$writer" || blocked_in write "$writer"; }
# Reads round trips' times, in µs, a line each; prints how many, then the
# median and the 99th percentile, in ms.
percentiles() {
    sort -n | awk '{ t[NR] = $1 }
        END { p50 = t[int((NR + 1) / 2)]; p99 = t[int(NR * 0.99 + 0.99)]
              printf "round trips %d, p50 %.1f ms, p99 %.1f ms\n", NR, p50 / 1000, p99 / 1000 }'
}

# A flooder's 2 MiB are sent while the server is stopped, as far as the
# sockets' buffers hold them, so that the flood does not wait for its
# writer; it reads its echo as it comes. A second client pings, a byte at a time, each
# round trip awaited, for as long as the flood's echo is not all back; the
# server goes on with the first ping. Prints the pings' round trips. The
# server is the copy in $1.
flood_and_ping() {
    start_server "$1/bin/echo_server"
    exec 3<>/dev/tcp/127.0.0.1/8000 4<>/dev/tcp/127.0.0.1/8000
    await count_in_log "new client" 2
    hold_stopped "$server"
    head -c "$flood" /dev/zero >&3 &
    writer=$!
    await buffers_full
    take "$flood" <&3 >/dev/null &
    local reader=$! t0 stopped=yes
    : >pings
    while ! ended "$reader"; do
        t0=${EPOCHREALTIME/./}
        printf x >&4
        [ -z "$stopped" ] || { kill -CONT "$server"; stopped=; }
        read -r -t $patience -N 1 -u 4 _
        echo $((${EPOCHREALTIME/./} - t0)) >>pings
    done
    wait $reader $writer
    exec 3>&- 4>&-
    await count_in_log "client close" 2
    stop_server
    echo "pings while the flood's echo came back: $(percentiles <pings)"
}

# The 99th percentile of the pings of a run's output, in ms.
p99_of() { sed -n 's/.*p99 \([0-9.]*\) ms.*/\1/p' "$1"; }

experiment_unbounded-turn() {
    # Large socket buffers in this namespace, so that they hold most of the
    # flood, or all of it.
    echo "4096 4194304 8388608" >/proc/sys/net/ipv4/tcp_rmem
    echo "4096 4194304 8388608" >/proc/sys/net/ipv4/tcp_wmem
    broken_beside_unbroken flood_and_ping "a ping beside a client flooding 2 MiB"
    # The symptom: the broken copy's slowest pings took ten times the
    # unbroken one's at least.
    awk -v b="$(p99_of broken.out)" -v u="$(p99_of unbroken.out)" 'BEGIN { exit !(b >= 10 * u) }' ||
        mistake_hidden
}
