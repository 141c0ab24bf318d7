// Preloaded into a server by the tests, to provoke what the kernel seldom
// does, without touching any machine-wide setting:
//  FAIL_EPOLL_ADD=N: the Nth EPOLL_CTL_ADD (counting from 1) fails with
//    ENOSPC, as it would at max_user_watches;
//  STRIP_EPOLLIN_ON_HANGUP=1: every report that carries EPOLLERR or
//    EPOLLHUP comes without EPOLLIN.
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/epoll.h>

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc's are reserved names
extern "C" int epoll_ctl(int epfd, int op, int fd, struct epoll_event *ev)
{
    using real_fn = int (*)(int, int, int, struct epoll_event *);
    static real_fn real = (real_fn)dlsym(RTLD_NEXT, "epoll_ctl");
    static int adds = 0;
    const char *nth = getenv("FAIL_EPOLL_ADD");
    if (op == EPOLL_CTL_ADD && nth && ++adds == strtol(nth, nullptr, 10)) {
        errno = ENOSPC;
        return -1;
    }
    return real(epfd, op, fd, ev);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc's are reserved names
extern "C" int epoll_wait(int epfd, struct epoll_event *evs, int max, int timeout)
{
    using real_fn = int (*)(int, struct epoll_event *, int, int);
    static real_fn real = (real_fn)dlsym(RTLD_NEXT, "epoll_wait");
    int n = real(epfd, evs, max, timeout);
    if (getenv("STRIP_EPOLLIN_ON_HANGUP"))
        for (int i = 0; i < n; i++)
            if (evs[i].events & (EPOLLERR | EPOLLHUP))
                evs[i].events &= ~(uint32_t)EPOLLIN;
    return n;
}
