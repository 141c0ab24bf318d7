#!/usr/bin/env bash
# idle: a ping's cost beside idle connections: epoll flat, poll paying for each
# The line above is all that scripts/experiment.sh list says of it.
# Sourced by scripts/experiment.sh, with helpers.sh, in the experiment's own
# namespaces and work folder. Its section of docs/experiments.md says what it
# shows, and the section's place there is its place in the list.
# Run by itself, it is run as scripts/experiment.sh NAME would run it.
[ "${BASH_SOURCE[0]}" != "$0" ] || exec bash "$(dirname "$0")/../experiment.sh" "$(basename "$0" .sh)"

# Holds n idle connections to a port, in the shell's own descriptors.
idle_fds=()
hold_idle() {
    local fd
    for ((k = 0; k < $2; k++)); do
        exec {fd}<>/dev/tcp/127.0.0.1/"$1"
        idle_fds+=("$fd")
    done
}
drop_idle() {
    local fd
    for fd in "${idle_fds[@]}"; do exec {fd}>&-; done
    idle_fds=()
}
# Every connection to the port taken off the listen queue, n of them held.
all_taken() {
    [ "$(ss -Hltn "sport = :$1" | awk '{ print $2 }')" = 0 ] &&
        [ "$(ss -Htn state established "( sport = :$1 )" | wc -l)" -ge "$2" ]
}

# The processors this run may use, one a line.
given_cpus() {
    sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status | tr , '\n' |
        awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); c++) print c }'
}

# The server's time on the processor (ns, its schedstat) over 200 pings
# through descriptor $1, after one ping that is not counted; printed as
# "BEFORE AFTER ".
ping_cpu() {
    printf x >&"$1"
    read -r -t $patience -N 1 -u "$1" _
    printf '%s ' "$(cpu_ns)"
    for ((i = 0; i < 200; i++)); do
        printf x >&"$1"
        read -r -t $patience -N 1 -u "$1" _
    done
    printf '%s ' "$(cpu_ns)"
}
# The file cpu holds a line a server: its name, then its times before and
# after the pings with none idle, then beside the idle connections.
cpu_per_server() { awk '{ printf "%s %.0f %.0f\n", $1, $3 - $2, $5 - $4 }' cpu; }
idle_over_none() { awk '{ printf "%s %.1f\n", $1, ($5 - $4) / ($3 - $2) }' cpu; }
# The poll server's time beside the idle connections over echo_server's.
poll_over_epoll() { awk '{ spent[NR] = $5 - $4 } END { printf "%.1f\n", spent[2] / spent[1] }' cpu; }

experiment_idle() {
    # The server and this shell, which pings it, on two processors of their
    # own where the run has two: sharing one, each ping would wait for the
    # other's time on it.
    # Two of them picked at random, so that runs side by side share none.
    local cpus
    mapfile -t cpus < <(given_cpus)
    local first=$((RANDOM % ${#cpus[@]})) server_cpu shell_cpu
    server_cpu=${cpus[$first]}
    shell_cpu=${cpus[$(((first + 1) % ${#cpus[@]}))]}
    [ "${#cpus[@]}" -ge 2 ] && taskset -cp "$shell_cpu" $$ >/dev/null
    # 5,000 idle connections, or as many as the descriptor limit lets this
    # shell and each server hold, with room to spare.
    ulimit -n "$(ulimit -Hn)"
    local idle=5000 room=$(($(ulimit -Hn) - 100)) least=1000
    if [ "$room" -lt "$least" ]; then
        echo "experiment: idle needs $least idle connections and a hundred descriptors to spare;" \
            "the hard descriptor limit, $(ulimit -Hn), allows no more than $((room < 0 ? 0 : room))" >&2
        exit $cannot_run
    fi
    heading "idle connections each server holds"
    if [ "$room" -lt "$idle" ]; then
        idle=$room
        echo "$idle (the hard descriptor limit, $(ulimit -Hn), allows no more)"
    else
        echo "$idle"
    fi
    local program
    : >cpu
    for program in echo_server bench/yardstick_poll; do
        start_server "$program"
        [ "${#cpus[@]}" -ge 2 ] && taskset -cp "$server_cpu" "$server" >/dev/null
        # First with no idle connection, then beside them, through the
        # same connection to the same server.
        exec 3<>/dev/tcp/127.0.0.1/"$server_port"
        await all_taken "$server_port" 1
        printf '%s ' "$(basename "$program")" >>cpu
        ping_cpu 3 >>cpu
        hold_idle "$server_port" "$idle"
        await all_taken "$server_port" $((idle + 1))
        ping_cpu 3 >>cpu
        echo >>cpu
        exec 3>&-
        drop_idle
        stop_server
    done
    heading "each server's CPU time over 200 pings, in ns: with no idle connection, then beside them (/proc/PID/schedstat, awk)"
    cpu_per_server
    heading "how many times more each spent beside the idle connections than with none (awk)"
    idle_over_none
    heading "how many times more the poll server spent (awk)"
    poll_over_epoll
}
