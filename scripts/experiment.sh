#!/usr/bin/env bash
# Experiments that let the servers show what they do, in their own output
# and in that of strace and ss; docs/experiments.md explains each one.
# This file is the runner: the list, the set-up, the namespaces and the
# build. Each experiment is a file of its own, scripts/experiments/NAME.sh,
# beside the helpers they share (helpers.sh).
#   scripts/experiment.sh NAME   runs one experiment
#   scripts/experiment.sh all    runs every one, in the order below
#   scripts/experiment.sh mistakes   runs every mistake, in the order below
#   scripts/experiment.sh list   names them
# After the set-up (scripts/setup.sh experiments, which is left to finish),
# everything a run starts, the build included, runs in a PID namespace whose
# first process ends with this script, however it ends (its work done, an
# interrupt, TERM or KILL at its PID): the kernel then ends everything else
# there; its temporary files, the compiler's among them, go with it. Each
# experiment has network and PID namespaces of its own within
# it: loopback alone, so it needs no free port and disturbs nothing. What
# an experiment writes goes to a folder of its own,
# build/experiments/NAME.XXXXXX/ (under $BUILD_DIR when set), which it names
# on standard error and leaves for a closer look; runs side by side never
# share one. The programs are built once, by the first run that finds them
# missing or their last build cut short.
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
names=(drain arrival level-edge pipelined backpressure cork shedding sigterm idle)
declare -A about=(
    [drain]="edge-triggered: one message, one report, reads until EAGAIN"
    [arrival]="edge-triggered: a new arrival is reported again, older bytes unread"
    [level-edge]="a turn cut short: reported again (level) or registered again (edge)"
    [pipelined]="requests sent together print one line, sent apart one each"
    [backpressure]="a client that stops reading is no longer read; the others are served"
    [cork]="an echo of many 4-byte chunks leaves in one segment"
    [shedding]="out of descriptors: a connection reset at once, the rest served"
    [sigterm]="SIGTERM in a flood: every byte the client got back is in the log"
    [idle]="a ping's cost beside idle connections: epoll flat, poll paying for each"
)
# The mistakes: each a rule of an epoll server broken in a copy of the
# source (docs/mistakes/NAME.patch), beside the program that keeps it.
# mistakes runs them all.
mistake_names=(read-once blocking unchecked-send epollout-level one-accept shared-buffer unbounded-turn
               lost-signal level-echo)
declare -A mistake_about=(
    [read-once]="one read per edge-triggered report: the rest waits for the client's next send"
    [blocking]="a blocking socket under edge-triggering: the last read waits, and no one else is served"
    [unchecked-send]="a send whose result is not looked at: bytes lost, and no error anywhere"
    [epollout-level]="EPOLLOUT left on, level-triggered: a quiet client keeps the server spinning"
    [one-accept]="an edge-triggered listener taking one connection a report: the rest wait unannounced"
    [shared-buffer]="the line reader's buffer kept across clients: one client's bytes in another's line"
    [unbounded-turn]="a turn with no bound: a flooder makes a ping beside it wait for the whole flood"
    [lost-signal]="a signal that never reaches the loop: SIGTERM waits for a client to send"
    [level-echo]="not a mistake: echo_server level-triggered, and what each mode costs a message"
)
# Each name and what it shows, a line each, the mistakes in a section of
# their own.
listing() {
    for n in "${names[@]}"; do printf '%-15s %s\n' "$n" "${about[$n]}"; done
    echo
    echo "mistakes, each a rule broken beside the program that keeps it (mistakes runs them all):"
    for n in "${mistake_names[@]}"; do printf '%-15s %s\n' "$n" "${mistake_about[$n]}"; done
}
usage() {
    echo "usage: scripts/experiment.sh NAME|all|mistakes|list" >&2
    listing | sed 's/^/  /' >&2
    exit 2
}
[ $# -eq 1 ] || usage
case $1 in
list) listing; exit 0 ;;
all | mistakes) ;;
"") usage ;;
*) [ -n "${about[$1]+set}${mistake_about[$1]+set}" ] || usage ;;
esac
name=$1
build=${BUILD_DIR:-build}
# How long a wait or a read may take before the run fails, in seconds: a
# deadline for a fault, never a timing.
patience=${EXPERIMENT_PATIENCE:-30}
experiments=$PWD/scripts/experiments
source_dir=$PWD
mistakes=$PWD/docs/mistakes
# shellcheck source=experiments/helpers.sh
source "$experiments/helpers.sh"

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
    EXPERIMENT_STAGE=run exec bash scripts/in_own_namespace.sh --tmp -- bash "$self" "$name"
fi

# The programs, built by the first run that finds them missing, or their
# last build not ended (cut short, or running now). Builds of one folder take turns, so runs side by
# side wait for that one build (scripts/guarded_build.sh).
if [ "$EXPERIMENT_STAGE" = run ]; then
    # shellcheck source=guarded_build.sh
    source scripts/guarded_build.sh
    if [ ! -x "$build/echo_server" ] || [ ! -x "$build/request_server" ] ||
        [ ! -x "$build/bench/yardstick_poll" ] || build_unfinished "$build"; then
        echo "Building into $build/ first (about 8 seconds on 2 cores)" >&2
        mkdir -p "$build"
        BUILD_DIR=$build bash scripts/build.sh >"$build/experiment-build.log" 2>&1 &
        builder=$!
        step build
        wait $builder || { cat "$build/experiment-build.log" >&2; exit 1; }
    fi
    export EXPERIMENT_STAGE=built
fi

if [ "$name" = all ] || [ "$name" = mistakes ]; then
    set=("${names[@]}")
    [ "$name" = all ] || set=("${mistake_names[@]}")
    # Each in namespaces of its own, so none inherits another's settings.
    refused=() failed=()
    for n in "${set[@]}"; do
        echo "=== $n: ${about[$n]:-${mistake_about[$n]}}"
        status=0
        "$self" "$n" || status=$?
        case $status in
        0) ;;
        "$cannot_run") refused+=("$n") ;;
        *) failed+=("$n") ;;
        esac
    done
    if [ ${#refused[@]} -eq ${#set[@]} ]; then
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

# The experiment itself, from its own file.
# shellcheck source=/dev/null
source "$experiments/$name.sh"
"experiment_$name"
