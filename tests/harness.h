// Test harness: the support library (support/: a private network, the real
// binaries as children, loopback sockets, /proc readers, load, files) and
// what only the tests need beside it, each wait with a deadline so that no
// test hangs.
#pragma once

#include <stdint.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "deadline.h"
#include "files.h"
#include "load.h"
#include "netns.h"
#include "proc.h"
#include "reader.h"
#include "sockets.h"
#include "spawn.h"

namespace harness
{

using namespace support;

// --- Faults the kernel seldom gives, through the preloaded syscall shim ---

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
// FAIL_EVENTFD: eventfd fails with EMFILE.
std::vector<std::string> failing_eventfd();
// Environment in which libevent's constructor call returns NULL.
std::vector<std::string> failing_libevent(const std::string &call);
// Environment in which a child's first accept fails: "EPROTO" after taking
// and closing the connection, as the kernel does; "ENOBUFS" leaving it.
std::vector<std::string> failing_accept(const std::string &how);

// --- Descriptors ---

// Raises this process's soft descriptor limit to its hard one, for a test
// that holds many connections; the hard limit.
rlim_t raise_own_descriptor_limit();

// --- Terminals ---

// A pseudo-terminal in raw mode (no LF to CR LF, no echo): the child's end
// for spawn_options::stdout_fd, and ours to read what reaches it.
struct terminal {
    int ours = -1, childs = -1;
};
terminal open_raw_terminal();
// Gives the child's stdout on the terminal to child::out, for await_out.
void read_terminal(child &c, terminal &t);

// --- One report ---

// Runs send while the server is stopped, then waits until loopback has
// delivered all of it to the server's port, so that the server finds it all
// at its first look: one report. False when it could not be done so.
bool in_one_report(child &server, uint16_t port, const std::function<void()> &send);

// --- Alarms ---

// Counts SIGALRMs: installs a handler without SA_RESTART, so that each one
// interrupts the blocking call it meets, and starts a timer every 10 ms.
// Only the calling thread is to take them: other threads block SIGALRM.
void start_alarms();
void stop_alarms();
int alarms_taken();
// From another thread: until the thread tid, blocked in the system call nr,
// has been interrupted by at least n alarms there.
bool await_alarms_while_blocked(pid_t tid, long nr, int n);

// --- Pipes and readers ---

// Until its reader has taken all the pipe held.
bool await_pipe_empty(int fd, millis deadline = patience);

// Reads and drops all that reaches fd (a child's terminal, say), from a
// thread of its own, until stopped: a reader that always keeps up
// (support's, with no handler for its lines).
using reader = support::output_reader;
using support::start_reading;
using support::stop_reading;

} // namespace harness
