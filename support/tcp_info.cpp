// bytes_received and bytes_acked (sockets.h), in a file of its own: <linux/tcp.h>, which
// has the counter, clashes with <netinet/tcp.h>.
#include "sockets.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

namespace support
{

// Zeros where the socket has none.
static struct tcp_info info_of(int fd)
{
    struct tcp_info info = {};
    socklen_t len = sizeof info;
    getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len);
    return info;
}

uint64_t bytes_received(int fd)
{
    return info_of(fd).tcpi_bytes_received;
}

uint64_t bytes_acked(int fd)
{
    return info_of(fd).tcpi_bytes_acked;
}

} // namespace support
