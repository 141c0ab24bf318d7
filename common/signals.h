// A server's ending signals: SIGTERM, SIGINT and SIGHUP, each unless it was
// ignored at start (nohup, a background job). The first one is recorded,
// wakes the wait through a descriptor in the epoll set and arms alarm(1);
// the pass under way finishes, its log is written while the output takes
// bytes, and the server ends by that signal. A second one ends it at once,
// from its handler. The signal mask is set once, at start: no call per pass.
#pragma once

// Installs the handlers, none with SA_RESTART, so that a signal cuts a
// blocking call short, and unblocks the ending signals and SIGALRM where
// the process was started with them blocked. wake_fd, an eventfd, is
// written at the first signal.
void catch_ending_signals(int wake_fd);
// The first ending signal that came, or 0.
int ending_signal();
// How many times SIGALRM has rung since start.
unsigned alarms_rung();
// Ends the process by the signal that came, with the status its default
// action gives; nothing more is written.
[[noreturn]] void end_by_ending_signal();
// After a pass, with its log written: ends by the signal, if one came.
void end_if_signalled();
