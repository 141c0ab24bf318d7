// The output's bound after an ending signal. Without it, a write waits as
// long as the output does. With it, a server that must end does end: its
// log is written while the output takes bytes, and once the output takes
// nothing for a whole bound, the bound asks for the end it was given.
// The calls come in from two sides and never go back: the signal module
// starts the bound, and the writer (console.h) asks it about each wait.
// Conventions: none of these fails; the ones that ask for the end say so.
#pragma once

#include <sys/types.h>

// An output whose reader takes nothing for output_bound_ms, by the
// monotonic clock, is stuck. However slowly a reader takes bytes, the
// process ends output_ceiling_ms after the bound started: a trickle cannot
// hold it for hours, and a service manager's stop (systemd's default is
// 90 s) is not outrun.
static const int output_bound_ms = 1000;
static const int output_ceiling_ms = 20000;

// Installs a SIGALRM handler that does nothing, without SA_RESTART, so that
// the bound's timer cuts a blocking write short instead of ending the
// process, and keeps end, the ending the bound asks for once the output is
// stuck or the ceiling has passed; end never returns. Once, at start,
// before any signal can start the bound.
void catch_bound_alarm(void (*end)());
// Starts the bound; safe in a signal handler. Nothing happens unless
// catch_bound_alarm was called.
void start_output_bound();

// One write_all call's view of the bound: when the bound now under way
// runs out, and the bytes the reader had not taken when it began.
struct bound_watch {
    long long ends_ms;    // 0: none under way
    long long was_queued; // -1: not seen (unread.h)
};
// Before each write: once the bound has started, and when none is under
// way for this writer, one begins. Its timer is armed, and past the
// ceiling the bound asks for the end.
void bound_begin(struct bound_watch *w, int fd);
// A write moved bytes: the next write begins a new bound.
void bound_renew(struct bound_watch *w);
// A write took nothing (err is EINTR or EAGAIN). Before the bound has
// started, a full output is waited for as long as it takes. Under a bound,
// room is waited for until the bound runs out. Once it has, an output whose
// reader took nothing, and that takes nothing when looked at, asks for the
// end; one that took bytes gets a new bound. A SIGALRM
// from elsewhere, or time spent stopped (SIGSTOP), is not the output's
// fault.
void bound_wait(struct bound_watch *w, int fd, int err);
// After the last write of a write_all call: the timer is disarmed.
void bound_end();
