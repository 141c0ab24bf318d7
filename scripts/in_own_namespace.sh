#!/usr/bin/env bash
# Runs a command so that nothing it starts outlives this script, however
# the script ends: its work done, INT, TERM or HUP (each ends it through a
# trap, with 130, 143 or 129), or KILL. The command runs in a PID namespace
# whose first process the kernel ends when unshare ends (--kill-child), and
# unshare ends with this script (setpriv --pdeathsig); the kernel then ends
# everything else there. A script that execs this keeps its PID, so a kill
# at that PID reaches it.
#   scripts/in_own_namespace.sh [--net] [--tmp] [--keep-user] -- COMMAND [ARGUMENT...]
# The namespace has a /proc of its own, so that the PIDs its processes see
# are the ones /proc lists. --net: a network of its own, loopback alone, up.
# --tmp: a temporary folder of its own as TMPDIR, removed once this script
# and the command are gone, even after KILL. --keep-user: only where no
# user namespace is needed (as root), so that the command runs as the same
# user; the test suite, whose tests tell root from others, asks for this.
# Signals the caller ignored are let in again. Where the machine gives no
# namespace, the command runs plainly, and only this script's trap ends it.
# For the tests: NAMESPACE_STEPS, a folder with the FIFOs steps and go, as
# scripts/experiment.sh has them: at its one step the script writes the
# step's name to steps and waits for a line from go.
set -eu
step() {
    [ -n "${NAMESPACE_STEPS:-}" ] || return 0
    timeout 60 sh -c 'echo "$1" >"$2/steps" && read -r _ <"$2/go"' sh "$1" "$NAMESPACE_STEPS" ||
        { echo "in_own_namespace: no go-ahead at step $1" >&2; exit 1; }
}
net=() tmp=0 keep_user=0
while [ $# -gt 0 ]; do
    case $1 in
    --net) net=(--net) ;;
    --tmp) tmp=1 ;;
    --keep-user) keep_user=1 ;;
    --) shift; break ;;
    *) echo "usage: scripts/in_own_namespace.sh [--net] [--tmp] [--keep-user] -- COMMAND..." >&2; exit 2 ;;
    esac
    shift
done
if [ $tmp = 1 ]; then
    TMPDIR=$(mktemp -d)
    export TMPDIR
    # A reader that outlives them all: its read ends when the last holder
    # of the pipe's other end (this script, and all it starts) is gone. It
    # is a session of its own, so that a signal to this script's process
    # group (Ctrl-C, a closed terminal) does not end it with the rest.
    exec {held}> >(exec setsid sh -c 'read -r _ || true; rm -rf "$1"' sh "$TMPDIR")
    : "$held"
fi
# A /proc of the namespace's own. /proc is made private first, so that the
# mount reaches no other mount namespace; unshare's --mount-proc would do it
# to / instead, which a chroot's root, not being a mount point, refuses.
own_proc='mount --make-rprivate /proc && mount -t proc proc /proc'
namespaces=(--mount --propagation unchanged --pid --fork --kill-child)
# Root as itself, so that it keeps what only root may do (raise a hard
# limit, say); anyone else where user namespaces are allowed.
if [ "$(id -u)" -eq 0 ] && unshare "${namespaces[@]}" sh -c "$own_proc" 2>/dev/null; then
    as=(unshare)
elif [ $keep_user = 0 ] && unshare -r "${namespaces[@]}" sh -c "$own_proc" 2>/dev/null; then
    as=(unshare -r)
else
    exec "$@"
fi
inside=$own_proc'
[ -z "$1" ] || ip link set lo up
shift
exec "$@"'
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
# The parent-death signal comes only if this script dies after setpriv has
# set it. Should the script die before, the child finds itself adopted by
# another process, and ends before it starts anything.
script=$$
adopted='[ "$PPID" = "$1" ] || exit 1
shift
exec "$@"'
# Standard input is named, or a command run in the background would read
# /dev/null instead.
{
    step "before the parent-death signal"
    exec setpriv --pdeathsig KILL sh -c "$adopted" sh "$script" "${as[@]}" "${net[@]}" "${namespaces[@]}" \
        env --default-signal=TERM,INT,HUP sh -c "$inside" sh "${net[*]}" "$@"
} <&0 &
status=0
wait $! || status=$?
exit $status
