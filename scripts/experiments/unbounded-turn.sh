# unbounded-turn: a mistake: a client drained however long it takes.
# Sourced by scripts/experiment.sh, with helpers.sh, in the experiment's own
# namespaces and work folder; docs/mistakes.md says what it shows.

flood=2097152
# The bytes the server's side of the flood's connection holds unread.
flood_unread() { ss -Htn "sport = :8000" | awk '$2 > 0 { print $2 }' | head -n 1; }
flood_arriving() { [ -n "$(flood_unread)" ]; }
# Reads round trips' times, in µs, a line each; prints how many, then the
# median and the 99th percentile, in ms.
percentiles() {
    sort -n | awk '{ t[NR] = $1 }
        END { p50 = t[int((NR + 1) / 2)]; p99 = t[int(NR * 0.99 + 0.99)]
              printf "%d round trips; p50 %.1f ms, p99 %.1f ms\n", NR, p50 / 1000, p99 / 1000 }'
}

# A flooder sends 2 MiB and reads its echo as it comes; meanwhile a second
# client pings, a byte at a time, each round trip awaited, for as long as
# the flood's echo is not all back. Prints the pings' round trips. The
# server is the copy in $1.
flood_and_ping() {
    start_server "$1/bin/echo_server"
    exec 3<>/dev/tcp/127.0.0.1/8000 4<>/dev/tcp/127.0.0.1/8000
    await count_in_log "new client" 2
    take "$flood" <&3 >/dev/null &
    local reader=$! t0
    head -c "$flood" /dev/zero >&3 &
    local writer=$!
    await flood_arriving
    : >pings
    while ! ended "$reader"; do
        t0=${EPOCHREALTIME/./}
        printf x >&4
        read -r -t $patience -N 1 -u 4 _
        echo $((${EPOCHREALTIME/./} - t0)) >>pings
    done
    wait $reader $writer
    exec 3>&- 4>&-
    await count_in_log "client close" 2
    stop_server
    echo "pings while the flood's echo came back: $(percentiles <pings)"
}

# The median of the pings of a run's output, in ms.
p50_of() { sed -n 's/.*p50 \([0-9.]*\) ms.*/\1/p' "$1"; }

experiment_unbounded-turn() {
    broken_beside_unbroken flood_and_ping "a ping beside a client flooding 2 MiB"
    # The symptom: the broken copy's median ping took ten times the
    # unbroken one's at least.
    awk -v b="$(p50_of broken.out)" -v u="$(p50_of unbroken.out)" 'BEGIN { exit !(b >= 10 * u) }' ||
        mistake_hidden
}
