// What /proc says of a process and of this network namespace's sockets:
// resident memory, CPU time, descriptors, the call a task is blocked in,
// and the TCP sockets' states and queues, read or awaited.
#pragma once

#include <netinet/tcp.h>
#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <vector>

#include "deadline.h"

namespace support
{

// This network namespace's TCP sockets as /proc/net/tcp lists them, a
// listener's rx_queue being its count of connections not yet accepted.
struct tcp_socket {
    uint16_t local_port, remote_port;
    int state; // TCP_ESTABLISHED, TCP_LISTEN, ... of <netinet/tcp.h>
    long tx_queue, rx_queue;
    int timer; // the timer running: 1 retransmit, 4 zero-window probe, ...
};
static const int zero_window_probe = 4;
std::vector<tcp_socket> tcp_sockets();
// Until the sockets satisfy done.
bool await_tcp(const std::function<bool(const std::vector<tcp_socket> &)> &done,
               millis deadline = patience);
// Until something listens on port.
bool await_listening(uint16_t port, millis deadline = patience);
// Until loopback has carried all that is under way to or from port: no
// handshake half done, no byte or FIN unacknowledged but those that wait
// for the receiver to make room.
bool await_delivered(uint16_t port, millis deadline = patience);
// Until every connection to port has been taken off the listen queue.
bool await_accepted(uint16_t port, millis deadline = patience);

// Until the process, or thread, is blocked in the system call numbered nr
// (SYS_read, say).
bool await_blocked_in(pid_t tid, long nr, millis deadline = patience);
// Until the child is blocked on its standard output (or fd): in a write to
// it, or waiting in poll for room (as the programs do when it is
// non-blocking).
bool await_output_full(pid_t pid, millis deadline = patience, int fd = 1);

// A process's resident memory in KiB, its open descriptors, and the CPU
// time it has used (user and system) in seconds.
long resident_kib(pid_t pid);
double cpu_seconds(pid_t pid);
int open_descriptors(pid_t pid);
// How often its main thread gave up its processor: to wait (a call that
// slept), and to another task (preempted).
struct switches {
    long slept, preempted;
};
struct switches context_switches(pid_t pid);
// The read calls it has made (/proc/PID/io's syscr).
long read_calls(pid_t pid);
// The CPU time its main thread has used, in nanoseconds, from the
// scheduler's own count (/proc/PID/schedstat), finer than cpu_seconds.
long long cpu_ns(pid_t pid);
// Until the process holds n descriptors.
bool await_descriptors(pid_t pid, int n, millis deadline = patience);

} // namespace support
