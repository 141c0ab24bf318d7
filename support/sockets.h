// Loopback sockets for tests and benchmarks: connecting, listening, sending
// and reading, each read and connect within a deadline.
#pragma once

#include <stdint.h>

#include <string>

#include "deadline.h"

namespace support
{

// A TCP socket with address reuse bound to address (host order) and port;
// -1 with errno as bind left it.
int bound_tcp(uint32_t address, uint16_t port);
// Another socket holds the port on every local address.
bool port_taken(uint16_t port);

// Connects to 127.0.0.1:port, trying again until the server listens.
int connect_when_ready(uint16_t port, uint16_t local_port = 0, millis deadline = patience);
// The same from a local port with its top bit set, above the kernel's
// ephemeral range (so no other connection holds it, where tests share the
// host's loopback); the next such port when one still waits out TIME_WAIT.
int connect_from_high_port(uint16_t port);
// rcvbuf, when set, is the socket's receive buffer, set before connecting.
// A non-blocking connect returns at once, the handshake under way. With
// bound_port, the socket is bound before it connects (to local_port, or to
// a free port) and its port stored there: a socket the peer reset names
// port 0 afterwards, unless it asked for its port by number.
int connect_tcp(uint16_t port, uint16_t local_port = 0, int rcvbuf = 0, bool nonblocking = false,
                uint16_t *bound_port = nullptr);
uint16_t local_port(int fd);
// A listener on 127.0.0.1:port, and one connection from it (-1 past the deadline).
int listen_tcp(uint16_t port, int backlog = 128);
int accept_within(int lfd, millis deadline = patience);
bool send_all(int fd, const std::string &data);
// Reads until n bytes came, the stream ended, or the deadline passed.
std::string recv_n(int fd, size_t n, millis deadline = patience);
// Reads until the peer closes; false past the deadline.
bool recv_to_eof(int fd, std::string *got, millis deadline = patience);
void reset_close(int fd);
// The bytes the connection has received in all, read or not, and one for
// the peer's FIN: a reset that drops the unread ones leaves the count.
uint64_t bytes_received(int fd);
// The bytes of ours the peer has acknowledged: in its receive queue or read.
uint64_t bytes_acked(int fd);

} // namespace support
