// A yardstick for what epoll replaced: echo_server's job (4-byte chunks,
// each copied NUL-padded to standard output) on select(2), which is handed
// a bit for every descriptor below the highest at every call. An fd_set
// holds descriptors below FD_SETSIZE (1,024) only: a connection whose
// descriptor is past it is closed at once, never set, and the first such
// is said on standard error. Usage: yardstick_select PORT
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "yardstick.h"

static char out_buf[64 * 1024];

static void take_clients(int lfd, fd_set *watched, int *highest)
{
    static bool said = false;
    int c;
    for (int taken = 0; (c = accept_next(lfd, taken)) >= 0; taken++) {
        if (c >= FD_SETSIZE) {
            if (!said)
                fprintf(stderr, "yardstick_select: descriptor %d is past FD_SETSIZE (%d): closed\n",
                        c, FD_SETSIZE);
            said = true;
            close(c);
            continue;
        }
        FD_SET(c, watched);
        if (c > *highest)
            *highest = c;
    }
}

int main(int argc, char **argv)
{
    int port = argc > 1 ? (int)strtol(argv[1], nullptr, 10) : 9004;
    setvbuf(stdout, out_buf, _IOFBF, sizeof out_buf);
    int lfd = listen_on(port);
    if (lfd < 0 || lfd >= FD_SETSIZE)
        return 1;
    fd_set watched;
    FD_ZERO(&watched);
    FD_SET(lfd, &watched);
    int highest = lfd;
    for (;;) {
        fflush(stdout);
        fd_set ready = watched;
        if (select(highest + 1, &ready, nullptr, nullptr, nullptr) < 0)
            continue;
        for (int fd = 0; fd <= highest; fd++) {
            if (fd == lfd || !FD_ISSET(fd, &ready))
                continue;
            if (!echo_chunks(fd)) {
                close(fd);
                FD_CLR(fd, &watched);
            }
        }
        if (FD_ISSET(lfd, &ready))
            take_clients(lfd, &watched, &highest);
    }
}
