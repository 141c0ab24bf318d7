// Set-up shared by the yardstick servers.
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/socket.h>

// An epoll instance watching a listener on every local address, or -1.
static inline int listen_and_watch(int port, int *lfd)
{
    *lfd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(*lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    if (bind(*lfd, (struct sockaddr *)&a, sizeof a) != 0 || listen(*lfd, 128) != 0)
        return -1;
    int ep = epoll_create1(0);
    struct epoll_event ev = {EPOLLIN, {.fd = *lfd}};
    epoll_ctl(ep, EPOLL_CTL_ADD, *lfd, &ev);
    return ep;
}
