// bytes_received (sockets.h), in a file of its own: <linux/tcp.h>, which
// has the counter, clashes with <netinet/tcp.h>.
#include "sockets.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

namespace support
{

uint64_t bytes_received(int fd)
{
    struct tcp_info info = {};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
        return 0;
    return info.tcpi_bytes_received;
}

} // namespace support
