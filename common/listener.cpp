#include "listener.h"

#include "clock.h"
#include "wrap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

// Kept open so that, out of descriptors, one can be freed to take the
// pending connection and reset it.
static int spare_fd = -1;

void raise_fd_limit(rlim_t most)
{
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return;
    lim.rlim_cur = lim.rlim_max < most ? lim.rlim_max : most;
    setrlimit(RLIMIT_NOFILE, &lim);
}

// Opens the spare unless it is open.
static void keep_spare_fd()
{
    if (spare_fd < 0)
        spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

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
    keep_spare_fd();
    if (spare_fd < 0)
        perr_exit("open error");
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

// The listening socket stays blocking, so accept is called again only when
// this says a connection waits.
static bool connection_queued(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Closes a connection with a reset, so that its client sees it was not
// served rather than an orderly end.
static void reset_connection(int fd)
{
    struct linger now = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    close(fd);
}

// Frees the spare to take the pending connection, resets it and takes the
// spare back. False when the connection could not be taken even so.
static bool shed_pending_connection(int fd)
{
    if (spare_fd >= 0) {
        close(spare_fd);
        spare_fd = -1;
    }
    bool shed = true;
    if (connection_queued(fd)) {
        int c = accept(fd, nullptr, nullptr);
        shed = c >= 0;
        if (shed)
            reset_connection(c);
    }
    keep_spare_fd();
    return shed;
}

// Takes a connection with Accept: its descriptor, accept_lost, or one of
// the listener's ends. known_queued: the report says one is queued.
static int take_one(struct listener *l, struct accepted *a, bool known_queued)
{
    if (l->taken == accept_batch)
        return batch_full;
    if (!known_queued && !connection_queued(l->fd))
        return queue_empty;
    // Lost when a shortage took its slot; taken back once there is room.
    keep_spare_fd();
    struct sockaddr_in peer;
    socklen_t len = sizeof peer;
    int cfd = Accept(l->fd, (struct sockaddr *)&peer, &len);
    if (cfd == accept_short)
        return shed_pending_connection(l->fd) ? connection_shed : listener_stuck;
    if (cfd < 0)
        return cfd;
    memset(a->ip, 0, sizeof a->ip);
    inet_ntop(AF_INET, &peer.sin_addr, a->ip, sizeof a->ip);
    a->port = ntohs(peer.sin_port);
    return cfd;
}

int next_connection(struct listener *l, struct accepted *a)
{
    int cfd = take_one(l, a, l->taken == 0);
    // A lost connection is passed over: the next one, if one is queued.
    while (cfd == accept_lost)
        cfd = take_one(l, a, false);
    if (cfd >= 0) {
        l->taken++;
        return cfd;
    }
    l->taken = 0;
    if (cfd == listener_stuck)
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
