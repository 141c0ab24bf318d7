#!/usr/bin/env bash
# Runs a command so that nothing it starts outlives this script, however
# the script ends: its work done, INT, TERM or HUP (each ends it through a
# trap, with 130, 143 or 129), or KILL. The command runs in a PID namespace
# whose first process the kernel ends when unshare ends (--kill-child), and
# unshare ends with this script (setpriv --pdeathsig); the kernel then ends
# everything else there. A script that execs this keeps its PID, so a kill
# at that PID reaches it.
#   scripts/in_own_namespace.sh [--net] [--tmp] -- COMMAND [ARGUMENT...]
# --net: a network of its own, loopback alone, up. --tmp: a temporary
# folder of its own as TMPDIR, removed once this script and the command
# are gone, even after KILL. Signals the caller ignored are let in again.
# Where the machine gives this user no namespace, the command runs plainly,
# and only this script's trap ends it.
set -eu
net=() tmp=0
while [ $# -gt 0 ]; do
    case $1 in
    --net) net=(--net) ;;
    --tmp) tmp=1 ;;
    --) shift; break ;;
    *) echo "usage: scripts/in_own_namespace.sh [--net] [--tmp] -- COMMAND..." >&2; exit 2 ;;
    esac
    shift
done
if [ $tmp = 1 ]; then
    TMPDIR=$(mktemp -d)
    export TMPDIR
    # A reader that outlives them all: its read ends when the last holder
    # of the pipe's other end (this script, and all it starts) is gone.
    exec {held}> >(read -r _ || true; rm -rf "$TMPDIR")
    : "$held"
fi
# Root as itself, so that it keeps what only root may do (raise a hard
# limit, say); anyone else where user namespaces are allowed.
if [ "$(id -u)" -eq 0 ] && unshare --pid --fork true 2>/dev/null; then
    as=(unshare)
elif unshare -r true 2>/dev/null; then
    as=(unshare -r)
else
    exec "$@"
fi
inside='[ -z "$1" ] || ip link set lo up
shift
exec "$@"'
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
setpriv --pdeathsig KILL "${as[@]}" "${net[@]}" --pid --fork --kill-child \
    env --default-signal=TERM,INT,HUP sh -c "$inside" sh "${net[*]}" "$@" &
status=0
wait $! || status=$?
exit $status
