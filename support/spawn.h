// The programs under test as children: started with the descriptors,
// limits, signals and environment asked for, their output read, their end
// awaited, each within a deadline.
#pragma once

#include <stdint.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "deadline.h"

namespace support
{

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
    bool own_group = false;   // a process group of its own, as a shell's job
};

// ASAN_OPTIONS=, as this process has it, with more options after it; no
// effect on a child built without the sanitizer.
std::string asan_options_with(const std::string &more);

struct child {
    pid_t pid = -1;
    int in = -1;  // its stdin, when asked for
    int out = -1; // its stdout, when not sent to a file
    int err = -1; // its stderr
    std::string out_seen, err_seen;
};

child spawn(const std::vector<std::string> &argv, const spawn_options &opt = {});

// Exit status (0-255), killed_by(signal) when a signal ended it, or -1
// past the deadline. A death by a signal is told apart from an exit that
// imitates it (status 143 for SIGTERM, say): a shell reports both as 143.
int wait_exit(child &c, millis deadline = patience);
constexpr int killed_by(int sig)
{
    return 256 + sig;
}
bool running(const child &c);
// Has it ended? Asked without reaping it, so that wait_exit still gets its
// status.
bool has_ended(const child &c);
void kill_child(child &c);
// Until the process has taken a SIGSTOP and stands stopped.
bool await_stopped(pid_t pid, millis deadline = patience);

// Reads the child's stdout into out_seen until it ends with, or contains,
// what is wanted.
bool await_out(child &c, const std::function<bool(const std::string &)> &done,
               millis deadline = patience);
bool await_out_contains(child &c, const std::string &text, millis deadline = patience);
void drain_err(child &c);
bool await_err_contains(child &c, const std::string &text, millis deadline = patience);

} // namespace support
