#include "listener.h"

#include "clock.h"
#include "console.h"
#include "wrap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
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

// Takes a connection with Accept: its descriptor, or Accept's named end.
static int take_one(struct listener *l, struct accepted *a)
{
    if (l->taken == accept_batch)
        return accept_batch_full;
    if (l->taken > 0 && !connection_queued(l->fd))
        return accept_none;
    struct sockaddr_in peer;
    socklen_t len = sizeof peer;
    int cfd = Accept(l->fd, (struct sockaddr *)&peer, &len);
    if (cfd < 0)
        return cfd;
    memset(a->ip, 0, sizeof a->ip);
    inet_ntop(AF_INET, &peer.sin_addr, a->ip, sizeof a->ip);
    a->port = ntohs(peer.sin_port);
    return cfd;
}

int next_connection(struct listener *l, struct accepted *a)
{
    int cfd = take_one(l, a);
    if (cfd >= 0) {
        l->taken++;
        return cfd;
    }
    l->taken = 0;
    if (cfd == accept_stuck)
        l->resume_at_ms = now_ms() + accept_pause_ms;
    return cfd;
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
