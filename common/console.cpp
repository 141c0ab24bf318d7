#include "console.h"

#include "bound.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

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

// Every wait for room goes through the bound (bound.h), which before an
// ending signal waits as long as the output does.
int write_all(int fd, const char *buf, size_t n)
{
    struct bound_watch w = {0, -1};
    int err = 0;
    for (size_t done = 0; done < n && err == 0;) {
        bound_begin(&w, fd);
        ssize_t wrote = write(fd, buf + done, n - done);
        int e = wrote < 0 ? errno : 0;
        if (wrote > 0) {
            done += (size_t)wrote;
            bound_renew(&w);
        } else if (wrote == 0 || (e != EINTR && e != EAGAIN)) {
            err = wrote < 0 ? e : EIO;
        } else {
            bound_wait(&w, fd, e);
        }
    }
    bound_end();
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
