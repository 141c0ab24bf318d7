// The socket wrappers and the stream functions, shared by both servers.
// They make no epoll call and write only through the output's writer
// (console.h). One error convention for each family:
//  - the socket wrappers, Socket to tcp4bind, end the process on failure:
//    they print the call's fixed text in perror form and exit with status
//    255 (tcp4bind with status 1 for an address text that does not
//    convert), so a caller never sees a failure;
//  - Accept, among them, ends the process as they do, but for a
//    connection lost or a shortage it returns a named end (enum
//    accept_end, below -1), and the caller goes on;
//  - the stream functions, Read to Readline, never print or end the
//    process: a failure is -1 with errno as read or write left it.
#pragma once

#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

[[noreturn]] void perr_exit(const char *s);
int Socket(int family, int type, int protocol);
int Bind(int fd, const struct sockaddr *sa, socklen_t salen);
int Listen(int fd, int backlog);
// One errno ladder: EINTR is retried. A connection that failed before it
// was taken (ECONNABORTED, EPROTO and the other network errors accept(2)
// names) returns accept_lost. Out of descriptors or memory (EMFILE,
// ENFILE, ENOBUFS, ENOMEM) it prints "accept error: ..." and returns
// accept_short, the connection still queued. Anything else ends the
// process with "accept error: ...".
int Accept(int fd, struct sockaddr *sa, socklen_t *salenptr);
// Accept's named ends, in place of a descriptor. Both are below -1, so
// neither reads as the stream functions' -1 with errno, and below the
// listener's own (listener.h), which a caller may pass along beside them.
enum accept_end {
    accept_lost = -6,
    accept_short = -7,
};
int Connect(int fd, const struct sockaddr *sa, socklen_t salen);
int Close(int fd);
// A TCP socket bound to port on IP (dotted text), or on every local IPv4
// address when IP is null; not yet listening.
int tcp4bind(uint16_t port, const char *IP);

// EINTR is retried; EAGAIN on a non-blocking descriptor is a failure like
// any other.
ssize_t Read(int fd, void *ptr, size_t nbytes);
ssize_t Write(int fd, const void *ptr, size_t nbytes);
// The full count, or fewer when the stream ends first.
ssize_t Readn(int fd, void *vptr, size_t n);
ssize_t Writen(int fd, const void *vptr, size_t n);
// Reads a line, its line feed included, of at most maxlen - 1 bytes and
// NUL-terminates it; 0 at end of stream with nothing stored. Bytes come
// through one 100-byte buffer for the whole process: what is left in it
// after a line goes to the next call, whatever descriptor that call names.
// Only a result of 0 or -1 shows the buffer empty.
ssize_t Readline(int fd, void *vptr, size_t maxlen);
// Empties the line reader's buffer, dropping what it holds.
void drop_read_buffer();
