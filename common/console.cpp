#include "console.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static int out_error;
static bool out_say_failure;
// Standard output is a terminal: peer bytes are shown escaped.
static bool out_escaped;

// The termination signals, and the signal mask the wait runs with.
static sigset_t wait_signals;
// Some ending signal is caught: the log's writes let it in.
static bool catching;
static volatile sig_atomic_t ending_signal;

struct std_fds fill_std_fds()
{
    bool closed[3];
    for (int fd = 0; fd < 3; fd++) {
        closed[fd] = fcntl(fd, F_GETFD) < 0 && errno == EBADF;
        // open takes the lowest free number, and the lower ones are open.
        if (closed[fd])
            open("/dev/null", O_RDWR);
    }
    return {closed[0], closed[1], closed[2]};
}

[[noreturn]] static void end_by(int sig)
{
    signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    _exit(128 + sig); // not reached: the signal's default action ends the process
}

// A write to standard output that was cut short by a termination signal
// met a full output (a stopped reader): the log can wait no longer.
static void end_if_signalled_while_blocked()
{
    if (ending_signal != 0)
        end_by(ending_signal);
}

// Writes all of n bytes, waiting while the output is full: EAGAIN, on an
// output another process made non-blocking, means wait, not fail.
static ssize_t write_out(void *cookie, const char *buf, size_t n)
{
    (void)cookie;
    sigset_t pass;
    if (catching)
        sigprocmask(SIG_SETMASK, &wait_signals, &pass);
    for (size_t done = 0; out_error == 0 && done < n;) {
        ssize_t w = write(STDOUT_FILENO, buf + done, n - done);
        if (w >= 0 && (size_t)w < n - done)
            end_if_signalled_while_blocked();
        if (w >= 0) {
            done += (size_t)w;
            continue;
        }
        if (errno == EINTR) {
            end_if_signalled_while_blocked();
            continue;
        }
        if (errno == EAGAIN) {
            struct pollfd p = {STDOUT_FILENO, POLLOUT, 0};
            if (poll(&p, 1, -1) < 0 && errno == EINTR)
                end_if_signalled_while_blocked();
            continue;
        }
        out_error = errno;
        if (out_say_failure)
            perror("stdout");
    }
    if (catching)
        sigprocmask(SIG_SETMASK, &pass, nullptr);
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
    sigprocmask(SIG_SETMASK, nullptr, &wait_signals);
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

static void on_ending_signal(int sig)
{
    // A second one does not wait for the pass.
    if (ending_signal != 0)
        end_by(sig);
    ending_signal = sig;
}

void catch_ending_signals()
{
    static const int ending[] = {SIGTERM, SIGINT, SIGHUP};
    sigset_t caught;
    sigemptyset(&caught);
    for (int sig : ending) {
        struct sigaction was;
        // One ignored at start (nohup, a background job) stays ignored.
        if (sigaction(sig, nullptr, &was) != 0 || was.sa_handler == SIG_IGN)
            continue;
        struct sigaction sa = {};
        sa.sa_handler = on_ending_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
        sigaddset(&caught, sig);
    }
    // Held back during a pass; the wait and the writes of the log let them in.
    sigprocmask(SIG_BLOCK, &caught, &wait_signals);
    catching = !sigisemptyset(&caught);
}

const sigset_t *signals_while_waiting()
{
    return &wait_signals;
}

void end_if_signalled()
{
    if (ending_signal == 0)
        return;
    fflush(stdout);
    end_by(ending_signal);
}

void perror_in_order(const char *s)
{
    int err = errno;
    fflush(stdout);
    errno = err;
    perror(s);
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
