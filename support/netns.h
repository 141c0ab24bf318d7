// A private network for a test or benchmark process: a network namespace of
// its own with loopback up, or a lock on the host's loopback.
#pragma once

namespace support
{

// A network namespace of this process's own with loopback up (with a user
// namespace, or without one when privileged); where the system refuses
// both, or EPOLL_TRIO_HOST_NETWORK is set, a lock that serialises tests on
// the host's loopback, which the children of its holder (a benchmark a test
// runs) find held for them (EPOLL_TRIO_HOST_LOCK_HELD).
void isolate_network();
// False on the host's network: a test that would send beyond 127.0.0.0/8 or
// ask a resolver must skip.
bool network_isolated();

} // namespace support
