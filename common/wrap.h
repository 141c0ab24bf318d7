// Socket wrapper library shared by both servers.
//
// The wrappers of the socket calls never return a failure: they print the
// call's fixed text in perror form and end the process with status 255.
// The one exception is Accept when the process is out of descriptors.
#pragma once

#include <stdint.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>

[[noreturn]] void perr_exit(const char *s);

int Socket(int family, int type, int protocol);
int Bind(int fd, const struct sockaddr *sa, socklen_t salen);
int Listen(int fd, int backlog);
// Retries after EINTR and ECONNABORTED. Out of descriptors (EMFILE, ENFILE)
// it drops the pending connection, prints "accept error: ..." and returns -1,
// so a level-triggered listener does not stay readable for ever.
int Accept(int fd, struct sockaddr *sa, socklen_t *salenptr);
int Connect(int fd, const struct sockaddr *sa, socklen_t salen);
int Close(int fd);

// A TCP socket bound to port on IP (dotted text), or on every local IPv4
// address when IP is null; not yet listening. A text that does not convert
// ends the process with status 1.
int tcp4bind(uint16_t port, const char *IP);

// Raises the soft descriptor limit to the hard one, but to no more than
// most. Quiet: a limit that cannot be raised is kept.
void raise_fd_limit(rlim_t most);
