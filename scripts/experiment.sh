#!/usr/bin/env bash
# Experiments that let the servers show what they do, in their own output
# and in that of strace and ss; docs/experiments.md explains each one.
#   scripts/experiment.sh NAME   runs one experiment
#   scripts/experiment.sh all    runs every one, in the order below
#   scripts/experiment.sh list   names them
# After the set-up (scripts/setup.sh experiments, which is left to finish),
# everything a run starts, the build included, runs in a PID namespace whose
# first process ends with this script, however it ends (its work done, an
# interrupt, TERM or KILL at its PID): the kernel then ends everything else
# there. Each experiment has network and PID namespaces of its own within
# it: loopback alone, so it needs no free port and disturbs nothing. What
# an experiment writes goes to a folder of its own,
# build/experiments/NAME.XXXXXX/ (under $BUILD_DIR when set), which it names
# on standard error and leaves for a closer look; runs side by side never
# share one. The programs are built once, by the first run that finds them
# missing.
# Status: 0 when every experiment ran; 77 when none could run here (having
# said why); 130, 143 or 129 after INT, TERM or HUP; else 1.
# For the tests: EXPERIMENT_PATIENCE, the seconds any wait may take (30);
# EXPERIMENT_STEPS, a folder with the FIFOs steps and go: at each step the
# run writes the step's name to steps and waits for a line from go, so that
# a test can interrupt it there.
set -eu
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
cd "$(dirname "$self")/.."

# The status of an experiment that cannot run here, having said why.
cannot_run=77
names=(drain level-edge pipelined backpressure cork shedding sigterm idle)
declare -A about=(
    [drain]="edge-triggered: one message, one report, reads until EAGAIN"
    [level-edge]="a turn cut short: reported again (level) or registered again (edge)"
    [pipelined]="requests sent together print one line, sent apart one each"
    [backpressure]="a client that stops reading is no longer read; the others are served"
    [cork]="an echo of many 4-byte chunks leaves in one segment"
    [shedding]="out of descriptors: a connection reset at once, the rest served"
    [sigterm]="SIGTERM in a flood: every byte the client got back is in the log"
    [idle]="a ping's cost beside idle connections: epoll flat, poll paying for each"
)
usage() {
    echo "usage: scripts/experiment.sh NAME|all|list" >&2
    for n in "${names[@]}"; do printf '  %-13s %s\n' "$n" "${about[$n]}" >&2; done
    exit 2
}
[ $# -eq 1 ] || usage
case $1 in
list) for n in "${names[@]}"; do printf '%-13s %s\n' "$n" "${about[$n]}"; done; exit 0 ;;
all) ;;
*) [ -n "${about[$1]+set}" ] || usage ;;
esac
name=$1
build=${BUILD_DIR:-build}
# How long a wait or a read may take before the run fails, in seconds: a
# deadline for a fault, never a timing.
patience=${EXPERIMENT_PATIENCE:-30}

# A point a test may interrupt the run at (EXPERIMENT_STEPS, above).
step() {
    [ -n "${EXPERIMENT_STEPS:-}" ] || return 0
    timeout "$patience" sh -c 'echo "$1" >"$2/steps" && read -r _ <"$2/go"' sh "$1" "$EXPERIMENT_STEPS" ||
        { echo "experiment: no go-ahead at step $1" >&2; exit 1; }
}

# The caller's process: the set-up, then the rest in a PID namespace that
# ends with this script, however it ends (scripts/in_own_namespace.sh,
# which this script becomes, keeping its PID).
if [ -z "${EXPERIMENT_STAGE:-}" ]; then
    bash scripts/setup.sh experiments >&2
    if ! unshare -r true 2>/dev/null && ! { [ "$(id -u)" -eq 0 ] && unshare --pid --fork true 2>/dev/null; }; then
        echo "experiment: this machine gives no namespace to $(id -un):" >&2
        echo "  user namespaces are off (unshare -r fails); run it as root instead:" >&2
        echo "  sudo scripts/experiment.sh $name" >&2
        exit $cannot_run
    fi
    EXPERIMENT_STAGE=run exec bash scripts/in_own_namespace.sh -- bash "$self" "$name"
fi

# The programs, built once: a run that finds them missing builds them while
# it holds a lock, so that runs side by side wait for that one build
# instead of making their own.
if [ "$EXPERIMENT_STAGE" = run ]; then
    mkdir -p "$build"
    exec 9>"$build/.experiment-build.lock"
    if ! flock -w 600 9; then
        echo "experiment: another run's build of $build/ did not end within 10 minutes" >&2
        exit 1
    fi
    if [ ! -x "$build/echo_server" ] || [ ! -x "$build/request_server" ] ||
        [ ! -x "$build/bench/yardstick_poll" ]; then
        echo "Building into $build/ first (about 20 seconds on 2 cores)" >&2
        BUILD_DIR=$build bash scripts/build.sh >"$build/experiment-build.log" 2>&1 &
        builder=$!
        step build
        wait $builder || { cat "$build/experiment-build.log" >&2; exit 1; }
    fi
    exec 9>&-
    export EXPERIMENT_STAGE=built
fi

if [ "$name" = all ]; then
    # Each in namespaces of its own, so none inherits another's settings.
    refused=() failed=()
    for n in "${names[@]}"; do
        echo "=== $n: ${about[$n]}"
        status=0
        "$self" "$n" || status=$?
        case $status in
        0) ;;
        "$cannot_run") refused+=("$n") ;;
        *) failed+=("$n") ;;
        esac
    done
    if [ ${#refused[@]} -eq ${#names[@]} ]; then
        echo "experiment: none of the experiments could run here (each said why above)" >&2
        exit $cannot_run
    fi
    [ ${#refused[@]} -eq 0 ] || echo "experiment: these could not run here: ${refused[*]}" >&2
    [ ${#failed[@]} -eq 0 ] || { echo "experiment: these failed: ${failed[*]}" >&2; exit 1; }
    exit 0
fi

# A /proc of the run's PID namespace, so that the PIDs the shell gives match
# /proc's. /proc is made private first, so that the mount reaches no other
# mount namespace; unshare's --mount-proc would do it to / instead, which a
# chroot's root, not being a mount point, refuses.
own_proc='mount --make-rprivate /proc && mount -t proc proc /proc'
if [ "$EXPERIMENT_STAGE" = built ]; then
    # In the run's namespace this user is root (mapped, or root itself).
    if unshare -rn true 2>/dev/null; then
        namespaces=(unshare -rn)
    elif unshare -n true 2>/dev/null; then
        namespaces=(unshare -n)
    else
        echo "experiment: this machine gives no network namespace here (unshare -n fails)" >&2
        exit $cannot_run
    fi
    namespaces+=(--pid --fork --kill-child --mount --propagation unchanged)
    if ! "${namespaces[@]}" sh -c "$own_proc" 2>/dev/null; then
        echo "experiment: this machine gives no PID namespace here (${namespaces[*]} fails)" >&2
        exit $cannot_run
    fi
    # Its first process is the experiment's PID namespace's init, which
    # ends with unshare (--kill-child); unshare ends with the run's.
    EXPERIMENT_STAGE=experiment "${namespaces[@]}" bash "$self" "$name" &
    status=0
    wait $! || status=$?
    exit $status
fi
sh -c "$own_proc"
ip link set lo up
build=$(cd "$build" && pwd)
mkdir -p "$build/experiments"
work=$(mktemp -d "$build/experiments/$name.XXXXXX")
echo "experiment: $name's files go to ${work#"$PWD"/}/" >&2
cd "$work"
step namespace

# Waits for a condition, a command, for at most patience.
await() {
    local tries=$((patience * 100))
    until "$@"; do
        tries=$((tries - 1))
        if [ $tries -eq 0 ]; then
            echo "experiment: gave up waiting for: $*" >&2
            # A full disk shows only as a log that stops growing.
            if [ "$(df -Pk . | awk 'NR == 2 { print $4 }')" -lt 1024 ]; then
                echo "experiment: the disk that holds $PWD is full" >&2
            fi
            exit 1
        fi
        sleep 0.01
    done
}
listening() { ss -Hltn "sport = :$1" | grep -q .; }
count_in_log() { [ "$(grep -ac -- "$1" log)" -ge "$2" ]; }
in_log() { count_in_log "$1" 1; }

# Starts a server (optionally under strace, with strace's arguments first:
# start_server PROGRAM [STRACE_ARGUMENT...]), its output in ./log. A limit
# on its descriptors may come first: start_server --nofile=N PROGRAM. Its
# port goes to server_port.
server=
tracer=
start_server() {
    local limit=()
    case $1 in --nofile=*) limit=(prlimit "$1" --); shift ;; esac
    local program=$build/$1 port
    shift
    case $(basename "$program") in
    echo_server) port=8000 ;;
    yardstick_poll) port=9003 ;;
    *) port=8889 ;;
    esac
    if [ $# -gt 0 ]; then
        # strace runs the server as its child; some containers refuse
        # ptrace altogether.
        if ! strace -o /dev/null true 2>/dev/null; then
            echo "experiment: $name needs strace, and ptrace is refused here" >&2
            exit $cannot_run
        fi
        # LeakSanitizer, in a sanitized build, cannot work under strace.
        ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
            strace -o trace -e signal=none "$@" "$program" >log 2>&1 &
        tracer=$!
        await traced_server "$program"
    else
        "${limit[@]}" "$program" >log 2>&1 &
        server=$!
    fi
    await listening $port
    server_port=$port
    step "$(basename "$program") serving"
}
# Sets server to strace's child once it runs program (strace also starts
# children of its own, briefly, to test what ptrace can do).
traced_server() {
    local child
    for child in $(cat /proc/$tracer/task/$tracer/children 2>/dev/null); do
        if [ "$(readlink /proc/$child/exe)" = "$(readlink -f "$1")" ]; then
            server=$child
            return 0
        fi
    done
    return 1
}
# True once the process has ended: gone, or a zombie not yet waited for.
ended() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    stat=${stat##*) }
    [ "${stat%% *}" = Z ]
}
# Ends the server with SIGTERM, as a user would, and waits for it (and for
# strace, which ends with its tracee).
stop_server() {
    kill -TERM "$server"
    local last=${tracer:-$server}
    await ended "$last"
    wait "$last" || true
    server= tracer=
}
heading() { echo "--- $*"; }
# The first N bytes of standard input, or a failure after patience.
take() { timeout $patience head -c "$1"; }
# Sends printf's text for a format in one write to a descriptor: send FD
# FORMAT [ARGUMENT...]. (bash's own printf may write a line at a time.)
send() {
    local fd=$1
    shift
    printf "$@" >sending
    cat sending >&"$fd"
}

# The lines of the trace from the registration of the first client up to
# the line before the Nth epoll_wait (to the end when N is past the last).
# The first client's is the first EPOLL_CTL_ADD after the first wait: the
# listener and the wake-up descriptor are registered before any wait, so
# no descriptor number is assumed.
from_registration() {
    awk -v to="$1" '/^epoll_wait/ && ++n >= to { exit }
                    n >= 1 && /EPOLL_CTL_ADD/ { on = 1 } on' trace
}

experiment_drain() {
    start_server echo_server -e trace=epoll_wait,epoll_ctl,read,sendto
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
    heading "its system calls from the client's registration to the wait after its message (strace)"
    from_registration 3
}

# A burst of header lines after a request line, of about $1 bytes.
burst() {
    local i
    printf 'GET /%s HTTP/1.1\n' "$2"
    for ((i = 0; i < $1 / 100; i++)); do printf 'X-Filler-%04d: %084d\n' $i 0; done
}
# The receive queues of the server's side of its connections, smallest
# first, are the given byte counts.
server_recv_qs() {
    [ "$(ss -Htn "sport = :$1" | awk '{ print $2 }' | sort -n | xargs)" = "${*:2}" ]
}

experiment_level-edge() {
    # request_server, level-triggered: two clients' bursts wait in their
    # sockets before it takes them. Stopping strace holds the server at its
    # next system call (the return of the wait that reports the first
    # connection), so both arrive before it reads anything.
    burst 16000 a >a
    burst 48000 b >b
    start_server request_server -e trace=epoll_wait,epoll_ctl
    kill -STOP $tracer
    step "request_server stopped"
    exec 3<>/dev/tcp/127.0.0.1/8889 4<>/dev/tcp/127.0.0.1/8889
    cat a >&3
    cat b >&4
    await server_recv_qs 8889 "$(stat -c %s a)" "$(stat -c %s b)"
    kill -CONT $tracer
    await count_in_log "read ok" 2
    exec 3>&- 4>&-
    await count_in_log "close or err" 2
    stop_server
    heading "request_server's epoll calls while it reads the two bursts (strace | uniq -c)"
    # From the clients' registrations to the one that marks the second
    # burst over: a data word back to the bare descriptor (u32 = u64).
    from_registration 1000000 |
        awk '{ print }
             /EPOLL_CTL_MOD/ && match($0, /u32=[0-9]+, u64=[0-9]+/) {
                 split(substr($0, RSTART, RLENGTH), w, /[=,]/); if (w[2] == w[4] && ++over == 2) exit
             }' | uniq -c

    # echo_server, edge-triggered: one client's 16,000 bytes in one write,
    # more than a turn reads.
    head -c 16000 /dev/zero | tr '\0' x >message
    start_server echo_server -e trace=epoll_wait,epoll_ctl
    exec 3<>/dev/tcp/127.0.0.1/8000
    take 16000 <&3 >echoed &
    local reader=$!
    cat message >&3
    wait $reader
    exec 3>&-
    await in_log "client close"
    stop_server
    heading "echo_server's epoll calls from the client's registration (strace | head -n 6)"
    from_registration 1000000 | head -n 6
}

experiment_pipelined() {
    start_server request_server
    # Three requests in one write: they arrive together, one burst.
    exec 3<>/dev/tcp/127.0.0.1/8889
    send 3 'GET /1 HTTP/1.1\n\nGET /2 HTTP/1.1\n\nGET /3 HTTP/1.1\n\n'
    await count_in_log "read ok" 1
    # Three more, each sent once the one before it is read.
    exec 4<>/dev/tcp/127.0.0.1/8889
    local i
    for i in 4 5 6; do
        send 4 'GET /%s HTTP/1.1\n\n' $i
        await count_in_log "read ok" $((i - 2))
    done
    exec 3>&-
    await count_in_log "close or err" 1
    exec 4>&-
    await count_in_log "close or err" 2
    stop_server
    heading "request_server's log"
    cat log
}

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
    # The client's descriptor, from its registration: the first
    # EPOLL_CTL_ADD after the first wait. strace -f puts each line's PID
    # first.
    awk '{ sub(/^[0-9]+ +/, "") }
         /^epoll_wait/ { waited = 1 }
         waited && fd == "" && /EPOLL_CTL_ADD/ { split($0, a, /, /); fd = a[3]; print; next }
         fd == "" || !/^epoll_ctl/ { next }
         { split($0, a, /, /) } a[3] != fd { next }
         !out && /events=EPOLLOUT\|EPOLLET,/ { out = 1; print; next }
         out && /events=EPOLLIN/ { print; exit }' trace
}

experiment_cork() {
    start_server echo_server
    head -c 4000 /dev/zero | tr '\0' x >message
    exec 3<>/dev/tcp/127.0.0.1/8000
    cat message >&3
    take 4000 <&3 >/dev/null
    heading "ss: the server's side of the connection, after the echo of 4000 bytes"
    ss -Htni "sport = :8000" | grep -o 'bytes_sent:[0-9]*\|data_segs_out:[0-9]*'
    exec 3>&-
    await in_log "client close"
    stop_server
}

# A client's echo: echo_round FD TEXT sends TEXT and prints what comes
# back, then waits for the pass to be over (its log written), so that the
# client's end comes in a report of its own.
echo_round() {
    send "$1" "$2"
    take ${#2} <&"$1"
    echo
    await in_log "$2"
}

experiment_shedding() {
    # Room for two clients: a limit two above the descriptor its first
    # client gets (ss names it), the lowest one free once its start is
    # done, so that no count of start-up descriptors is assumed.
    start_server echo_server
    exec 3<>/dev/tcp/127.0.0.1/8000
    await count_in_log "new client" 1
    local first
    first=$(ss -tnpH state established "( sport = :8000 )" | grep -o 'fd=[0-9]*' | cut -d= -f2)
    exec 3>&-
    stop_server
    : >log
    start_server --nofile=$((first + 2)) echo_server
    exec 3<>/dev/tcp/127.0.0.1/8000
    await count_in_log "new client" 1
    exec 4<>/dev/tcp/127.0.0.1/8000
    await count_in_log "new client" 2
    heading "a third client (cat reading from it)"
    timeout $patience cat </dev/tcp/127.0.0.1/8000 2>&1 || true
    heading "the first client's echo (head -c 2)"
    echo_round 3 hi
    exec 3>&-
    await count_in_log "client close" 1
    heading "a client once the first has gone (head -c 5)"
    exec 5<>/dev/tcp/127.0.0.1/8000
    echo_round 5 again
    exec 5>&-
    await count_in_log "client close" 2
    exec 4>&-
    await count_in_log "client close" 3
    stop_server
    heading "echo_server's log and errors (cat -v)"
    cat -v log
}

log_holds() { [ "$(stat -c %s log)" -ge "$1" ]; }

experiment_sigterm() {
    start_server echo_server
    # A flood of digits (1234567891011...): one process sends them, another
    # reads the echo.
    exec 3<>/dev/tcp/127.0.0.1/8000
    seq 1000000000 | tr -d '\n' >&3 2>/dev/null &
    local writer=$!
    timeout $patience cat <&3 >received 2>/dev/null &
    local reader=$!
    exec 3>&-
    await log_holds 100000
    # SIGTERM in the middle of the flood.
    kill -TERM "$server"
    await ended "$server"
    local status=0
    wait "$server" || status=$?
    server=
    wait $reader || true
    kill $writer 2>/dev/null || true
    wait $writer 2>/dev/null || true
    # The log's copies of the echo: its digits, once its own lines with
    # digits in them are gone.
    grep -av '^new client' log | tr -cd 0-9 >echoed
    heading "echo_server's exit status, and the signal it stands for (kill -l)"
    echo $status
    kill -l $status
    heading "bytes the client got back (wc -c)"
    wc -c <received
    heading "bytes of echo in echo_server's log (wc -c)"
    wc -c <echoed
    heading "what came back against as many bytes of the log's echo (cmp -n: silent when the same)"
    cmp -n "$(wc -c <received)" received echoed 2>&1 || true
}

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
    local program pid
    : >cpu
    for program in echo_server bench/yardstick_poll; do
        start_server "$program"
        [ "${#cpus[@]}" -ge 2 ] && taskset -cp "$server_cpu" "$server" >/dev/null
        hold_idle "$server_port" "$idle"
        exec 3<>/dev/tcp/127.0.0.1/"$server_port"
        await all_taken "$server_port" $((idle + 1))
        printf x >&3
        read -r -t $patience -N 1 -u 3 _
        # The server's time on the processor (ns), before and after the
        # pings alone.
        pid=$server
        printf '%s %s ' "$(basename "$program")" "$(cut -d' ' -f1 /proc/"$pid"/schedstat)" >>cpu
        for ((i = 0; i < 200; i++)); do
            printf x >&3
            read -r -t $patience -N 1 -u 3 _
        done
        cut -d' ' -f1 /proc/"$pid"/schedstat >>cpu
        exec 3>&-
        drop_idle
        stop_server
    done
    heading "each server's CPU time over 200 pings through one more connection, in ns (/proc/PID/schedstat, awk)"
    awk '{ printf "%s %.0f\n", $1, $3 - $2 }' cpu
    heading "how many times more the poll server spent (awk)"
    awk '{ spent[NR] = $3 - $2 } END { printf "%.1f\n", spent[2] / spent[1] }' cpu
}

"experiment_$name"
