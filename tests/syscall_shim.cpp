// Preloaded into a program by the tests, it wraps six system calls
// (epoll_ctl, epoll_wait, read, accept, clock_gettime, eventfd) and four of
// libevent's constructors to provoke what the kernel and libevent seldom do, without touching any
// machine-wide setting:
//  FAIL_EPOLL_ADD=N: the Nth EPOLL_CTL_ADD (counting from 1) fails with
//    ENOSPC, as it would at max_user_watches;
//  STRIP_EPOLLIN_ON_HANGUP=1: every report that carries EPOLLERR or
//    EPOLLHUP comes without EPOLLIN;
//  FAIL_ACCEPT=EPROTO or ENOBUFS: the first accept fails so (below);
//  COUNT_EMPTY_CORKED_READS=PATH: counts turns cut on the last byte (below);
//  EVERY_TURN_OVER_AT_ONCE=1: the monotonic clock leaps a second at every
//    reading, so every turn is over at its first look at the clock;
//  FAIL_LIBEVENT=NAME: one of libevent's constructors fails (below);
//  FAIL_EVENTFD=1: eventfd fails with EMFILE, as it would out of
//    descriptors, which the loader's own need for one keeps a limit from
//    showing when eventfd makes the first descriptor of a program.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

// For COUNT_EMPTY_CORKED_READS: what each descriptor was last registered
// for, and whether it has been read from since.
static const int tracked = 65536;
static uint32_t watched[tracked];
static bool read_since[tracked];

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
    if (fd >= 0 && fd < tracked && ev && (op == EPOLL_CTL_ADD || op == EPOLL_CTL_MOD)) {
        watched[fd] = ev->events;
        read_since[fd] = false;
    }
    return real(epfd, op, fd, ev);
}

// COUNT_EMPTY_CORKED_READS=PATH: a byte is appended to PATH for every first
// read after a registration for readable and writable that finds the
// socket empty.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc's are reserved names
extern "C" ssize_t read(int fd, void *buf, size_t n)
{
    using real_fn = ssize_t (*)(int, void *, size_t);
    static real_fn real = (real_fn)dlsym(RTLD_NEXT, "read");
    ssize_t r = real(fd, buf, n);
    const char *path = getenv("COUNT_EMPTY_CORKED_READS");
    if (!path || fd < 0 || fd >= tracked)
        return r;
    int err = errno;
    const uint32_t both = EPOLLIN | EPOLLOUT;
    if (r < 0 && err == EAGAIN && !read_since[fd] && (watched[fd] & both) == both) {
        int out = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (out >= 0) {
            if (write(out, "x", 1) != 1) {
            }
            close(out);
        }
    }
    read_since[fd] = true;
    errno = err;
    return r;
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc's are reserved names
extern "C" int eventfd(unsigned int initval, int flags)
{
    using real_fn = int (*)(unsigned int, int);
    static real_fn real = (real_fn)dlsym(RTLD_NEXT, "eventfd");
    if (getenv("FAIL_EVENTFD")) {
        errno = EMFILE;
        return -1;
    }
    return real(initval, flags);
}

static void strip_epollin_on_hangup(struct epoll_event *evs, int n)
{
    if (getenv("STRIP_EPOLLIN_ON_HANGUP"))
        for (int i = 0; i < n; i++)
            if (evs[i].events & (EPOLLERR | EPOLLHUP))
                evs[i].events &= ~(uint32_t)EPOLLIN;
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc's are reserved names
extern "C" int epoll_wait(int epfd, struct epoll_event *evs, int max, int timeout)
{
    using real_fn = int (*)(int, struct epoll_event *, int, int);
    static real_fn real = (real_fn)dlsym(RTLD_NEXT, "epoll_wait");
    int n = real(epfd, evs, max, timeout);
    strip_epollin_on_hangup(evs, n);
    return n;
}

// FAIL_ACCEPT=EPROTO: the first accept takes the pending connection, closes
// it and fails with EPROTO, as the kernel does for a connection that failed
// before it was taken. FAIL_ACCEPT=ENOBUFS: the first accept fails with
// ENOBUFS and leaves the connection pending.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc's are reserved names
extern "C" int accept(int fd, struct sockaddr *sa, socklen_t *len)
{
    using real_fn = int (*)(int, struct sockaddr *, socklen_t *);
    static real_fn real = (real_fn)dlsym(RTLD_NEXT, "accept");
    static bool failed = false;
    const char *how = getenv("FAIL_ACCEPT");
    if (how && !failed) {
        failed = true;
        if (strcmp(how, "EPROTO") == 0) {
            int c = real(fd, sa, len);
            if (c >= 0)
                close(c);
            errno = EPROTO;
        } else {
            errno = ENOBUFS;
        }
        return -1;
    }
    return real(fd, sa, len);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc's are reserved names
extern "C" int clock_gettime(clockid_t id, struct timespec *t)
{
    using real_fn = int (*)(clockid_t, struct timespec *);
    static real_fn real = (real_fn)dlsym(RTLD_NEXT, "clock_gettime");
    static long leaps = 0;
    int r = real(id, t);
    if (r == 0 && id == CLOCK_MONOTONIC && getenv("EVERY_TURN_OVER_AT_ONCE"))
        t->tv_sec += ++leaps;
    return r;
}

// FAIL_LIBEVENT=NAME: libevent's constructor NAME returns NULL, as it does
// when it cannot allocate or set up. The programs without libevent never
// call these.
struct event_base;
struct event_config;
struct event;
struct bufferevent;

static bool fails(const char *name)
{
    const char *which = getenv("FAIL_LIBEVENT");
    return which && strcmp(which, name) == 0;
}

extern "C" struct event_config *event_config_new()
{
    using real_fn = struct event_config *(*)();
    static real_fn real = (real_fn)dlsym(RTLD_NEXT, "event_config_new");
    return fails("event_config_new") ? nullptr : real();
}

extern "C" struct event_base *event_base_new_with_config(const struct event_config *cfg)
{
    using real_fn = struct event_base *(*)(const struct event_config *);
    static real_fn real = (real_fn)dlsym(RTLD_NEXT, "event_base_new_with_config");
    return fails("event_base_new_with_config") ? nullptr : real(cfg);
}

extern "C" struct event *event_new(struct event_base *base, int fd, short what,
                                   void (*cb)(int, short, void *), void *arg)
{
    using real_fn =
        struct event *(*)(struct event_base *, int, short, void (*)(int, short, void *), void *);
    static real_fn real = (real_fn)dlsym(RTLD_NEXT, "event_new");
    return fails("event_new") ? nullptr : real(base, fd, what, cb, arg);
}

extern "C" struct bufferevent *bufferevent_socket_new(struct event_base *base, int fd, int options)
{
    using real_fn = struct bufferevent *(*)(struct event_base *, int, int);
    static real_fn real = (real_fn)dlsym(RTLD_NEXT, "bufferevent_socket_new");
    return fails("bufferevent_socket_new") ? nullptr : real(base, fd, options);
}
