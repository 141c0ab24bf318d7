// The yardstick: a minimal edge-triggered epoll echo server with 64 KiB
// reads and no output. Usage: yardstick_echo PORT
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "yardstick.h"

int main(int argc, char **argv)
{
    int port = argc > 1 ? (int)strtol(argv[1], nullptr, 10) : 9000;
    int lfd;
    int ep = listen_and_watch(port, &lfd);
    if (ep < 0)
        return 1;
    static char buf[65536];
    struct epoll_event evs[1024];
    for (;;) {
        // A failed wait gives -1, so the loop below handles nothing and the wait is tried again.
        int n = epoll_wait(ep, evs, 1024, -1);
        for (int i = 0; i < n; i++) {
            int fd = evs[i].data.fd;
            if (fd == lfd) {
                accept_watched(ep, lfd, EPOLLIN | EPOLLET);
                continue;
            }
            // An edge-triggered descriptor is reported again only when something new happens on
            // it, so it is read until EAGAIN; stopping earlier could leave bytes waiting
            // unreported.
            for (;;) {
                ssize_t r = read(fd, buf, sizeof buf);
                if (r > 0) {
                    write_all(fd, buf, r);
                    continue;
                }
                // End of stream does not set errno, so r is tested first; EAGAIN means drained,
                // and the client stays watched.
                if (r == 0 || errno != EAGAIN)
                    close(fd);
                break;
            }
        }
    }
}
