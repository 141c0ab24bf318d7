/*
 * Wraps the IPv4 TCP calls so that callers get a descriptor, or -1 on failure. bound_tcp underlies
 * listen_tcp and port_taken; connect_tcp makes one attempt, which connect_when_ready and
 * connect_from_high_port repeat until their time is up. The reading functions poll before each
 * recv, against an end time fixed on entry, so data that trickles in cannot stretch the wait. A
 * descriptor returned to the caller is the caller's to close.
 */
#include "sockets.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace support
{

// A TCP socket with address reuse bound to address and port; -1 with errno
// as bind left it.
int bound_tcp(uint32_t address, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0) {
        // close may set errno itself, and port_taken tells a port in use from other failures by
        // the errno of bind.
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Tries the bind and gives the port up again at once. errno is read only when bound_tcp failed, so
// the close of a successful probe cannot disturb the answer.
bool port_taken(uint16_t port)
{
    int fd = bound_tcp(INADDR_ANY, port);
    if (fd >= 0)
        close(fd);
    return fd < 0 && errno == EADDRINUSE;
}

int connect_tcp(uint16_t port, uint16_t local_port, int rcvbuf, bool nonblocking,
                uint16_t *bound_port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    // The window scale is settled in the handshake, so a buffer size set after connecting would
    // come too late to shape it.
    if (rcvbuf)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (local_port || bound_port) {
        int one = 1;
        if (local_port)
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // With local_port 0 the kernel picks a free port during bind, which is how bound_port can
        // be filled before the connect.
        a.sin_port = htons(local_port);
        if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0) {
            close(fd);
            return -1;
        }
        if (bound_port)
            *bound_port = support::local_port(fd);
    }
    // The same address structure now names the peer: loopback stays, only the port changes.
    a.sin_port = htons(port);
    if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0 &&
        !(nonblocking && errno == EINPROGRESS)) {
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t local_port(int fd)
{
    struct sockaddr_in a = {};
    socklen_t len = sizeof a;
    getsockname(fd, (struct sockaddr *)&a, &len);
    return ntohs(a.sin_port);
}

int listen_tcp(uint16_t port, int backlog)
{
    int fd = bound_tcp(INADDR_LOOPBACK, port);
    if (fd >= 0 && listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A timeout and a failed poll both give -1. Polling first keeps accept4 from blocking when nobody
// connects.
int accept_within(int lfd, millis deadline)
{
    struct pollfd p = {lfd, POLLIN, 0};
    if (poll(&p, 1, (int)deadline.count()) != 1)
        return -1;
    return accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
}

int connect_when_ready(uint16_t port, uint16_t local_port, millis deadline)
{
    auto end = clock::now() + deadline;
    for (;;) {
        int fd = connect_tcp(port, local_port);
        if (fd >= 0 || clock::now() >= end)
            return fd;
        std::this_thread::sleep_for(10ms);
    }
}

int connect_from_high_port(uint16_t port)
{
    auto end = clock::now() + patience;
    // Walks 61000 to 61999 and then starts over at 61000; a refused attempt moves on to the next
    // port too, after its pause.
    for (uint16_t local = 61000;; local = local < 61999 ? local + 1 : 61000) {
        int fd = connect_tcp(port, local);
        if (fd >= 0 || clock::now() >= end)
            return fd;
        if (errno == ECONNREFUSED) // not listening yet
            std::this_thread::sleep_for(10ms);
    }
}

bool send_all(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE failure instead of a SIGPIPE that would
        // end the process. A short count is normal, so the loop goes on from done.
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

std::string recv_n(int fd, size_t n, millis deadline)
{
    auto end = clock::now() + deadline;
    std::string got;
    char buf[65536];
    while (got.size() < n) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, remaining_ms(end)) <= 0)
            break;
        // Asks for no more than is still missing, so bytes beyond n stay in the socket for the
        // next read.
        ssize_t r = recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
        if (r <= 0)
            break;
        got.append(buf, (size_t)r);
    }
    return got;
}

bool recv_to_eof(int fd, std::string *got, millis deadline)
{
    auto end = clock::now() + deadline;
    char buf[65536];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, remaining_ms(end)) <= 0)
            return false;
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        // A receive error, such as a reset, counts as the end of the stream just as a close does.
        if (r <= 0)
            return true;
        if (got)
            got->append(buf, (size_t)r);
    }
}

void reset_close(int fd)
{
    // Lingering for zero seconds makes close drop unsent data and send a reset instead of a normal
    // FIN.
    struct linger l = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

} // namespace support
