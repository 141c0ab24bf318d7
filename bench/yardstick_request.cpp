// The yardstick for request_server: a minimal level-triggered epoll server
// that reads each burst with one 64 KiB read, prints its first line and
// closes at end of stream. Usage: yardstick_request PORT
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "yardstick.h"

static char out_buf[64 * 1024];

int main(int argc, char **argv)
{
    setvbuf(stdout, out_buf, _IOFBF, sizeof out_buf);
    int port = argc > 1 ? (int)strtol(argv[1], nullptr, 10) : 9002;
    int lfd;
    int ep = listen_and_watch(port, &lfd);
    if (ep < 0)
        return 1;
    static char buf[65536];
    struct epoll_event evs[1024];
    for (;;) {
        fflush(stdout);
        int n = epoll_wait(ep, evs, 1024, -1);
        for (int i = 0; i < n; i++) {
            int fd = evs[i].data.fd;
            if (fd == lfd) {
                int c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK);
                struct epoll_event cev = {EPOLLIN, {.fd = c}};
                if (c >= 0)
                    epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                continue;
            }
            ssize_t r = read(fd, buf, sizeof buf);
            if (r <= 0) {
                close(fd);
                continue;
            }
            char *end = (char *)memchr(buf, '\n', (size_t)r);
            fwrite(buf, 1, end ? (size_t)(end - buf + 1) : (size_t)r, stdout);
        }
    }
}
