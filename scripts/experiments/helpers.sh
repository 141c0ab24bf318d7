# The helpers every experiment shares, sourced by scripts/experiment.sh.
# Each says what it does. They run in the experiment's own namespaces, in
# its work folder, and read the runner's patience, build, name and
# cannot_run.

# A point a test may interrupt the run at (EXPERIMENT_STEPS, above).
step() {
    [ -n "${EXPERIMENT_STEPS:-}" ] || return 0
    timeout "$patience" sh -c 'echo "$1" >"$2/steps" && read -r _ <"$2/go"' sh "$1" "$EXPERIMENT_STEPS" ||
        { echo "experiment: no go-ahead at step $1" >&2; exit 1; }
}

# The KiB free on the disk that holds the work folder.
free_kib() { df -Pk . | awk 'NR == 2 { print $4 }'; }
# Waits for a condition, a command, for at most patience.
await() {
    local tries=$((patience * 100))
    until "$@"; do
        tries=$((tries - 1))
        if [ $tries -eq 0 ]; then
            echo "experiment: gave up waiting for: $*" >&2
            # A full disk shows only as a log that stops growing.
            if [ "$(free_kib)" -lt 1024 ]; then
                echo "experiment: the disk that holds $PWD is full" >&2
            fi
            exit 1
        fi
        sleep 0.01
    done
}
# A server listens on the port.
listening() { ss -Hltn "sport = :$1" | grep -q .; }
# The server's log holds a line with the text at least N times.
count_in_log() { [ "$(grep -ac -- "$1" log)" -ge "$2" ]; }
in_log() { count_in_log "$1" 1; }

# Ends the experiment as one that cannot run here when ptrace, which strace
# needs, is refused: some containers refuse it altogether.
need_strace() {
    if ! strace -o /dev/null true 2>/dev/null; then
        echo "experiment: $name needs strace, and ptrace is refused here" >&2
        exit $cannot_run
    fi
}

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
        # strace runs the server as its child.
        need_strace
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
# A heading of the experiment's output.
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
