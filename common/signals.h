// A server's ending signals: SIGTERM, SIGINT and SIGHUP, each unless it was
// ignored at start (nohup, a background job). The first one is recorded,
// here alone, wakes the wait through a descriptor in the epoll set and
// starts the output's bound (bound.h). The pass under way (the serving of
// one wait's records) finishes, its log is written while the output takes
// bytes, and the server ends by that signal: after the pass, or when the
// bound finds the output stuck and asks this module for the end.
// A second one ends it at once, from its handler. The signal mask is set
// once, at start: no call per pass. (A data word, below, is the 64 bits the
// server stores with a descriptor's registration, handed back in each
// report: each record a wait returns.)
// Conventions: catch_ending_signals returns -1 with errno; the others
// never fail.
#pragma once

#include <stdint.h>

// Makes the wake-up descriptor, an eventfd the first signal writes, which
// the server registers for EPOLLIN with wake_word as its data word. Then
// sets the output's bound and installs the handlers, none with SA_RESTART,
// so that a signal cuts a blocking call short, and unblocks the ending
// signals where the process was started with them blocked. The
// descriptor, or -1 with errno when it cannot be made, and nothing is
// installed.
int catch_ending_signals();
// The wake-up descriptor's data word: the descriptor, which no client's
// word equals.
uint64_t wake_word(int wake_fd);
// After a pass, with its log written: ends by the signal, if one came,
// with the status its default action gives; nothing more is written.
void end_if_signalled();
