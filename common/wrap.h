// The socket wrappers and the stream functions, shared by both servers.
// They make no epoll call and write only through the output's writer
// (console.h). One error convention for each family:
//  - the socket wrappers, Socket to tcp4bind, end the process on failure:
//    they print the call's fixed text in perror form and exit with status
//    255 (tcp4bind with status 1 for an address text that does not
//    convert), so a caller never sees a failure;
//  - Accept, among them, ends the process as they do, but for a
//    connection lost or a shortage it returns a named end (enum
//    accept_end, below -1), and the server goes on;
//  - the stream functions, Read to Readline, never print or end the
//    process: a failure is -1 with errno as read or write left it;
//  - connection_queued answers yes or no, and reserve_spare_fd ends the
//    process as the wrappers do.
#pragma once

#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

[[noreturn]] void perr_exit(const char *s);
int Socket(int family, int type, int protocol);
int Bind(int fd, const struct sockaddr *sa, socklen_t salen);
int Listen(int fd, int backlog);
// The spare: a descriptor kept open on /dev/null, which Accept gives up
// when no other is left, to take a pending connection and reset it (shed
// it). Opens it unless it is open; a server calls it at start, with its
// other descriptors.
void reserve_spare_fd();
// One errno ladder: EINTR is retried. A connection that failed before it
// was taken (ECONNABORTED, EPROTO and the other network errors accept(2)
// names) is skipped: Accept takes the next one if one is queued, else
// returns accept_none. Out of descriptors or memory (EMFILE, ENFILE,
// ENOBUFS, ENOMEM) it prints "accept error: ..." and returns accept_shed
// or accept_stuck. Anything else ends the process with "accept error: ...".
int Accept(int fd, struct sockaddr *sa, socklen_t *salenptr);
// The named ends a server's accept loop meets, in place of a descriptor.
// All are below -1, so none reads as the stream functions' -1 with errno.
enum accept_end {
    // A pending connection was reset through the spare descriptor, so that
    // a level-triggered listener does not stay readable for ever.
    accept_shed = -2,
    // One could not be taken even by shedding: the listener is to pause.
    accept_stuck = -3,
    // Nothing is queued, or the connection queued was lost before it was taken.
    accept_none = -4,
    // The listener's own (next_connection, listener.h): the report has
    // handed out its batch, and the rest wait for the next wait.
    accept_batch_full = -5,
};
// Whether a connection waits on a listening socket, at once.
bool connection_queued(int fd);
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
