#include "console.h"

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
// The last peer byte written was a bare 0xC2, so a C1 byte that follows in
// the next piece completes a control. One for the stream, whoever sent it.
static bool out_after_c2;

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
    errno = err;
    perror(s);
}

static bool drives_terminal(unsigned char c)
{
    return (c < 0x20 && c != '\0' && c != '\t' && c != '\n' && c != '\r') || c == 0x7F;
}

static bool is_c1(unsigned char c)
{
    return c >= 0x80 && c <= 0x9F;
}

static void put_hex(unsigned char c)
{
    static const char digits[] = "0123456789ABCDEF";
    char shown[4] = {'\\', 'x', digits[c >> 4], digits[c & 15]};
    fwrite(shown, 1, sizeof shown, stdout);
}

void put_peer_bytes(const char *bytes, size_t n)
{
    if (!out_escaped) {
        fwrite(bytes, 1, n, stdout);
        return;
    }
    const unsigned char *b = (const unsigned char *)bytes;
    for (size_t i = 0; i < n; i++) {
        bool after_c2 = out_after_c2;
        out_after_c2 = false;
        if (drives_terminal(b[i]) || (after_c2 && is_c1(b[i]))) {
            put_hex(b[i]);
        } else if (b[i] == 0xC2 && i + 1 < n && is_c1(b[i + 1])) {
            put_hex(b[i]);
            put_hex(b[++i]);
        } else {
            putc(b[i], stdout);
            // Never held back: a 0xC2 that ends the piece goes out as it is.
            out_after_c2 = b[i] == 0xC2;
        }
    }
}

void put_peer_text(const char *text)
{
    put_peer_bytes(text, strlen(text));
}
