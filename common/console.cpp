#include "console.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

static int out_error;
static bool out_say_failure;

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

static ssize_t write_out(void *cookie, const char *buf, size_t n)
{
    (void)cookie;
    for (size_t done = 0; out_error == 0 && done < n;) {
        ssize_t w = write(STDOUT_FILENO, buf + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0) {
            out_error = errno;
            if (out_say_failure)
                perror("stdout");
            break;
        }
        done += (size_t)w;
    }
    // Taken, whether written or dropped: the stream never holds output back.
    return (ssize_t)n;
}

void guard_stdout(char *buf, size_t size, bool say_failure)
{
    out_say_failure = say_failure;
    signal(SIGPIPE, SIG_IGN);
    fflush(stdout);
    cookie_io_functions_t io = {nullptr, write_out, nullptr, nullptr};
    FILE *out = fopencookie(nullptr, "w", io);
    if (out == nullptr)
        return;
    setvbuf(out, buf, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, size);
    stdout = out;
}

int stdout_error()
{
    return out_error;
}
