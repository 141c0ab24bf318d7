// Test harness: a private network per test process, the real binaries as
// children, and loopback sockets with deadlines so that no test hangs.
#pragma once

#include <netinet/tcp.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace harness
{

using namespace std::chrono_literals;
using millis = std::chrono::milliseconds;

// Generous: a deadline is there only to turn a hang into a failure.
constexpr millis patience = 15s;

// A network namespace of this process's own with loopback up (with a user
// namespace, or without one when privileged); where the system refuses
// both, or EPOLL_TRIO_HOST_NETWORK is set, a lock that serialises tests on
// the host's loopback.
void isolate_network();
// False on the host's network: a test that would send beyond 127.0.0.0/8 or
// ask a resolver must skip.
bool network_isolated();
// Another socket holds the port on every local address.
bool port_taken(uint16_t port);

struct spawn_options {
    std::string stdout_file; // empty: a pipe, read through child::out
    int stdout_fd = -1;      // this descriptor instead (a terminal, say)
    std::string stderr_file; // empty: a pipe, read through child::err
    int stderr_fd = -1;      // this descriptor instead (a pipe nobody reads, say)
    bool stdin_pipe = false; // false: stdin_file
    std::string stdin_file = "/dev/null";
    rlim_t nofile = 0;            // 0: inherit the descriptor limit
    std::vector<std::string> env; // NAME=VALUE, added to the child's
    std::vector<int> closed;      // standard descriptors the child starts without
    rlim_t fsize = 0;             // 0: inherit the file-size limit
    // The stdout pipe's open file description is non-blocking (shared, as
    // a parent that set O_NONBLOCK leaves it), or its reader has gone.
    bool stdout_nonblocking = false;
    bool stdout_broken = false;
    std::vector<int> ignored; // signals the child starts with ignored
    std::vector<int> blocked; // signals the child starts with blocked
};

// ASAN_OPTIONS=, as this process has it, with more options after it; no
// effect on a child built without the sanitizer.
std::string asan_options_with(const std::string &more);
// Environment that makes the Nth EPOLL_CTL_ADD of a child fail with ENOSPC.
std::vector<std::string> failing_epoll_add(int nth);
// Environment in which a child's error and hang-up reports lack EPOLLIN.
std::vector<std::string> epollin_stripped_on_hangup();
// Environment in which a child counts, as bytes appended to the file, the
// reports of a corked client (watched readable and writable) whose first
// read found its socket empty: turns cut on the last byte there was.
std::vector<std::string> counting_empty_corked_reads(const std::string &path);
// Environment in which every turn of a child's is over at its first look
// at the clock.
std::vector<std::string> every_turn_over_at_once();
// Environment in which a child's first accept fails: "EPROTO" after taking
// and closing the connection, as the kernel does; "ENOBUFS" leaving it.
std::vector<std::string> failing_accept(const std::string &how);

struct child {
    pid_t pid = -1;
    int in = -1;  // its stdin, when asked for
    int out = -1; // its stdout, when not sent to a file
    int err = -1; // its stderr
    std::string out_seen, err_seen;
};

child spawn(const std::vector<std::string> &argv, const spawn_options &opt = {});
// A pseudo-terminal in raw mode (no LF to CR LF, no echo): the child's end
// for spawn_options::stdout_fd, and ours to read what reaches it.
struct terminal {
    int ours = -1, childs = -1;
};
terminal open_raw_terminal();
// Gives the child's stdout on the terminal to child::out, for await_out.
void read_terminal(child &c, terminal &t);

// Exit status, 128 + signal when killed by one, or -1 past the deadline.
int wait_exit(child &c, millis deadline = patience);
bool running(const child &c);
void kill_child(child &c);
// Until the process has taken a SIGSTOP and stands stopped.
bool await_stopped(pid_t pid, millis deadline = patience);
// Runs send while the server is stopped, then waits until loopback has
// delivered all of it to the server's port, so that the server finds it all
// at its first look: one report. False when it could not be done so.
bool in_one_report(child &server, uint16_t port, const std::function<void()> &send);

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
// Counts SIGALRMs: installs a handler without SA_RESTART, so that each one
// interrupts the blocking call it meets, and starts a timer every 10 ms.
// Only the calling thread is to take them: other threads block SIGALRM.
void start_alarms();
void stop_alarms();
int alarms_taken();
// From another thread: until the thread tid, blocked in the system call nr,
// has been interrupted by at least n alarms there.
bool await_alarms_while_blocked(pid_t tid, long nr, int n);

// Until its reader has taken all the pipe held.
bool await_pipe_empty(int fd, millis deadline = patience);

// Reads the child's stdout into out_seen until it ends with, or contains,
// what is wanted.
bool await_out(child &c, const std::function<bool(const std::string &)> &done,
               millis deadline = patience);
bool await_out_contains(child &c, const std::string &text, millis deadline = patience);
void drain_err(child &c);
bool await_err_contains(child &c, const std::string &text, millis deadline = patience);

// Connects to 127.0.0.1:port, trying again until the server listens.
int connect_when_ready(uint16_t port, uint16_t local_port = 0, millis deadline = patience);
// The same from a local port with its top bit set, above the kernel's
// ephemeral range (so no other connection holds it, where tests share the
// host's loopback); the next such port when one still waits out TIME_WAIT.
int connect_from_high_port(uint16_t port);
// rcvbuf, when set, is the socket's receive buffer, set before connecting.
// A non-blocking connect returns at once, the handshake under way. With
// bound_port, the socket is bound before it connects (to local_port, or to
// a free port) and its port stored there: a socket the peer reset names
// port 0 afterwards, unless it asked for its port by number.
int connect_tcp(uint16_t port, uint16_t local_port = 0, int rcvbuf = 0, bool nonblocking = false,
                uint16_t *bound_port = nullptr);
uint16_t local_port(int fd);
// A listener on 127.0.0.1:port, and one connection from it (-1 past the deadline).
int listen_tcp(uint16_t port, int backlog = 128);
int accept_within(int lfd, millis deadline = patience);
bool send_all(int fd, const std::string &data);
// Reads until n bytes came, the stream ended, or the deadline passed.
std::string recv_n(int fd, size_t n, millis deadline = patience);
// Reads until the peer closes; false past the deadline.
bool recv_to_eof(int fd, std::string *got, millis deadline = patience);
void reset_close(int fd);
// The bytes the connection has received in all, read or not, and one for
// the peer's FIN: a reset that drops the unread ones leaves the count.
uint64_t bytes_received(int fd);

// Clients that send as fast as the server takes it, from a thread of
// their own, reading and dropping what comes back; bounded in time.
struct flooders {
    std::atomic<bool> stop{false};
    std::atomic<size_t> sent{0}, received{0};
    std::thread thread;
};
void start_flooders(flooders &f, uint16_t port, int clients, const std::string &block);
// Until the flooders have sent, or been sent back, at least bytes.
bool await_flood(flooders &f, size_t bytes, bool echoed, millis deadline = patience);
void stop_flooders(flooders &f);

// Reads and drops all that reaches fd (a child's terminal, say), from a
// thread of its own, until stopped: a reader that always keeps up.
struct reader {
    std::atomic<bool> stop{false};
    std::thread thread;
};
void start_reading(reader &r, int fd);
void stop_reading(reader &r);

// Connections opened all at once, each sending its payload as soon as it
// is connected, then half-closing and reading until the server closes; no
// more than a minute. What each got back, and how long after its connect
// began its reply was whole (when expected, the reply wanted, is given).
struct storm_result {
    int resets = 0;    // reset, or ended before it could send
    int left_open = 0; // still open after the minute
    std::vector<std::string> got;
    std::vector<double> whole_after_us; // -1: never whole
};
storm_result storm(uint16_t port, int connections, const std::function<std::string(int)> &payload,
                   const std::function<std::string(int)> &expected = {});

// A process's resident memory in KiB, its open descriptors, and the CPU
// time it has used (user and system) in seconds.
long resident_kib(pid_t pid);
double cpu_seconds(pid_t pid);
int open_descriptors(pid_t pid);

std::string file_contents(const std::string &path);
// Polls the file until its contents satisfy done.
bool await_file(const std::string &path, const std::function<bool(const std::string &)> &done,
                millis deadline = patience);
size_t count(const std::string &text, const std::string &what);
// Polls the file until it has grown and then not grown for quiet: its
// writer has stopped (a server waiting for a client to read, say).
bool await_file_stalls(const std::string &path, millis quiet = 300ms, millis deadline = 60s);
// Until the process holds n descriptors.
bool await_descriptors(pid_t pid, int n, millis deadline = patience);
// n pseudo-random lower-case letters, the same for the same seed.
std::string letters(size_t n, unsigned seed = 0);
std::string temp_path(const std::string &name);

// Removes every occurrence of each of the lines from text.
std::string strip(const std::string &text, const std::vector<std::string> &lines);

} // namespace harness
