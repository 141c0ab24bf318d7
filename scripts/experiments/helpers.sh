#!/usr/bin/env bash
# The helpers every experiment shares, sourced by scripts/experiment.sh.
# Each says what it does. They run in the experiment's own namespaces, in
# its work folder, and read the runner's patience, build, name and
# cannot_run.
# Run by itself, it says so and does nothing.
[ "${BASH_SOURCE[0]}" != "$0" ] || {
    echo "helpers.sh is sourced by scripts/experiment.sh; run scripts/experiment.sh NAME" >&2
    exit 2
}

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
# start_server PROGRAM [STRACE_ARGUMENT...]), its output in ./log. PROGRAM
# is a path under the build folder, or a whole path (a copy's). A limit on
# its descriptors may come first: start_server --nofile=N PROGRAM; or, for
# a program that leaves its output to stdio's buffer, --line-buffered; and
# any number of --env=NAME=VALUE, set for the server alone. Its port goes
# to server_port.
server=
tracer=
start_server() {
    local limit=()
    while :; do
        case $1 in
        --nofile=*) limit+=(prlimit "$1" --) ;;
        --line-buffered) limit+=(stdbuf -oL) ;;
        --env=*) limit+=(env "${1#--env=}") ;;
        *) break ;;
        esac
        shift
    done
    local program=$1 port
    [ "${program#/}" != "$program" ] || program=$build/$1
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
    local state
    state=$(state_of "$1") || return 0
    [ "$state" = Z ]
}
# A process's state, as its stat gives it (R, S, T, Z...); fails once it
# has gone.
state_of() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    echo "${stat%% *}"
}
# Stops the process (SIGSTOP) and waits until it has stopped: a signal
# takes effect only once the process runs again, and until then it may
# still take events.
hold_stopped() {
    kill -STOP "$1"
    await is_stopped "$1"
}
is_stopped() { [ "$(state_of "$1")" = T ]; }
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

# The numbers of system calls on this machine, from the C library's
# header, each looked up once: blocked_in is awaited every 10 ms.
declare -A syscall_nrs=()
# True while the process sleeps inside the system call named: its wchan
# names where it sleeps (0 while it runs), the same before and after its
# system call's number is read.
blocked_in() {
    [ -n "${syscall_nrs[$1]:-}" ] ||
        syscall_nrs[$1]=$(printf '#include <sys/syscall.h>\nSYS_%s\n' "$1" | cpp -P | tail -n 1)
    local nr wchan
    wchan=$(cat "/proc/$2/wchan" 2>/dev/null) || return 1
    [ -n "$wchan" ] && [ "$wchan" != 0 ] || return 1
    read -r nr _ <"/proc/$2/syscall" 2>/dev/null || return 1
    [ "$nr" = "${syscall_nrs[$1]}" ] && [ "$(cat "/proc/$2/wchan" 2>/dev/null)" = "$wchan" ]
}
# The connections waiting in port 8000's listen queue, not yet accepted
# (ss's Recv-Q on the listener).
queued() { ss -Hltn "sport = :8000" | awk '{ print $2 }'; }
# The server's time on the processor so far, in ns (its schedstat).
cpu_ns() { cut -d' ' -f1 "/proc/$server/schedstat"; }

# A copy of the servers, built from the source with a patch applied, or
# with none ("" for $1), and bound to 127.0.0.1 alone when $2 is loopback
# (a copy served on this host's own loopback): the folder that holds them,
# bin/echo_server and bin/request_server, and about.txt, which says what
# the copy was made from. Built plainly (g++ -O2), outside build/'s own
# programs, once for each patch and source: kept in build/copies/KEY/, and
# built under a lock, so that runs side by side build it once. KEY names
# what the copy is built from: a snapshot of the source and the patch,
# taken first and built from, and the functions that say how. A copy is
# built in a temporary folder on the cache's own disk and renamed into
# place whole, so the cache holds nothing incomplete, whenever the run is
# cut short. Where the cache cannot be written, the copies it holds are
# still used. A patch that no longer applies exactly ends the run.
# It runs inside $(...), where set -e stops nothing: each step that fails
# ends it with its own cause.
copy_sources=(common echo_server request_server)
built_copy() {
    local patch=${1:-} bound=${2:-} snapshot key cache=$build/copies dir at lock builder said with=no\ patch
    [ -z "$patch" ] || with=${patch#"$source_dir"/}
    snapshot=$(copy_step "$PWD" "a snapshot of the source could not be made" mktemp -d "$PWD/snapshot.XXXXXX") || exit 1
    copy_step "$PWD" "a snapshot of the source could not be made" cp -r "${copy_sources[@]/#/$source_dir/}" "$snapshot"/
    [ -z "$patch" ] || copy_step "$PWD" "a snapshot of the patch could not be made" cp "$patch" "$snapshot/patch"
    [ -z "$bound" ] || copy_step "$PWD" "a snapshot of the patch could not be made" touch "$snapshot/loopback"
    key=$({ cd "$snapshot" && find . -type f -print0 | sort -z | xargs -0 sha256sum
            declare -f built_copy compile_copy to_loopback describe_copy; } | sha256sum | cut -c 1-16)
    dir=$cache/$key
    mkdir -p "$cache" 2>/dev/null || true
    if [ ! -w "$cache" ]; then
        [ -x "$dir/bin/request_server" ] && { echo "$dir"; return 0; }
        echo "experiment: ${cache#"$source_dir"/} is read-only, and holds no copy with $with of this source" >&2
        exit 1
    fi
    exec {lock}>>"$cache/.lock" || copy_failed "$cache" "the copies' lock could not be opened" ""
    flock -w 600 "$lock" || { echo "experiment: another run's build of a copy did not end within 10 minutes" >&2; exit 1; }
    if [ ! -x "$dir/bin/request_server" ]; then
        # Only the lock's holder builds: a temporary folder left here was
        # left by a run cut short.
        rm -rf "$cache"/.new.*
        at=$(copy_step "$cache" "a folder for the copy could not be made" mktemp -d "$cache/.new.XXXXXX") || exit 1
        copy_step "$cache" "the copy's source could not be copied" cp -r "$snapshot"/. "$at"/
        if [ -n "$patch" ] && ! said=$(patch -s --fuzz=0 -d "$at" -p1 <"$at/patch" 2>&1); then
            copy_failed "$cache" "$with no longer applies to the source" "$said"
        fi
        [ -z "$bound" ] || to_loopback "$at" || copy_failed "$cache" "a copy with $with cannot be kept to 127.0.0.1" \
            "no tcp4bind(PORT, nullptr) left in its source"
        describe_copy "$at" "$with" "$bound" >"$at/about.txt" ||
            copy_failed "$cache" "the copy's about.txt could not be written" ""
        # The compiler's messages go to the run's folder: on a full cache
        # they would be cut short.
        compile_copy "$at" >copy-build.log 2>&1 &
        builder=$!
        step "copy build"
        wait $builder || copy_failed "$cache" "a copy with $with does not build" "$(cat copy-build.log)"
        chmod 755 "$at"
        copy_step "$cache" "the copy could not be put in its place" mv -T "$at" "$dir"
    fi
    exec {lock}>&-
    echo "$dir"
}
# Binds the servers of the source in folder $1 to 127.0.0.1 alone, where
# they bind to every local address; fails when none is left to change.
to_loopback() {
    local changed
    changed=$(grep -l 'tcp4bind([a-z0-9_]*, nullptr)' "$1"/common/*.cpp "$1"/echo_server/*.cpp \
        "$1"/request_server/*.cpp) || return 1
    # shellcheck disable=SC2086 # one name a line, none with a blank
    sed -i 's/tcp4bind(\([a-z0-9_]*\), nullptr)/tcp4bind(\1, "127.0.0.1")/' $changed
}
# What the copy in folder $1 was made from: the source, the patch ($2) and
# the addresses ($3: loopback, or every one).
describe_copy() {
    local commit
    commit=$(git -C "$source_dir" describe --always --dirty 2>/dev/null) || commit="not a git checkout"
    echo "A copy of ${copy_sources[*]} from $source_dir ($commit), built with g++ -O2"
    echo "by scripts/experiment.sh into bin/."
    echo "patch: $2"
    [ "$2" = "no patch" ] || echo "patch's sha256: $(sha256sum <"$1/patch" | cut -d' ' -f1)"
    if [ -n "$3" ]; then
        echo "listens on: 127.0.0.1 alone (tcp4bind's address changed after the patch), to be served"
    else
        echo "listens on: every local address, as the source does"
    fi
}
# Builds the two servers of the source in folder $1 into $1/bin.
compile_copy() {
    local server
    mkdir "$1/bin" || return 1
    for server in echo_server/02_epoll_server.cpp request_server/epoll_web.cpp; do
        g++ -std=c++20 -O2 -I "$1/common" "$1"/common/*.cpp "$1/$server" -o "$1/bin/${server%%/*}" || return 1
    done
}
# Runs a step of a copy's making that writes in folder $1, $2 saying what
# its failure means: the command after them, its standard output passed
# on. A failure ends the run, saying why (copy_failed).
copy_step() {
    local folder=$1 cause=$2 said status=0
    shift 2
    exec {out}>&1
    said=$("$@" 2>&1 >&"$out") || status=$?
    exec {out}>&-
    [ $status -eq 0 ] || copy_failed "$folder" "$cause" "$said"
}
# Ends the run, for a step of a copy's making that failed writing in folder
# $1, $2 saying what that means, and $3 what the step said: a full disk or
# a read-only one is named as such, any other failure by its cause and
# what it said.
copy_failed() {
    local shown=${1#"$source_dir"/} free
    # The folder built_copy was making a copy in goes with the run.
    [ -z "${at:-}" ] || rm -rf "$at"
    free=$(df -Pk "$1" 2>/dev/null | awk 'NR == 2 { print $4 }')
    case $3 in
    *"No space left on device"*)
        echo "experiment: $2: no space left on the disk that holds $shown/ (${free:-?} KiB free)" >&2 ;;
    *"Read-only file system"*)
        echo "experiment: $2: $shown/ is read-only" >&2 ;;
    *)
        echo "experiment: $2:" >&2
        printf '%s\n' "$3" >&2
        # A full disk may show only as a file cut short.
        [ "${free:-1024}" -ge 1024 ] || echo "experiment: the disk that holds $shown/ is full (${free} KiB free)" >&2 ;;
    esac
    exit 1
}
# Prints the patch, under a heading that names it.
show_patch() {
    heading "the change (${1#"$source_dir"/})"
    cat "$1"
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

# A mistake's run: builds the broken copy (docs/mistakes/NAME.patch
# applied) and the unbroken one, prints the patch, then runs "$1 FOLDER"
# for each copy, under headings that say what runs ($2). What each printed
# is kept in broken.out and unbroken.out, for the symptom's check.
broken_beside_unbroken() { patched_beside_source "$mistakes/$name.patch" broken unbroken "$@"; }
# The two copies' run for the patch $1: labelled $2 and $3, which also
# name the files their output is kept in; the rest as above, with the
# copy's folder passed to "$4 FOLDER".
patched_beside_source() {
    local patched source
    patched=$(built_copy "$1") || exit 1
    source=$(built_copy) || exit 1
    show_patch "$1"
    heading "$2: $5"
    "$4" "$patched" >"$2.out"
    cat "$2.out"
    heading "$3: $5"
    "$4" "$source" >"$3.out"
    cat "$3.out"
}
# A line of the file matches the pattern (grep -E).
shows() { grep -Eq -- "$2" "$1"; }
# Ends the run with 1, having said that the mistake did not show as it
# should: on the broken copy, and not on the unbroken one.
mistake_hidden() {
    echo "experiment: $name: the mistake did not show on the broken copy alone" >&2
    exit 1
}

# ---- More than one process (docs/cores.md) ----

# How many processes a variant's copy runs as: 4, at most the cores this
# run may use (its affinity, as nproc reads it).
process_count() {
    local cores
    cores=$(nproc)
    echo $((cores < 4 ? cores : 4))
}
# The processes that serve, set in processes once all $1 have started, in
# PID order: the server alone, or the $1 it forked (a variant's first
# process serves no client).
processes=
find_processes() {
    if [ "$2" = alone ]; then
        processes=$server
    else
        processes=$(xargs -n 1 <"/proc/$server/task/$server/children" 2>/dev/null | sort -n | xargs)
    fi
    [ "$(wc -w <<<"$processes")" -eq "$1" ]
}
# Every process of the server sleeps in its wait.
all_waiting() {
    local p
    for p in $processes; do blocked_in epoll_wait "$p" || return 1; done
}
# A process's count of voluntary context switches: one more each time it
# goes to sleep, in its wait or anywhere else.
switches() { awk '/^voluntary_ctxt_switches/ { print $2 }' "/proc/$1/status"; }
declare -A switched=()
count_switches() {
    local p
    for p in $processes; do switched[$p]=$(switches "$p"); done
}
# How many processes have slept again since count_switches: each was woken.
woken() {
    local p n=0
    for p in $processes; do [ "$(switches "$p")" -eq "${switched[$p]}" ] || n=$((n + 1)); done
    echo $n
}
# The copy in folder $1 started, with start_server's options after it, and
# every one of its processes asleep in its wait.
start_processes() {
    local copy=$1 n=1 how=alone
    shift
    is_program "$copy" || { n=$(process_count); how=forked; }
    start_server --env=ECHO_PROCESSES="$n" "$@" "$copy/bin/echo_server"
    await find_processes "$n" $how
    await all_waiting
    echo "processes serving: $n, all asleep in epoll_wait"
}
# $1 connections made one at a time, each once every process sleeps in
# its wait: how many processes each woke, a count for each. Then they
# close, and every process sleeps in its wait again.
wake_ups() {
    local i fd fds=() counts=() closed
    closed=$(grep -ac "client close" log || true)
    for ((i = 1; i <= $1; i++)); do
        count_switches
        exec {fd}<>/dev/tcp/127.0.0.1/8000
        fds+=("$fd")
        await count_in_log "new client" "$i"
        await all_waiting
        counts+=("$(woken)")
    done
    echo "connections made one at a time, each once all slept in the wait: $1"
    echo "processes each connection woke: ${counts[*]}"
    for fd in "${fds[@]}"; do exec {fd}>&-; done
    await count_in_log "client close" $((closed + $1))
    await all_waiting
}

# A variant's run (docs/variants/NAME.patch) beside the one-process
# program, as a mistake's is beside the program: its output is kept in
# variant.out, the program's in program.out. "$1 FOLDER" runs one copy.
variant_beside_program() {
    [ "$(process_count)" -ge 2 ] || {
        echo "experiment: $name needs 2 cores or more to run 2 processes; this run may use $(nproc)" >&2
        exit $cannot_run
    }
    patched_beside_source "$variants/$name.patch" variant program "$@"
}
# The copy in folder $1 is the program itself, built with no patch.
is_program() { grep -qx 'patch: no patch' "$1/about.txt"; }
variant_hidden() {
    echo "experiment: $name: the variant did not show what it shows beside the one-process program" >&2
    exit 1
}

# The accept hold (docs/variants/accept_hold.cpp), built into the work
# folder: preloaded, and while hold/on exists, each accept of the server's
# is announced in hold/events and waits for its go.
hold_options=()
build_hold() {
    g++ -std=c++20 -O2 -shared -fPIC "$variants/accept_hold.cpp" -o accept_hold.so -ldl ||
        { echo "experiment: the accept hold does not build" >&2; exit 1; }
    rm -rf hold && mkdir hold
    hold_options=(--env=LD_PRELOAD="$PWD/accept_hold.so" --env=ACCEPT_HOLD="$PWD/hold")
}
# The processes held in accept now, asleep until their go, in the order
# they were held.
held_now() {
    local p
    for p in $(awk '$2 == "held" && !seen[$1]++ { print $1 }' hold/events 2>/dev/null); do
        [ -p "hold/go.$p" ] && blocked_in openat "$p" && echo "$p"
    done | xargs
}
# A process's count of holds, and of accepts with the result given.
holds_of() { grep -c "^$1 held$" hold/events || true; }
accepts_of() { grep -c "^$1 accept $2" hold/events || true; }
# The connection has woken every process it will: at least one is held,
# and each is held or asleep in its wait.
settled() {
    local p held
    held=$(held_now)
    [ -n "$held" ] || return 1
    for p in $processes; do
        grep -qw "$p" <<<"$held" || blocked_in epoll_wait "$p" || return 1
    done
}
# Lets one held accept go on.
release() {
    timeout "$patience" sh -c ': >"$1"' sh "hold/go.$1" ||
        { echo "experiment: process $1's held accept did not take its go" >&2; exit 1; }
}
# The bytes waiting unread on the server's side of a client's connection,
# the client's local port given.
unread_at_server() { ss -Htn "( sport = :8000 and dport = :$1 )" | awk '{ print $2 }'; }
# The local port of the connection on this shell's descriptor.
local_port() {
    local inode
    inode=$(readlink "/proc/$$/fd/$1" | tr -dc 0-9)
    ss -Htne "dport = :8000" | awk -v ino="ino:$inode" '$0 ~ ino"( |$)" { n = split($4, a, ":"); print a[n] }'
}
# The process has taken a connection (its accepts with a descriptor are
# $2) and sleeps in its wait again.
took() { [ "$(accepts_of "$1" '[0-9]')" -eq "$2" ] && blocked_in epoll_wait "$1"; }
# The process is held a second time.
held_again() { [ "$(holds_of "$1")" -eq 2 ] && grep -qw "$1" <<<"$(held_now)"; }
# A loser of the race has settled: asleep in a blocking accept, or back in
# its wait after an accept that failed with EAGAIN.
lost() { blocked_in accept "$1" || { [ "$(accepts_of "$1" '-1 EAGAIN')" -ge 1 ] && blocked_in epoll_wait "$1"; }; }
unread_is() { [ "$(unread_at_server "$1")" = "$2" ]; }

# The race for a connection, made certain by the accept hold: client A
# connects while every process sleeps in its wait, and every process that
# returns from its wait is held in accept. The first held takes A. Where
# others returned too, client B brings A's process back to its accept
# (the only process left in a wait), where it is held again; another held
# process takes B, and the rest go on, A's process first: each loser
# sleeps in a blocking accept, or meets EAGAIN and waits again. Then A
# sends a ping: a process asleep in accept reads nothing until client C's
# connection wakes it, the first in accept's queue. Prints each step and
# its counts.
race() {
    local a b c held winner second p asleep=0 eagain=0
    touch hold/on
    count_switches
    exec {a}<>/dev/tcp/127.0.0.1/8000
    await settled
    step "every accept held"
    held=$(held_now)
    echo "client A connects: processes woken $(woken), held in accept $(wc -w <<<"$held")"
    winner=${held%% *}
    release "$winner"
    await took "$winner" 1
    echo "the first held goes on: its accept takes client A, and its process waits again"
    if [ "$held" = "$winner" ]; then
        echo "no other process returned from its wait: nothing to race for"
    else
        exec {b}<>/dev/tcp/127.0.0.1/8000
        await held_again "$winner"
        echo "client B connects: client A's process returns from its wait and is held again"
        second=$(tr ' ' '\n' <<<"$held" | grep -vx "$winner" | head -n 1)
        release "$second"
        await took "$second" 1
        echo "another held process goes on and takes client B"
        for p in $winner $(tr ' ' '\n' <<<"$held" | grep -vx -e "$winner" -e "$second" || true); do
            release "$p"
            await lost "$p"
            if blocked_in accept "$p"; then asleep=$((asleep + 1)); else eagain=$((eagain + 1)); fi
        done
        echo "the rest go on, client A's process first: asleep in accept $asleep, back in the wait after EAGAIN $eagain"
    fi
    send "$a" ping
    if blocked_in accept "$winner"; then
        await unread_is "$(local_port "$a")" 4
        echo "client A sends ping: its 4 bytes wait unread, its process asleep in accept"
        # Still held: a process that returns from its wait cannot take C.
        exec {c}<>/dev/tcp/127.0.0.1/8000
        echo "client C connects and wakes that accept: client A gets back $(take 4 <&"$a")"
    else
        echo "client A sends ping and gets back $(take 4 <&"$a")"
    fi
    rm hold/on
    for p in $a ${b:-} ${c:-}; do exec {p}>&-; done
}

# A variant's run of the wake-ups of five connections, then the race, on
# the copy in $1.
woken_and_raced() {
    start_processes "$1" "${hold_options[@]}"
    wake_ups 5
    race
    stop_server
}
