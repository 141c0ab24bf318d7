#!/usr/bin/env bash
# Experiments that let the servers show what they do, in their own output
# and in that of strace and ss; docs/experiments.md explains each one.
# This file is the runner: the list, the set-up, the namespaces and the
# build. Each experiment is a file of its own, scripts/experiments/NAME.sh,
# beside the helpers they share (helpers.sh).
#   scripts/experiment.sh NAME   runs one experiment
#   scripts/experiment.sh all    runs every one, in its page's order
#   scripts/experiment.sh mistakes   runs every mistake, in its page's order
#   scripts/experiment.sh variants   runs every variant, in its pages' order
#   scripts/experiment.sh cores  runs the variants of more than one process
#   scripts/experiment.sh NAME serve   serves a mistake's or a variant's copy
#                                on this host's loopback, until Ctrl-C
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
# The list of experiments is kept once. Each is a file,
# scripts/experiments/NAME.sh, whose second line says what it shows
# ("# NAME: WHAT IT SHOWS"), and a section of its page ("## NAME: ..."),
# in the page's order: docs/experiments.md for the experiments;
# docs/mistakes.md for the mistakes, each a rule of an epoll server broken
# in a copy of the source (docs/mistakes/NAME.patch), beside the program
# that keeps it; docs/variants.md, then docs/cores.md, for the variants,
# each the program changed on purpose in a copy (docs/variants/NAME.patch),
# cores.md's being the variants of more than one process.
sections() { sed -n 's/^## \([a-z][a-z-]*\): .*/\1/p' "$1"; }
mapfile -t names < <(sections docs/experiments.md)
mapfile -t mistake_names < <(sections docs/mistakes.md)
mapfile -t core_names < <(sections docs/cores.md)
mapfile -t variant_names < <(sections docs/variants.md; sections docs/cores.md)
about() { sed -n "2s/^# $1: //p" "scripts/experiments/$1.sh" 2>/dev/null; }
# The name is one of the list's, of the set the rest name ("$@").
one_of() {
    local n want=$1
    shift
    for n in "$@"; do [ "$n" != "$want" ] || return 0; done
    return 1
}
listed() { one_of "$1" "${names[@]}" "${mistake_names[@]}" "${variant_names[@]}"; }
# A section without its file, or a file without its section, is said, and
# nothing runs. Looked at once, by the caller's own run: the stages after
# it run the same files.
unlisted() {
    local n f
    for n in "${names[@]}" "${mistake_names[@]}" "${variant_names[@]}"; do
        [ -n "$(about "$n")" ] ||
            echo "experiment: $n has a section of its page but no scripts/experiments/$n.sh with \"# $n: ...\" as its second line" >&2
    done
    for f in scripts/experiments/*.sh; do
        n=$(basename "$f" .sh)
        [ "$n" = helpers ] || listed "$n" ||
            echo "experiment: $f has no section \"## $n: ...\" in docs/experiments.md, docs/mistakes.md, docs/variants.md or docs/cores.md" >&2
    done
}
[ -n "${EXPERIMENT_STAGE:-}" ] || [ -z "$(unlisted 2>&1)" ] || { unlisted; exit 1; }
# Each name and what it shows, a line each; the mistakes, then the
# variants, in sections of their own.
listing() {
    for n in "${names[@]}"; do printf '%-15s %s\n' "$n" "$(about "$n")"; done
    echo
    echo "mistakes, each a rule broken beside the program that keeps it (mistakes runs them all):"
    for n in "${mistake_names[@]}"; do printf '%-15s %s\n' "$n" "$(about "$n")"; done
    echo
    echo "variants, each the program changed on purpose (variants runs them all, cores those of more than one process):"
    for n in "${variant_names[@]}"; do printf '%-15s %s\n' "$n" "$(about "$n")"; done
}
usage() {
    echo "usage: scripts/experiment.sh NAME|all|mistakes|variants|cores|list, or NAME serve for a mistake or a variant" >&2
    listing | sed 's/^/  /' >&2
    exit 2
}
serve=
case $# in
1) ;;
2) if [ "$2" != serve ] || ! one_of "$1" "${mistake_names[@]}" "${variant_names[@]}"; then usage; fi
   serve=1 ;;
*) usage ;;
esac
case $1 in
list) [ -z "$serve" ] || usage; listing; exit 0 ;;
all | mistakes | variants | cores) ;;
"") usage ;;
*) listed "$1" || usage ;;
esac
name=$1
build=${BUILD_DIR:-build}
# How long a wait or a read may take before the run fails, in seconds: a
# deadline for a fault, never a timing.
patience=${EXPERIMENT_PATIENCE:-30}
experiments=$PWD/scripts/experiments
source_dir=$PWD
mistakes=$PWD/docs/mistakes
variants=$PWD/docs/variants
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
    EXPERIMENT_STAGE=run exec bash scripts/in_own_namespace.sh --tmp -- bash "$self" "$name" ${serve:+serve}
fi

# A mistake's or a variant's copy, served in the foreground on this host's
# loopback at its server's usual port, its log on this terminal, until
# Ctrl-C (or TERM or HUP) ends it. It needs no build of the project's own:
# only the copy is built. A copy served listens on 127.0.0.1 alone, never
# on the host's other addresses: it is a broken server.
if [ -n "$serve" ]; then
    patch=$variants/$name.patch
    ! one_of "$name" "${mistake_names[@]}" || patch=$mistakes/$name.patch
    program=echo_server port=8000
    ! grep -q '^+++ b/request_server/' "$patch" || { program=request_server; port=8889; }
    build=$(mkdir -p "$build" && cd "$build" && pwd)
    cd "$(mktemp -d)"
    copy=$(built_copy "$patch" loopback) || exit 1
    echo "experiment: serving $name's copy of $program (${copy#"$source_dir"/}/, its about.txt says what it holds)" >&2
    client="nc 127.0.0.1 $port"
    [ ! -x "$build/console_client" ] || client+=", or ${build#"$source_dir"/}/console_client 127.0.0.1 $port"
    echo "experiment: on 127.0.0.1 port $port: try it with $client; Ctrl-C ends it" >&2
    status=0
    "$copy/bin/$program" || status=$?
    [ $status -ne 255 ] || echo "experiment: $program could not listen on 127.0.0.1 port $port (its message is above): is a server running there already?" >&2
    exit $status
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

if [ "$name" = all ] || [ "$name" = mistakes ] || [ "$name" = variants ] || [ "$name" = cores ]; then
    case $name in
    all) set=("${names[@]}") ;;
    mistakes) set=("${mistake_names[@]}") ;;
    variants) set=("${variant_names[@]}") ;;
    cores) set=("${core_names[@]}") ;;
    esac
    # Each in namespaces of its own, so none inherits another's settings.
    refused=() failed=()
    for n in "${set[@]}"; do
        echo "=== $n: $(about "$n")"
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
