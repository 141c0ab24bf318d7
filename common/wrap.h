// Socket wrapper library shared by both servers.
#pragma once

#include <stdint.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>

struct epoll_event;

// These end the process on failure: they print the call's fixed text in
// perror form and exit with status 255 (tcp4bind with status 1 for an
// address text that does not convert). A caller never sees a failure,
// with the one exception named at Accept.
[[noreturn]] void perr_exit(const char *s);
int Socket(int family, int type, int protocol);
int Bind(int fd, const struct sockaddr *sa, socklen_t salen);
int Listen(int fd, int backlog);
// Retries after EINTR. A connection that failed before it was taken
// (ECONNABORTED, EPROTO and the other network errors accept(2) names) is
// skipped: Accept takes the next one if one is queued, else returns
// accept_none. Out of descriptors or memory (EMFILE, ENFILE, ENOBUFS,
// ENOMEM) it prints "accept error: ..." and returns accept_shed when it
// reset the pending connection through the spare descriptor, so that a
// level-triggered listener does not stay readable for ever, or accept_stuck
// when it could not take the connection even so.
static const int accept_shed = -1;
static const int accept_stuck = -2;
static const int accept_none = -3;
int Accept(int fd, struct sockaddr *sa, socklen_t *salenptr);
// Opens the spare descriptor that Accept sheds with, unless it is open; a
// server calls it at start, with its other descriptors.
void reserve_spare_fd();
int Connect(int fd, const struct sockaddr *sa, socklen_t salen);
int Close(int fd);
// A TCP socket bound to port on IP (dotted text), or on every local IPv4
// address when IP is null; not yet listening.
int tcp4bind(uint16_t port, const char *IP);

// These never print or end the process: a failure is -1 with errno as read
// or write left it. EINTR is retried; EAGAIN on a non-blocking descriptor
// is a failure like any other.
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

// Helpers of the two servers.

// A server's listening socket and its epoll instance, which watches it
// level-triggered. The listener is paused while a pending connection can be
// neither taken nor shed: watching it then would spin.
static const int accept_pause_ms = 500;
struct listener {
    int fd;
    int epfd;
    int wake_fd;            // an eventfd the first ending signal writes (signals.h)
    long long resume_at_ms; // 0: watched
};
// tcp4bind on every local address, Listen, epoll_create, the wake-up
// eventfd, the spare descriptor, and the registration of the listener and
// the wake-up descriptor; a failure of any but the registrations ends the
// process.
struct listener start_listener(uint16_t port, int backlog);
// Whether a report is the listener's, or the wake-up descriptor's; no
// server knows their data words.
bool is_listener(const struct listener *l, const struct epoll_event *ev);
bool is_wakeup(const struct listener *l, const struct epoll_event *ev);
// Takes the connections already queued, up to accept_batch of them, so
// that a storm cannot starve the clients already served: each is announced
// with format (given the peer's dotted address and port), made non-blocking
// and handed to take. Stops at an empty queue, and at a connection that was
// shed or could not be taken, when the listener is paused: one shed, and
// one pause message, per report.
static const int accept_batch = 1000;
void accept_queued(struct listener *l, const char *format, void (*take)(int epfd, int fd));
// Writes out the pass's log, ends the server if an ending signal came
// (signals.h), and waits for at most max reports with the
// listener's pause: the wait ends when a pause is due to end, and a pause
// that is over is lifted after it. Its result, with errno as the wait left
// it.
int wait_for_events(struct listener *l, struct epoll_event *evs, int max);

// A client's turn: how long one report of one client may be served before
// the others get theirs, so that one whose data never stops cannot make the
// others wait. Measured in time, not bytes, because what a byte costs
// differs by far between the servers and the machines; each server gives
// its own length and why.
struct turn {
    long long ends_at_us;
};
struct turn start_turn(long us);
bool turn_over(const struct turn *t);

// epoll_ctl with a record of events and data word built here; its result.
int epoll_watch(int epfd, int op, int fd, uint32_t events, uint64_t data);
// Registers a new connection; one that cannot be watched is closed after
// "epoll_ctl: MESSAGE" on standard error. False then.
bool watch_client(int epfd, int fd, uint32_t events, uint64_t data);
// The one way a server ends a client: out of the epoll instance (quietly
// when it was never in), then closed with the plain close, whose failure
// never ends the server.
void close_client(int epfd, int fd);

// Raises the soft descriptor limit to the hard one, but to no more than
// most. Quiet: a limit that cannot be raised is kept.
void raise_fd_limit(rlim_t most);
