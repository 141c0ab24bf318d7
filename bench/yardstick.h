// Set-up shared by the yardstick servers.
#pragma once

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

// An epoll instance watching a listener on every local address, or -1.
static inline int listen_and_watch(int port, int *lfd)
{
    *lfd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(*lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    if (bind(*lfd, (struct sockaddr *)&a, sizeof a) != 0 || listen(*lfd, SOMAXCONN) != 0)
        return -1;
    int ep = epoll_create1(0);
    struct epoll_event ev = {EPOLLIN, {.fd = *lfd}};
    epoll_ctl(ep, EPOLL_CTL_ADD, *lfd, &ev);
    return ep;
}

// A full send buffer is waited out in place: simple, and loses nothing.
static inline void write_all(int fd, const char *p, ssize_t n)
{
    while (n > 0) {
        ssize_t w = send(fd, p, (size_t)n, MSG_NOSIGNAL);
        if (w > 0) {
            p += w;
            n -= w;
        } else if (w < 0 && errno == EAGAIN) {
            struct pollfd pfd = {fd, POLLOUT, 0};
            poll(&pfd, 1, -1);
        } else {
            return;
        }
    }
}

// The next connection of a report of the listener, as the servers take
// them (up to 1,000 a report, a later one only if one is queued),
// non-blocking and without Nagle; -1 when the report's are taken.
static inline int accept_next(int lfd, int taken)
{
    struct pollfd queued = {lfd, POLLIN, 0};
    if (taken >= 1000 || (taken > 0 && poll(&queued, 1, 0) != 1))
        return -1;
    int c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK);
    if (c < 0)
        return -1;
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return c;
}

// Takes the connections already queued and watches them.
static inline void accept_watched(int ep, int lfd, uint32_t events)
{
    int c;
    for (int taken = 0; (c = accept_next(lfd, taken)) >= 0; taken++) {
        struct epoll_event cev = {events, {.fd = c}};
        epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
    }
}

// A listener on every local address, or -1; for the yardsticks that watch
// it with poll or select.
static inline int listen_on(int port)
{
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    if (bind(lfd, (struct sockaddr *)&a, sizeof a) != 0 || listen(lfd, SOMAXCONN) != 0)
        return -1;
    return lfd;
}

// echo_server's job for a readable client: 4-byte reads until EAGAIN, each
// chunk copied NUL-padded to standard output (flushed by the caller before
// it waits) and sent back. False once the client has ended.
static inline bool echo_chunks(int fd)
{
    for (;;) {
        char chunk[4] = {0};
        ssize_t r = read(fd, chunk, sizeof chunk);
        if (r == 0 || (r < 0 && errno != EAGAIN))
            return false;
        if (r < 0)
            return true;
        fwrite(chunk, 1, sizeof chunk, stdout);
        write_all(fd, chunk, r);
    }
}
