#include "unread.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// Sends one diagnostics request, a netlink header and its body, and takes
// its one answer into buf: the answer's length, or -1 (no such socket, or
// no diagnostics here).
static ssize_t ask_diag(void *req, size_t len, char *buf, size_t size)
{
    struct nlmsghdr *ask = (struct nlmsghdr *)req;
    ask->nlmsg_len = (unsigned)len;
    ask->nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask->nlmsg_flags = NLM_F_REQUEST;
    int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0)
        return -1;
    struct sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    ssize_t n = -1;
    // The answer is queued before sendto returns; only the output bound's
    // alarm can cut the recv short, and then it is taken again.
    if (sendto(nl, req, len, 0, (struct sockaddr *)&kernel, sizeof kernel) == (ssize_t)len)
        do
            n = recv(nl, buf, size, 0);
        while (n < 0 && errno == EINTR);
    close(nl);
    const struct nlmsghdr *h = (const struct nlmsghdr *)buf;
    if (n < (ssize_t)sizeof *h || !NLMSG_OK(h, (size_t)n) || h->nlmsg_type != SOCK_DIAG_BY_FAMILY)
        return -1; // NLMSG_ERROR: ENOENT for a socket not on this host
    return n;
}

// The attribute of the given type in a Unix socket's answer, or nullptr.
static const struct rtattr *unix_attr(const char *buf, ssize_t n, unsigned short type)
{
    const struct nlmsghdr *h = (const struct nlmsghdr *)buf;
    const struct unix_diag_msg *m = (const struct unix_diag_msg *)NLMSG_DATA(h);
    int left = (int)h->nlmsg_len - (int)NLMSG_LENGTH(sizeof *m);
    if ((ssize_t)h->nlmsg_len > n || left < 0)
        return nullptr;
    for (const struct rtattr *a = (const struct rtattr *)(m + 1); RTA_OK(a, left);
         a = RTA_NEXT(a, left))
        if (a->rta_type == type)
            return a;
    return nullptr;
}

// What the diagnostics show of the Unix socket with inode ino.
static const struct rtattr *ask_unix(unsigned ino, unsigned show, unsigned short type, char *buf,
                                     size_t size)
{
    struct {
        struct nlmsghdr h;
        struct unix_diag_req r;
    } req = {};
    req.r.sdiag_family = AF_UNIX;
    req.r.udiag_states = ~0u;
    req.r.udiag_ino = ino;
    req.r.udiag_show = show;
    req.r.udiag_cookie[0] = req.r.udiag_cookie[1] = INET_DIAG_NOCOOKIE;
    ssize_t n = ask_diag(&req, sizeof req, buf, size);
    return n < 0 ? nullptr : unix_attr(buf, n, type);
}

// The peer's unread bytes: the peer is found by this socket's inode, then
// asked for its receive queue.
static long long unix_unread(const struct stat *st)
{
    char buf[1024] __attribute__((aligned(NLMSG_ALIGNTO)));
    const struct rtattr *peer =
        ask_unix((unsigned)st->st_ino, UDIAG_SHOW_PEER, UNIX_DIAG_PEER, buf, sizeof buf);
    if (peer == nullptr || RTA_PAYLOAD(peer) < sizeof(unsigned))
        return -1;
    unsigned peer_ino;
    memcpy(&peer_ino, RTA_DATA(peer), sizeof peer_ino);
    const struct rtattr *q = ask_unix(peer_ino, UDIAG_SHOW_RQLEN, UNIX_DIAG_RQLEN, buf, sizeof buf);
    if (q == nullptr || RTA_PAYLOAD(q) < sizeof(struct unix_diag_rqlen))
        return -1;
    struct unix_diag_rqlen rq;
    memcpy(&rq, RTA_DATA(q), sizeof rq);
    return rq.udiag_rqueue;
}

// The unread bytes of the TCP socket whose local end is this one's remote
// end, found only when that socket is on this host.
static long long tcp_peer_unread(int fd)
{
    struct sockaddr_storage self = {}, peer = {};
    socklen_t self_len = sizeof self, peer_len = sizeof peer;
    if (getsockname(fd, (struct sockaddr *)&self, &self_len) != 0 ||
        getpeername(fd, (struct sockaddr *)&peer, &peer_len) != 0 ||
        self.ss_family != peer.ss_family)
        return -1;
    struct {
        struct nlmsghdr h;
        struct inet_diag_req_v2 r;
    } req = {};
    req.r.sdiag_family = (unsigned char)self.ss_family;
    req.r.sdiag_protocol = IPPROTO_TCP;
    req.r.idiag_states = ~0u;
    struct inet_diag_sockid *id = &req.r.id;
    id->idiag_cookie[0] = id->idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // The peer socket's own end is its source: our remote end.
    if (self.ss_family == AF_INET) {
        const struct sockaddr_in *s = (const struct sockaddr_in *)&self;
        const struct sockaddr_in *p = (const struct sockaddr_in *)&peer;
        id->idiag_sport = p->sin_port;
        id->idiag_dport = s->sin_port;
        memcpy(id->idiag_src, &p->sin_addr, sizeof p->sin_addr);
        memcpy(id->idiag_dst, &s->sin_addr, sizeof s->sin_addr);
    } else if (self.ss_family == AF_INET6) {
        const struct sockaddr_in6 *s = (const struct sockaddr_in6 *)&self;
        const struct sockaddr_in6 *p = (const struct sockaddr_in6 *)&peer;
        id->idiag_sport = p->sin6_port;
        id->idiag_dport = s->sin6_port;
        memcpy(id->idiag_src, &p->sin6_addr, sizeof p->sin6_addr);
        memcpy(id->idiag_dst, &s->sin6_addr, sizeof s->sin6_addr);
    } else {
        return -1;
    }
    char buf[1024] __attribute__((aligned(NLMSG_ALIGNTO)));
    ssize_t n = ask_diag(&req, sizeof req, buf, sizeof buf);
    const struct nlmsghdr *h = (const struct nlmsghdr *)buf;
    if (n < 0 || h->nlmsg_len < NLMSG_LENGTH(sizeof(struct inet_diag_msg)))
        return -1;
    return ((const struct inet_diag_msg *)NLMSG_DATA(h))->idiag_rqueue;
}

// A socket option's value, or -1.
static int sock_opt(int fd, int name)
{
    int v = -1;
    socklen_t len = sizeof v;
    return getsockopt(fd, SOL_SOCKET, name, &v, &len) == 0 ? v : -1;
}

long long unread_by_reader(int fd)
{
    struct stat st;
    int n;
    if (fstat(fd, &st) != 0)
        return -1;
    if (S_ISFIFO(st.st_mode))
        return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
    if (!S_ISSOCK(st.st_mode))
        return -1;
    if (sock_opt(fd, SO_TYPE) != SOCK_STREAM)
        return -1;
    if (sock_opt(fd, SO_DOMAIN) == AF_UNIX)
        return unix_unread(&st);
    if (sock_opt(fd, SO_PROTOCOL) != IPPROTO_TCP || ioctl(fd, SIOCOUTQ, &n) != 0)
        return -1;
    long long peer = tcp_peer_unread(fd);
    return peer < 0 ? n : n + peer;
}
