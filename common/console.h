// The programs' standard descriptors and output, shared by all three.
#pragma once

#include <stddef.h>

// Which of standard input, output and error were closed when the program
// started; they now hold /dev/null, so no socket, epoll instance or pipe
// of the program's own can take their numbers.
struct std_fds {
    bool in_closed, out_closed, err_closed;
};

// Call first thing in main, before any descriptor is made.
struct std_fds fill_std_fds();

// Puts standard output behind a writer that records the first write that
// fails (a reader gone, a full disk, an I/O error) and drops all output
// after it, so a program never dies of its output or blocks on a broken
// one. With say_failure, that first failure is also said once on standard
// error as "stdout: MESSAGE". Full buffering of size bytes in buf, or line
// buffering on a terminal. SIGPIPE is ignored from here on.
void guard_stdout(char *buf, size_t size, bool say_failure);
// 0 while every write to standard output has gone through; else the errno
// of the first one that failed.
int stdout_error();

// perror, after what stdout holds has been written, so lines keep their
// order on a shared terminal or file.
void perror_in_order(const char *s);

// Writes n bytes that came from a peer to standard output. When standard
// output is a terminal, each byte that could drive it (the C0 controls but
// NUL, tab, line feed and carriage return; DEL; a C1 control in its UTF-8
// form, 0xC2 and 0x80-0x9F) is written as \xHH instead. Anywhere else the
// bytes go as they came.
void put_peer_bytes(const char *bytes, size_t n);
// The same for a peer's text, up to its first NUL.
void put_peer_text(const char *text);
