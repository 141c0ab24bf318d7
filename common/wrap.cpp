#include "wrap.h"

#include "console.h"
#include "signals.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

// Kept open so that, out of descriptors, Accept can free one to take the
// pending connection and drop it.
static int spare_fd = -1;

// The line reader: one buffer for the whole process.
static int read_cnt;
static char *read_ptr;
static char read_buf[100];

void perr_exit(const char *s)
{
    perror_in_order(s);
    exit(-1);
}

int Socket(int family, int type, int protocol)
{
    int n = socket(family, type, protocol);
    if (n < 0)
        perr_exit("socket error");
    return n;
}

int Bind(int fd, const struct sockaddr *sa, socklen_t salen)
{
    int n = bind(fd, sa, salen);
    if (n < 0)
        perr_exit("bind error");
    return n;
}

int Listen(int fd, int backlog)
{
    int n = listen(fd, backlog);
    if (n < 0)
        perr_exit("listen error");
    return n;
}

static void keep_spare_fd()
{
    if (spare_fd < 0)
        spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void reserve_spare_fd()
{
    keep_spare_fd();
    if (spare_fd < 0)
        perr_exit("open error");
}

// Whether a connection waits on the listener. The listener is blocking, so
// Accept is called again only when one does.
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

// A connection the kernel took off the queue because it failed before it
// was accepted (accept(2): errors already pending on the new socket come
// back from accept).
static bool connection_lost(int err)
{
    switch (err) {
    case ECONNABORTED:
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

static bool out_of_resources(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

int Accept(int fd, struct sockaddr *sa, socklen_t *salenptr)
{
    // Lost when a shortage took its slot; taken back once there is room.
    keep_spare_fd();
    for (;;) {
        int n = accept(fd, sa, salenptr);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (connection_lost(errno)) {
            if (connection_queued(fd))
                continue;
            return accept_none;
        }
        if (!out_of_resources(errno))
            perr_exit("accept error");
        int err = errno;
        bool shed = shed_pending_connection(fd);
        errno = err;
        perror_in_order("accept error");
        return shed ? accept_shed : accept_stuck;
    }
}

int Connect(int fd, const struct sockaddr *sa, socklen_t salen)
{
    int n = connect(fd, sa, salen);
    if (n < 0)
        perr_exit("connect error");
    return n;
}

int Close(int fd)
{
    int n = close(fd);
    if (n == -1)
        perr_exit("close error");
    return n;
}

int tcp4bind(uint16_t port, const char *IP)
{
    int fd = Socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    if (IP == nullptr) {
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (inet_pton(AF_INET, IP, &addr.sin_addr) <= 0) {
        perror_in_order(IP);
        exit(1);
    }
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    int opt = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &opt, sizeof opt);
    Bind(fd, (struct sockaddr *)&addr, sizeof addr);
    return fd;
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

// The listener's data word: its descriptor, which no client's word equals.
static uint64_t listener_word(const struct listener *l)
{
    return (uint32_t)l->fd;
}

// The wake-up descriptor's, likewise.
static uint64_t wake_word(const struct listener *l)
{
    return (uint32_t)l->wake_fd;
}

static void watch_listener(const struct listener *l, int op, uint32_t events)
{
    epoll_watch(l->epfd, op, l->fd, events, listener_word(l));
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
    l.epfd = epoll_create(1);
    if (l.epfd < 0)
        perr_exit("epoll_create error");
    l.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (l.wake_fd < 0)
        perr_exit("eventfd error");
    reserve_spare_fd();
    watch_listener(&l, EPOLL_CTL_ADD, EPOLLIN);
    epoll_watch(l.epfd, EPOLL_CTL_ADD, l.wake_fd, EPOLLIN, wake_word(&l));
    return l;
}

bool is_listener(const struct listener *l, const struct epoll_event *ev)
{
    return ev->data.u64 == listener_word(l);
}

bool is_wakeup(const struct listener *l, const struct epoll_event *ev)
{
    return ev->data.u64 == wake_word(l);
}

static long long now_us()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

static long long now_ms()
{
    return now_us() / 1000;
}

struct turn start_turn(long us)
{
    return {now_us() + us};
}

bool turn_over(const struct turn *t)
{
    return now_us() >= t->ends_at_us;
}

void accept_queued(struct listener *l, const char *format, void (*take)(int epfd, int fd))
{
    for (int taken = 0; taken < accept_batch; taken++) {
        if (taken > 0 && !connection_queued(l->fd))
            return;
        int cfd = accept_announced(l->fd, format);
        if (cfd == accept_stuck) {
            watch_listener(l, EPOLL_CTL_MOD, 0);
            l->resume_at_ms = now_ms() + accept_pause_ms;
        }
        if (cfd < 0)
            return;
        take(l->epfd, cfd);
    }
}

int wait_for_events(struct listener *l, struct epoll_event *evs, int max)
{
    // The pass's log goes out, and a signal that came during it ends the
    // server, before the wait. One that comes after this wakes the wait.
    fflush(stdout);
    end_if_signalled();
    int timeout = -1;
    if (l->resume_at_ms != 0) {
        long long left = l->resume_at_ms - now_ms();
        timeout = left > 0 ? (int)left : 0;
    }
    int n = epoll_wait(l->epfd, evs, max, timeout);
    int err = errno;
    if (l->resume_at_ms != 0 && now_ms() >= l->resume_at_ms) {
        l->resume_at_ms = 0;
        watch_listener(l, EPOLL_CTL_MOD, EPOLLIN);
    }
    errno = err;
    return n;
}

int epoll_watch(int epfd, int op, int fd, uint32_t events, uint64_t data)
{
    struct epoll_event ev;
    ev.events = events;
    ev.data.u64 = data;
    return epoll_ctl(epfd, op, fd, &ev);
}

bool watch_client(int epfd, int fd, uint32_t events, uint64_t data)
{
    if (epoll_watch(epfd, EPOLL_CTL_ADD, fd, events, data) == 0)
        return true;
    perror_in_order("epoll_ctl");
    close_client(epfd, fd);
    return false;
}

void close_client(int epfd, int fd)
{
    epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
}

void raise_fd_limit(rlim_t most)
{
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return;
    lim.rlim_cur = lim.rlim_max < most ? lim.rlim_max : most;
    setrlimit(RLIMIT_NOFILE, &lim);
}

ssize_t Read(int fd, void *ptr, size_t nbytes)
{
    for (;;) {
        ssize_t n = read(fd, ptr, nbytes);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

ssize_t Write(int fd, const void *ptr, size_t nbytes)
{
    for (;;) {
        ssize_t n = write(fd, ptr, nbytes);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

ssize_t Readn(int fd, void *vptr, size_t n)
{
    char *ptr = (char *)vptr;
    size_t nleft = n;
    while (nleft > 0) {
        ssize_t nread = read(fd, ptr, nleft);
        if (nread < 0 && errno == EINTR)
            nread = 0;
        else if (nread < 0)
            return -1;
        else if (nread == 0)
            break;
        nleft -= (size_t)nread;
        ptr += nread;
    }
    return (ssize_t)(n - nleft);
}

ssize_t Writen(int fd, const void *vptr, size_t n)
{
    const char *ptr = (const char *)vptr;
    size_t nleft = n;
    while (nleft > 0) {
        ssize_t nwritten = write(fd, ptr, nleft);
        if (nwritten < 0 && errno == EINTR)
            nwritten = 0;
        else if (nwritten <= 0)
            return -1;
        nleft -= (size_t)nwritten;
        ptr += nwritten;
    }
    return (ssize_t)n;
}

static ssize_t my_read(int fd, char *ptr)
{
    if (read_cnt <= 0) {
        do
            read_cnt = (int)read(fd, read_buf, sizeof read_buf);
        while (read_cnt < 0 && errno == EINTR);
        if (read_cnt < 0)
            return -1;
        if (read_cnt == 0)
            return 0;
        read_ptr = read_buf;
    }
    read_cnt--;
    *ptr = *read_ptr++;
    return 1;
}

ssize_t Readline(int fd, void *vptr, size_t maxlen)
{
    if (maxlen == 0)
        return 0;
    char *ptr = (char *)vptr;
    size_t stored = 0;
    while (stored + 1 < maxlen) {
        char c;
        ssize_t rc = my_read(fd, &c);
        if (rc < 0)
            return -1;
        if (rc == 0)
            break;
        ptr[stored++] = c;
        if (c == '\n')
            break;
    }
    ptr[stored] = '\0';
    return (ssize_t)stored;
}

void drop_read_buffer()
{
    read_cnt = 0;
}
