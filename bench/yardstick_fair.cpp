// The fair yardstick: a level-triggered epoll echo server that reads at most
// 16 KiB per client per report, as redis reads a client's query, and writes
// it back; no output. Beside fast senders it keeps everyone's turn short.
// Usage: yardstick_fair PORT
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "yardstick.h"

int main(int argc, char **argv)
{
    int port = argc > 1 ? (int)strtol(argv[1], nullptr, 10) : 9003;
    int lfd;
    int ep = listen_and_watch(port, &lfd);
    if (ep < 0)
        return 1;
    static char buf[16 * 1024];
    struct epoll_event evs[1024];
    for (;;) {
        int n = epoll_wait(ep, evs, 1024, -1);
        for (int i = 0; i < n; i++) {
            int fd = evs[i].data.fd;
            if (fd == lfd) {
                accept_watched(ep, lfd, EPOLLIN);
                continue;
            }
            ssize_t r = read(fd, buf, sizeof buf);
            if (r > 0)
                write_all(fd, buf, r);
            else if (r == 0 || errno != EAGAIN)
                close(fd);
        }
    }
}
