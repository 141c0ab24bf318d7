#include "listener.h"

#include "console.h"
#include "loop.h"
#include "wrap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/epoll.h>
#include <unistd.h>

struct listener start_listener(uint16_t port, int backlog)
{
    struct listener l = {};
    l.fd = tcp4bind(port, nullptr);
    // Urgent data (MSG_OOB) comes in line, so it is read in order with the
    // rest. Set here, the option passes to every socket accepted, and so
    // covers bytes that arrive before the accept.
    int one = 1;
    setsockopt(l.fd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
    Listen(l.fd, backlog);
    return l;
}

uint64_t listener_word(const struct listener *l)
{
    return (uint32_t)l->fd;
}

bool is_listener(const struct listener *l, const struct epoll_event *ev)
{
    return ev->data.u64 == listener_word(l);
}

// Takes one connection with Accept, prints its announcement with format
// (given the peer's dotted address and port) and makes it non-blocking.
// Accept's accept_shed, accept_stuck or accept_none when it took none.
static int accept_announced(int lfd, const char *format)
{
    struct sockaddr_in peer;
    socklen_t len = sizeof peer;
    int cfd = Accept(lfd, (struct sockaddr *)&peer, &len);
    if (cfd < 0)
        return cfd;
    char ip[16] = {0};
    printf(format, inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip), ntohs(peer.sin_port));
    // accept hands out a socket with no status flags set (it inherits none
    // from the listener), so there are none to read back first.
    fcntl(cfd, F_SETFL, O_NONBLOCK);
    return cfd;
}

bool accept_queued(struct listener *l, int epfd, const char *format, void (*take)(int epfd, int fd))
{
    for (int taken = 0; taken < accept_batch; taken++) {
        if (taken > 0 && !connection_queued(l->fd))
            return false;
        int cfd = accept_announced(l->fd, format);
        if (cfd == accept_stuck) {
            l->resume_at_ms = now_ms() + accept_pause_ms;
            return true;
        }
        if (cfd < 0)
            return false;
        take(epfd, cfd);
    }
    return false;
}

int pause_timeout(const struct listener *l)
{
    if (l->resume_at_ms == 0)
        return -1;
    long long left = l->resume_at_ms - now_ms();
    return left > 0 ? (int)left : 0;
}

bool pause_over(struct listener *l)
{
    if (l->resume_at_ms == 0 || now_ms() < l->resume_at_ms)
        return false;
    l->resume_at_ms = 0;
    return true;
}

void drop_unwatched(int fd)
{
    perror_in_order("epoll_ctl");
    close(fd);
}
