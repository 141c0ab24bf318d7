// Preloaded into a server by the tests: the Nth EPOLL_CTL_ADD (N from
// FAIL_EPOLL_ADD, counting from 1) fails with ENOSPC, as it would at
// max_user_watches, without touching any machine-wide setting.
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
