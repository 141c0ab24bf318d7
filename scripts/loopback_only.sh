#!/usr/bin/env bash
# Shows that the test suite sends nothing beyond loopback even on the host's
# network: runs it forced onto host loopback (EPOLL_TRIO_HOST_NETWORK=1)
# inside a network namespace whose only way out is one end of a veth pair
# (the default route, and the resolver's address, lie through it), then
# counts the packets sent through that end. Both ends live in namespaces
# made here, so nothing reaches a real network either way.
# Usage: scripts/loopback_only.sh [BUILD_DIR]   (root; status 77: cannot run here)
# LOOPBACK_ONLY_TESTS=REGEX runs only the tests it matches.
set -u
cd "$(dirname "$0")/.."
build=${1:-build}
[ "$(id -u)" -eq 0 ] || { echo "skipped: making network namespaces needs root"; exit 77; }
ns=trio-suite-$$ far=trio-far-$$
cleanup() {
    ip netns del "$ns" 2>/dev/null
    ip netns del "$far" 2>/dev/null
}
trap cleanup EXIT
if ! { ip netns add "$ns" && ip netns add "$far"; } 2>/dev/null; then
    echo "skipped: cannot make network namespaces here"
    exit 77
fi
set -e
# Entered with nsenter: ip netns exec remounts / and /sys, which a chroot
# refuses.
in_ns() { nsenter --net="/run/netns/$1" "${@:2}"; }
# No IPv6, so the kernel itself sends no solicitations on the link.
for n in "$ns" "$far"; do
    in_ns "$n" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 \
        net.ipv6.conf.default.disable_ipv6=1 2>/dev/null || true
done
ip -n "$ns" link add out0 type veth peer name out1 netns "$far"
ip -n "$ns" addr add 10.253.0.2/30 dev out0
ip -n "$far" addr add 10.253.0.1/30 dev out1
ip -n "$ns" link set lo up
ip -n "$ns" link set out0 up
ip -n "$far" link set out1 up
ip -n "$ns" route add default via 10.253.0.1
resolv=$build/loopback_only.resolv.conf
echo "nameserver 10.253.0.1" >"$resolv"

sent() { in_ns "$ns" awk '/out0:/ { sub(/.*:/, ""); print $10 }' /proc/net/dev; }
before=$(sent)
log=$build/loopback_only.log
status=0
# The resolver, too, lies through the veth: this file over /etc/resolv.conf
# in a private mount namespace of the suite's own. Where none can be had (a
# chroot), the file's own servers route through the veth all the same,
# unless one is on loopback.
if unshare -m --propagation private true 2>/dev/null; then
    private_resolver=(unshare -m --propagation private sh -c
        'mount --bind "$0" /etc/resolv.conf && exec "$@"' "$resolv")
else
    private_resolver=()
    echo "resolv.conf kept: $(grep -c '^nameserver 127\.' /etc/resolv.conf) of its servers on loopback"
fi
in_ns "$ns" "${private_resolver[@]}" env EPOLL_TRIO_HOST_NETWORK=1 \
    ctest --test-dir "$build" -j"$(nproc)" --output-on-failure ${LOOPBACK_ONLY_TESTS:+-R "$LOOPBACK_ONLY_TESTS"} >"$log" 2>&1 || status=$?
after=$(sent)
grep -E 'tests passed|tests failed' "$log" || true
echo "packets sent beyond loopback by the suite on host loopback: $((after - before))"
[ "$status" -eq 0 ] || { echo "the suite failed on host loopback; see $log"; exit 1; }
[ "$((after - before))" -eq 0 ]
