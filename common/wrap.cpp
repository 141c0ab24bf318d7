#include "wrap.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Kept open so that, out of descriptors, Accept can free one to take the
// pending connection and drop it.
static int spare_fd = -1;

void perr_exit(const char *s)
{
    perror(s);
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

// The listener is blocking: accept only what poll says is still queued.
static void shed_pending_connection(int fd)
{
    if (spare_fd >= 0) {
        close(spare_fd);
        spare_fd = -1;
    }
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
        int c = accept(fd, nullptr, nullptr);
        if (c >= 0)
            close(c);
    }
    keep_spare_fd();
}

int Accept(int fd, struct sockaddr *sa, socklen_t *salenptr)
{
    keep_spare_fd();
    for (;;) {
        int n = accept(fd, sa, salenptr);
        if (n >= 0)
            return n;
        if (errno == ECONNABORTED || errno == EINTR)
            continue;
        if (errno != EMFILE && errno != ENFILE)
            perr_exit("accept error");
        int err = errno;
        shed_pending_connection(fd);
        errno = err;
        perror("accept error");
        return -1;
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
        perror(IP);
        exit(1);
    }
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    int opt = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &opt, sizeof opt);
    Bind(fd, (struct sockaddr *)&addr, sizeof addr);
    return fd;
}

void raise_fd_limit(rlim_t most)
{
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return;
    lim.rlim_cur = lim.rlim_max < most ? lim.rlim_max : most;
    setrlimit(RLIMIT_NOFILE, &lim);
}
