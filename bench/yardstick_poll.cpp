// A yardstick for what epoll replaced: echo_server's job (4-byte chunks,
// each copied NUL-padded to standard output) on poll(2), which is handed
// every descriptor at every call and looks at each. Level-triggered, as
// poll is. Usage: yardstick_poll PORT
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "yardstick.h"

// Room for as many descriptors as a process may have; pages never touched
// cost nothing.
static struct pollfd watched[1 << 20];
static char out_buf[64 * 1024];

static void take_clients(int lfd, nfds_t *n)
{
    int c;
    for (int taken = 0; (c = accept_next(lfd, taken)) >= 0; taken++) {
        if (*n == sizeof watched / sizeof watched[0])
            close(c);
        else
            watched[(*n)++] = {c, POLLIN, 0};
    }
}

int main(int argc, char **argv)
{
    int port = argc > 1 ? (int)strtol(argv[1], nullptr, 10) : 9003;
    struct rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    setvbuf(stdout, out_buf, _IOFBF, sizeof out_buf);
    int lfd = listen_on(port);
    if (lfd < 0)
        return 1;
    watched[0] = {lfd, POLLIN, 0};
    nfds_t n = 1;
    for (;;) {
        fflush(stdout);
        int ready = poll(watched, n, -1);
        if (ready < 0)
            continue;
        // The listener's slot is looked at last, so that the array's end
        // moves only after the clients' pass.
        for (nfds_t i = 1; i < n && ready > 0; i++) {
            if (watched[i].revents == 0)
                continue;
            ready--;
            if (!echo_chunks(watched[i].fd)) {
                close(watched[i].fd);
                watched[i--] = watched[--n];
            }
        }
        if (watched[0].revents & POLLIN)
            take_clients(lfd, &n);
    }
}
