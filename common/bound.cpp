#include "bound.h"

#include "clock.h"
#include "unread.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

// Set in a signal handler, once the bound has started.
static volatile sig_atomic_t started;
// The ending the bound asks for: null until catch_bound_alarm.
static void (*end_stuck)();
// The ceiling, once the bound has started: the same for every writer.
static long long ceiling_at;

static void on_alarm(int) {}

void catch_bound_alarm(void (*end)())
{
    struct sigaction sa = {};
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarm_only, nullptr);
    end_stuck = end;
}

// The alarm bounds a write that the bound started just before, which the
// writer has not seen yet.
void start_output_bound()
{
    if (end_stuck == nullptr)
        return;
    started = 1;
    alarm((output_bound_ms + 999) / 1000);
}

// The end given never returns; this says so to the compiler.
[[noreturn]] static void ask_for_end()
{
    end_stuck();
    _exit(1);
}

// Cuts a blocking write short when the bound runs out at ends (by the
// monotonic clock), and once a bound later again, in case the first alarm
// rang just before the write began.
static void arm_timer(long long ends)
{
    long long left = ends - now_ms();
    if (left < 1)
        left = 1;
    struct itimerval t = {{output_bound_ms / 1000, (suseconds_t)(output_bound_ms % 1000) * 1000},
                          {(time_t)(left / 1000), (suseconds_t)(left % 1000 * 1000)}};
    setitimer(ITIMER_REAL, &t, nullptr);
}

// Takes bytes when looked at now, or has failed, which the next write says.
static bool takes_bytes(int fd)
{
    struct pollfd p = {fd, POLLOUT, 0};
    return poll(&p, 1, 0) > 0;
}

void bound_begin(struct bound_watch *w, int fd)
{
    if (!started || w->ends_ms != 0)
        return;
    long long now = now_ms();
    if (ceiling_at == 0)
        ceiling_at = now + output_ceiling_ms;
    if (now >= ceiling_at)
        ask_for_end();
    w->ends_ms = now + output_bound_ms < ceiling_at ? now + output_bound_ms : ceiling_at;
    w->was_queued = unread_by_reader(fd);
    arm_timer(w->ends_ms);
}

void bound_renew(struct bound_watch *w)
{
    w->ends_ms = 0;
}

static void wait_for_room(int fd, int ms)
{
    struct pollfd p = {fd, POLLOUT, 0};
    poll(&p, 1, ms);
}

void bound_wait(struct bound_watch *w, int fd, int err)
{
    // A bound that started during this write begins at the next one.
    if (w->ends_ms == 0) {
        if (!started && err == EAGAIN)
            wait_for_room(fd, -1);
        return;
    }
    long long now = now_ms();
    if (now >= w->ends_ms) {
        long long left = unread_by_reader(fd);
        bool took = left >= 0 && w->was_queued >= 0 && left < w->was_queued;
        if ((!took && !takes_bytes(fd)) || now >= ceiling_at)
            ask_for_end();
        w->ends_ms = 0;
    } else if (err == EAGAIN) {
        wait_for_room(fd, (int)(w->ends_ms - now));
    }
}

void bound_end()
{
    if (!started)
        return;
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
}
