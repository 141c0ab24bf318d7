#!/usr/bin/env bash
# reuseport: a listener of each process's own on one port: a connection wakes one, and a stopped process's share waits in its queue
# The line above is all that scripts/experiment.sh list says of it.
# Sourced by scripts/experiment.sh, with helpers.sh, in the experiment's own
# namespaces and work folder. Its section of docs/cores.md says what it
# shows, and the section's place there is its place in the list.
# Run by itself, it is run as scripts/experiment.sh NAME would run it.
[ "${BASH_SOURCE[0]}" != "$0" ] || exec bash "$(dirname "$0")/../experiment.sh" "$(basename "$0" .sh)"

# Connections for the spread: with 4 processes, the chance that the hash
# hands one of them none of 200 is 4 * (3/4)^200, below 10^-24.
spread_connections=200
# The connections queued on the listener of process $1, not yet accepted
# (ss's Recv-Q on the listener that process holds).
queued_on() { ss -Hltnp "sport = :8000" | awk -v pid="pid=$1," 'index($0, pid) { print $2 }'; }
# The connection made after $1 announcements is taken by a running
# process, or queued on the stopped one's listener ($2).
placed() { [ "$(grep -ac "new client" log)" -gt "$1" ] || [ "$(queued_on "$2")" -ge 1 ]; }
# The connections each process took, in PID order.
taken_each() {
    local p counts=()
    for p in $processes; do counts+=("$(grep -Eac "^(\[$p\] )?new client" log || true)"); done
    echo "${counts[*]}"
}

# The wake-ups, the spread, and a stopped process's share, on the copy in $1.
shared_port() {
    local i fd stopped made announced
    start_processes "$1"
    wake_ups 5
    for ((i = 1; i <= spread_connections; i++)); do
        exec {fd}<>/dev/tcp/127.0.0.1/8000
        exec {fd}>&-
    done
    await count_in_log "client close" $((5 + spread_connections))
    echo "connections each process took of 5 + $spread_connections: $(taken_each)"
    if [ "$(wc -w <<<"$processes")" -lt 2 ]; then
        echo "one process: no other is left to serve while it is stopped"
        stop_server
        return
    fi
    stopped=${processes##* }
    hold_stopped "$stopped"
    # Connects until one waits on the stopped process's listener; each
    # other is taken by a running process and announced.
    for ((made = 1; ; made++)); do
        announced=$(grep -ac "new client" log)
        exec {fd}<>/dev/tcp/127.0.0.1/8000
        await placed "$announced" "$stopped"
        [ "$(queued_on "$stopped")" -eq 0 ] || break
        exec {fd}>&-
        [ "$made" -lt 1000 ] || { echo "experiment: reuseport: 1000 connections, none on the stopped process's listener" >&2; exit 1; }
    done
    echo "one process stopped (state T); connections made until one waits on its listener: $made"
    send "$fd" ping
    echo "queued on the stopped process's listener (ss, Recv-Q): $(queued_on "$stopped"); on the others' in all: $(
        for p in $processes; do [ "$p" = "$stopped" ] || queued_on "$p"; done | awk '{ n += $1 } END { print n }')"
    kill -CONT "$stopped"
    echo "once it continues, that connection's ping comes back: $(take 4 <&"$fd")"
    exec {fd}>&-
    stop_server
}

experiment_reuseport() {
    local n
    n=$(process_count)
    variant_beside_program shared_port "five connections, $spread_connections more, then one process stopped"
    # The symptom: one process woken for each connection, every process
    # taking some, and the stopped one's share queued; the program's one
    # process takes every connection.
    shows variant.out 'each connection woke: 1 1 1 1 1$' &&
        ! grep -q 'took of .*: .*\b0\b' variant.out &&
        [ "$(sed -n 's/.*took of [^:]*: //p' variant.out | wc -w)" -eq "$n" ] &&
        shows variant.out "Recv-Q\\): 1; on the others' in all: 0$" && shows variant.out "comes back: ping$" &&
        shows program.out "took of 5 \+ $spread_connections: $((5 + spread_connections))$" ||
        variant_hidden
}
