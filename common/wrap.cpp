/*
 * Wraps the socket calls so that a failed set-up step ends the process, while the stream functions
 * hand failures back to the caller. Read and Write make one transfer; Readn and Writen repeat
 * until the count is met. Readline takes its bytes singly from my_read, which refills a static
 * buffer without any lock, so two threads must not read lines at once. Read and Readn go past that
 * buffer and miss what it still holds.
 */
#include "wrap.h"

#include "console.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// The line reader: one buffer for the whole process.
static int read_cnt;
// The next byte to hand out, meaningful only while read_cnt is above 0.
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
    for (;;) {
        int n = accept(fd, sa, salenptr);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (connection_lost(errno))
            return accept_lost;
        if (out_of_resources(errno)) {
            perror_in_order("accept error");
            return accept_short;
        }
        // Does not return, so the loop repeats only after EINTR.
        perr_exit("accept error");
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
    // Must come before Bind: it lets a restarted server take the port while old connections linger
    // in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &opt, sizeof opt);
    Bind(fd, (struct sockaddr *)&addr, sizeof addr);
    return fd;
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
        // An interrupted read counts as 0 bytes, so the sums below change nothing and the loop
        // tries again.
        if (nread < 0 && errno == EINTR)
            nread = 0;
        else if (nread < 0)
            return -1;
        else if (nread == 0)
            break;
        nleft -= (size_t)nread;
        ptr += nread;
    }
    // With n 10 and reads of 4, 3 and then the end, nleft is 3 and the result 7.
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
        // A partial write goes on from where it stopped; a later failure returns -1 without
        // telling how much had gone out.
        nleft -= (size_t)nwritten;
        ptr += nwritten;
    }
    return (ssize_t)n;
}

static ssize_t my_read(int fd, char *ptr)
{
    // A failed read leaves -1 in read_cnt, which counts as empty here, so the next call reads
    // afresh.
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
    // Keeps one place for the NUL: with maxlen 5, "abcdefg\n" comes back as "abcd", then "efg\n".
    while (stored + 1 < maxlen) {
        char c;
        ssize_t rc = my_read(fd, &c);
        if (rc < 0)
            return -1;
        // A last line without a line feed is still returned; the next call then finds the end.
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
    // Clearing the count is enough, since my_read resets read_ptr when it refills.
    read_cnt = 0;
}
