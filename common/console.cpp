#include "console.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

// The output's bound: what ends the program when it runs out, and whether
// it has started (set in a signal handler).
static void (*bound_stuck)();
static volatile sig_atomic_t bound_started;

static int out_error;
static bool out_say_failure;
// Standard output is a terminal: peer bytes are shown escaped.
static bool out_escaped;

struct std_fds fill_std_fds()
{
    bool closed[3];
    for (int fd = 0; fd < 3; fd++) {
        closed[fd] = fcntl(fd, F_GETFD) < 0 && errno == EBADF;
        // open takes the lowest free number, and the lower ones are open.
        if (closed[fd])
            open("/dev/null", O_RDWR);
    }
    return {closed[0], closed[1]};
}

static long long now_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static void on_alarm(int) {}

void bound_output(void (*stuck)())
{
    bound_stuck = stuck;
    struct sigaction sa = {};
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarm_only, nullptr);
}

// The alarm bounds a write that the bound started just before, which the
// write's loop has not seen yet.
void start_output_bound()
{
    if (bound_stuck == nullptr)
        return;
    bound_started = 1;
    alarm((output_bound_ms + 999) / 1000);
}

// Cuts a blocking write short when the output's bound runs out at ends (by
// the monotonic clock), and once a bound later again, in case the first
// alarm rang just before the write began.
static void arm_bound(long long ends)
{
    long long left = ends - now_ms();
    if (left < 1)
        left = 1;
    struct itimerval t = {{output_bound_ms / 1000, (suseconds_t)(output_bound_ms % 1000) * 1000},
                          {(time_t)(left / 1000), (suseconds_t)(left % 1000 * 1000)}};
    setitimer(ITIMER_REAL, &t, nullptr);
}

static void disarm_bound()
{
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
}

// Takes bytes when looked at now, or has failed, which the next write says.
static bool takes_bytes(int fd)
{
    struct pollfd p = {fd, POLLOUT, 0};
    return poll(&p, 1, 0) > 0;
}

// The bytes written to fd that its reader has not taken yet, where the
// writer can see them: in a pipe (FIONREAD) or a socket's send queue
// (SIOCOUTQ); else -1. A pipe gives its writer room a page at a time, so
// a reader slower than a page a bound is seen only here. A pty shows its
// writer nothing (TIOCOUTQ is 0 however much waits), and a file never
// blocks.
static int queued(int fd)
{
    struct stat st;
    int n = -1;
    if (fstat(fd, &st) != 0)
        return -1;
    if (S_ISFIFO(st.st_mode) && ioctl(fd, FIONREAD, &n) == 0)
        return n;
    if (S_ISSOCK(st.st_mode) && ioctl(fd, SIOCOUTQ, &n) == 0)
        return n;
    return -1;
}

// A stuck output is one whose reader took nothing for the whole bound by
// the clock: no write moved bytes, the bytes queued for the reader did not
// go down, and it takes nothing when looked at. Neither a SIGALRM from elsewhere nor
// time spent stopped (SIGSTOP) is the output's fault: an output that takes
// bytes again gets a new bound. However it trickles, the output is given
// output_ceiling_ms in all once the bound has started.
int write_all(int fd, const char *buf, size_t n)
{
    static long long ceiling_at; // once the bound has started
    long long ends = 0;          // once the bound has started: when it runs out
    int was_queued = -1;         // then
    int err = 0;
    for (size_t done = 0; done < n && err == 0;) {
        if (bound_started != 0 && ends == 0) {
            long long now = now_ms();
            if (ceiling_at == 0)
                ceiling_at = now + output_ceiling_ms;
            if (now >= ceiling_at)
                bound_stuck();
            ends = now + output_bound_ms < ceiling_at ? now + output_bound_ms : ceiling_at;
            was_queued = queued(fd);
            arm_bound(ends);
        }
        ssize_t w = write(fd, buf + done, n - done);
        int e = w < 0 ? errno : 0;
        if (w > 0) {
            done += (size_t)w;
            ends = 0; // bytes moved: the bound starts anew
        } else if (w == 0 || (e != EINTR && e != EAGAIN)) {
            err = w < 0 ? e : EIO;
        } else if (ends != 0 && now_ms() >= ends) {
            int left = queued(fd);
            bool took = left >= 0 && was_queued >= 0 && left < was_queued;
            if ((!took && !takes_bytes(fd)) || now_ms() >= ceiling_at)
                bound_stuck();
            ends = 0;
        } else if (e == EAGAIN && (ends != 0 || bound_started == 0)) {
            // Full: wait for room, until the bound runs out once it has
            // started (one that started just now is set first).
            int wait_ms = -1; // no bound yet: as long as it takes
            if (ends != 0)
                wait_ms = (int)(ends > now_ms() ? ends - now_ms() : 0);
            struct pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, wait_ms);
        }
    }
    if (bound_started != 0)
        disarm_bound();
    return err;
}

void say(const char *text)
{
    write_all(STDERR_FILENO, text, strlen(text));
}

// perror's form: the text, a colon and a blank unless it is empty, and the
// system's message.
static void say_error(const char *s, int err)
{
    char line[1024];
    snprintf(line, sizeof line, "%s%s%s\n", s != nullptr ? s : "",
             s != nullptr && *s != '\0' ? ": " : "", strerror(err));
    say(line);
}

// The stream's writer: all of n bytes go, waiting while the output is full,
// until the first failure, after which everything is dropped.
static ssize_t write_out(void *cookie, const char *buf, size_t n)
{
    (void)cookie;
    if (out_error == 0)
        out_error = write_all(STDOUT_FILENO, buf, n);
    if (out_error != 0 && out_say_failure) {
        out_say_failure = false;
        say_error("stdout", out_error);
    }
    // Taken, whether written or dropped: the stream never holds output back.
    return (ssize_t)n;
}

void ignore_output_signals()
{
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

void guard_stdout(char *buf, size_t size, bool say_failure)
{
    out_say_failure = say_failure;
    ignore_output_signals();
    fflush(stdout);
    cookie_io_functions_t io = {nullptr, write_out, nullptr, nullptr};
    FILE *out = fopencookie(nullptr, "w", io);
    if (out == nullptr)
        return;
    out_escaped = isatty(STDOUT_FILENO);
    setvbuf(out, buf, out_escaped ? _IOLBF : _IOFBF, size);
    stdout = out;
}

int stdout_error()
{
    return out_error;
}

void perror_in_order(const char *s)
{
    int err = errno;
    fflush(stdout);
    say_error(s, err);
}

void put_peer_bytes(struct escape_state *s, const char *bytes, size_t n)
{
    if (!out_escaped) {
        fwrite(bytes, 1, n, stdout);
        return;
    }
    // In slices, so that the escaped form fits a buffer on the stack.
    static const size_t slice = 1024;
    char shown[ESCAPE_ROOM(slice)];
    for (size_t at = 0; at < n; at += slice) {
        size_t len = n - at < slice ? n - at : slice;
        fwrite(shown, 1, escape_bytes(s, bytes + at, len, shown), stdout);
    }
}

void end_peer_bytes(struct escape_state *s)
{
    char shown[ESCAPE_ROOM(0)];
    fwrite(shown, 1, escape_end(s, shown), stdout);
}

void put_peer_text(const char *text)
{
    struct escape_state s = {};
    put_peer_bytes(&s, text, strlen(text));
    end_peer_bytes(&s);
}
