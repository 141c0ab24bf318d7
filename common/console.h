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
// non-blocking; a short count is only the output's flow. Once an ending
// signal has started the output's bound (bound.h), an output that takes
// nothing does not keep the program waiting. 0, or the errno of the write
// that failed.
int write_all(int fd, const char *buf, size_t n);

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
