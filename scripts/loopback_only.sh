#!/usr/bin/env bash
# Shows that the test suite sends nothing beyond loopback even on the host's
# network: runs it forced onto host loopback (EPOLL_TRIO_HOST_NETWORK=1)
# inside a network namespace whose only way out is one end of a veth pair
# (the default route, and the resolver's address, lie through it), then
# counts the packets sent through that end. The far end lives in a second
# namespace made here, so nothing reaches a real network either way. The
# namespaces are held by processes, not named: no mount is left behind.
# Usage: scripts/loopback_only.sh [BUILD_DIR]   (root; status 77: cannot run here)
# Its last line says how many packets left and which tests failed.
# LOOPBACK_ONLY_TESTS=REGEX runs only the tests it matches.
set -u
cd "$(dirname "$0")/.."
# Everything it starts ends with it, however it is ended, the suite as root
# still (scripts/in_own_namespace.sh).
[ -n "${LOOPBACK_OWNED:-}" ] ||
    LOOPBACK_OWNED=1 exec bash scripts/in_own_namespace.sh --keep-user -- bash "$PWD/scripts/$(basename "$0")" "$@"
build=$(cd "${1:-build}" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "skipped: making network namespaces needs root"; exit 77; }
if ! unshare -n true 2>/dev/null; then
    echo "skipped: cannot make network namespaces here"
    exit 77
fi
unshare -n sleep 3600 &
far=$!
trap 'kill $far 2>/dev/null' EXIT
sleep 0.1
resolv=$build/loopback_only.resolv.conf
echo "nameserver 10.253.0.1" >"$resolv"
export far build resolv
export LOOPBACK_ONLY_TESTS=${LOOPBACK_ONLY_TESTS:-}
unshare -n bash -c '
set -e
# No IPv6, so the kernel itself sends no solicitations on the link.
sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 2>/dev/null || true
nsenter -t "$far" -n sysctl -qw net.ipv6.conf.all.disable_ipv6=1 \
    net.ipv6.conf.default.disable_ipv6=1 2>/dev/null || true
ip link set lo up
ip link add out0 type veth peer name out1 netns "$far"
ip addr add 10.253.0.2/30 dev out0
ip link set out0 up
nsenter -t "$far" -n ip addr add 10.253.0.1/30 dev out1
nsenter -t "$far" -n ip link set out1 up
ip route add default via 10.253.0.1
set +e
sent() { awk "/out0:/ { sub(/.*:/, \"\"); print \$10 }" /proc/net/dev; }
before=$(sent)
# The resolver, too, lies through the veth: the file over /etc/resolv.conf
# in a private mount namespace of the suite, gone with it. Where none can be
# had (a chroot), the servers of the file route through the veth all the
# same, unless one is on loopback.
echo "the suite runs on the host loopback, in a namespace whose one way out (a veth pair to a namespace of its own) counts every packet sent"
private=()
if unshare -m --propagation private true 2>/dev/null; then
    private=(unshare -m --propagation private sh -c "mount --bind \"$resolv\" /etc/resolv.conf && exec \"\$@\"" sh)
    echo "the resolver: for the suite alone, /etc/resolv.conf names a server through the counted way out"
else
    on_lo=$(grep -c "^nameserver 127\." /etc/resolv.conf)
    echo "the resolver: /etc/resolv.conf stays as it is (no private mount here); a lookup to its servers goes through the counted way out, unless it is one of the $on_lo on loopback"
fi
echo "running the suite (its log: $build/loopback_only.log)"
# One test at a time: on host loopback every test holds one lock for its
# whole run, and the deadline of a test runs from when ctest starts it, so
# in parallel the time spent waiting for the lock would count against it.
"${private[@]}" env EPOLL_TRIO_HOST_NETWORK=1 ctest --test-dir "$build" -j1 \
    --output-on-failure ${LOOPBACK_ONLY_TESTS:+-R "$LOOPBACK_ONLY_TESTS"} >"$build/loopback_only.log" 2>&1
status=$?
after=$(sent)
# The lock of this namespace, gone with it.
rm -f "/tmp/epoll_trio-tests.$(stat -L -c %i /proc/self/ns/net).lock"
packets=$((after - before))
grep -E "tests passed|tests failed" "$build/loopback_only.log"
failed=$(sed -n "s/^[[:space:]]*[0-9]* - \(.*\) (\(Failed\|Timeout\|SEGFAULT\|Subprocess aborted\|Exception\|Child aborted\)).*/\1/p" \
    "$build/loopback_only.log" | sed "s/  *# GetParam.*//" | paste -sd, - | sed "s/,/, /g")
[ "$status" -eq 0 ] || [ -n "$failed" ] || failed="ctest status $status, see $build/loopback_only.log"
# The last line is the verdict that scripts/test.sh shows.
echo "verdict: $packets packets sent beyond loopback${failed:+; tests failed: $failed}"
[ "$status" -eq 0 ] && [ "$packets" -eq 0 ]
'
