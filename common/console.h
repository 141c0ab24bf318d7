// The programs' standard descriptors and output, shared by all three.
#pragma once

#include <stddef.h>

#include "escape.h"

// Which of standard input and output were closed when the program started.
// Every standard descriptor closed then, error included, now holds
// /dev/null, so no socket, epoll instance or pipe of the program's own can
// take its number.
struct std_fds {
    bool in_closed, out_closed;
};

// Call first thing in main, before any descriptor is made.
struct std_fds fill_std_fds();

// A write past a reader that has gone or past a file-size limit fails
// (EPIPE, EFBIG) instead of killing the program: SIGPIPE and SIGXFSZ are
// ignored.
void ignore_output_signals();

// Puts standard output behind a writer that records the first write that
// fails (a reader gone, a full disk, a file-size limit, an I/O error) and
// drops all output after it, so a program never dies of its output. With
// say_failure, that first failure is also said once on standard error as
// "stdout: MESSAGE". A full output is waited for, also when another process
// made it non-blocking. Full buffering of size bytes in buf, or line
// buffering on a terminal. Ignores the output signals.
void guard_stdout(char *buf, size_t size, bool say_failure);
// 0 while every write to standard output has gone through; else the errno
// of the first one that failed.
int stdout_error();

// The one writer of the programs' own output, standard output's stream and
// every message on standard error alike: writes all of n bytes to fd,
// waiting in poll while it is full, also when another process made it
// non-blocking; a short count is only the output's flow. Under a bound that
// has started (below), an output that has taken nothing for the bound does
// not keep the program waiting. 0, or the errno of the write that failed.
int write_all(int fd, const char *buf, size_t n);

// A bound on an output that takes nothing, for a program that must end even
// so (a server after an ending signal); without one, a write waits as long
// as the output does. bound_output, once at start, names stuck, which ends
// the program, and installs a SIGALRM handler that does nothing, without
// SA_RESTART, so that the bound's timer cuts a blocking write short.
// start_output_bound, safe in a signal handler, starts the bound: from then
// on, an output whose reader has taken nothing for output_bound_ms by the
// monotonic clock, and that takes nothing when looked at then, calls stuck.
// Each write that moves bytes, a reader found to have taken queued bytes
// (a pipe's or a socket's, which the writer can see), and an output found
// taking bytes again (after a stop, say) renew the bound; a SIGALRM from
// elsewhere only cuts a write short. However slowly a reader takes bytes,
// stuck is called once output_ceiling_ms have passed since the bound
// started: a trickle cannot hold the program for hours, and a service
// manager's stop (systemd's default is 90 s) is not outrun.
static const int output_bound_ms = 1000;
static const int output_ceiling_ms = 20000;
void bound_output(void (*stuck)());
void start_output_bound();

// A message of the program's own on standard error, through write_all.
void say(const char *text);
// perror's line, through write_all, after what stdout holds has been
// written, so lines keep their order on a shared terminal or file.
void perror_in_order(const char *s);

// Writes n bytes that came from a peer to standard output: as they came,
// or, when standard output is a terminal, made safe for it (escape.h) with
// the caller's state, which the caller ends with end_peer_bytes before any
// bytes of its own and before another peer's.
void put_peer_bytes(struct escape_state *s, const char *bytes, size_t n);
void end_peer_bytes(struct escape_state *s);
// A peer's text, up to its first NUL, as one piece: begun and ended here.
void put_peer_text(const char *text);
