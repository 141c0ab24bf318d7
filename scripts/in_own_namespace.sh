#!/usr/bin/env bash
# Runs a command so that nothing it starts outlives this script, however
# the script ends: its work done, INT, TERM or HUP (each ends it through a
# trap, with 130, 143 or 129), or KILL. The command runs in a PID namespace
# whose first process the kernel ends when unshare ends (--kill-child), and
# unshare ends with this script (setpriv --pdeathsig); the kernel then ends
# everything else there. A script that execs this keeps its PID, so a kill
# at that PID reaches it.
#   scripts/in_own_namespace.sh [--net] [--tmp] -- COMMAND [ARGUMENT...]
# --net: a network of its own, loopback alone, up. --tmp: a /tmp of its
# own, in memory, gone with the namespace, so that what the command writes
# there goes too, even after KILL. Signals the caller ignored are let in
# again. Where the machine gives this user no namespace, the command runs
# plainly, and only this script's trap ends it.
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
# Root as itself, so that it keeps what only root may do (raise a hard
# limit, say); anyone else where user namespaces are allowed.
if [ "$(id -u)" -eq 0 ] && unshare --pid --fork true 2>/dev/null; then
    as=(unshare)
elif unshare -r true 2>/dev/null; then
    as=(unshare -r)
else
    exec "$@"
fi
# A /tmp of its own needs a mount namespace whose mounts reach no other
# (unshare makes them private), which a chroot's root, not being a mount
# point, refuses: there the command writes to the shared /tmp, and its own
# trap is what cleans up.
mounts=()
if [ $tmp = 1 ] && "${as[@]}" --mount true 2>/dev/null; then
    mounts=(--mount)
else
    tmp=0
fi
inside='[ -z "$1" ] || ip link set lo up
[ "$2" = 0 ] || mount -t tmpfs tmpfs /tmp
shift 2
exec "$@"'
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
setpriv --pdeathsig KILL "${as[@]}" "${net[@]}" "${mounts[@]}" \
    --pid --fork --kill-child env --default-signal=TERM,INT,HUP \
    sh -c "$inside" sh "${net[*]}" "$tmp" "$@" &
status=0
wait $! || status=$?
exit $status
