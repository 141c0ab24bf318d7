// A server's listening socket: its set-up, taking the connections queued
// on it, and its pause. No epoll call is made here: the server registers
// the listener, pauses it and watches it again, as these functions say.
// Conventions: start_listener ends the process on failure (wrap.h); the
// others never fail.
#pragma once

#include <stdint.h>

struct epoll_event;

// The listener is paused (registered for no event) while a pending
// connection can be neither taken nor shed (wrap.h, Accept): watched, it
// would be in every wait's records, and the server would spin.
static const int accept_pause_ms = 500;
struct listener {
    int fd;
    long long resume_at_ms; // 0: watched
};
// tcp4bind on every local address, then Listen; not yet registered.
struct listener start_listener(uint16_t port, int backlog);
// The listener's data word in the epoll set: its descriptor, which no
// client's word equals.
uint64_t listener_word(const struct listener *l);
bool is_listener(const struct listener *l, const struct epoll_event *ev);

// Takes the connections already queued, up to accept_batch of them, so
// that a storm cannot starve the clients already served: each is announced
// with format (given the peer's dotted address and port), made non-blocking
// and handed to take with epfd. Stops at an empty queue, and at a
// connection that was shed or could not be taken. True when the listener
// is to be paused: a connection could not be taken even by shedding; one
// shed, and one pause message, per record of the listener.
static const int accept_batch = 1000;
bool accept_queued(struct listener *l, int epfd, const char *format,
                   void (*take)(int epfd, int fd));
// The wait's time-out for the pause: -1 (none) while the listener is
// watched, else the milliseconds until the pause ends.
int pause_timeout(const struct listener *l);
// After a wait: true once, when the pause has ended; the server then
// watches the listener again.
bool pause_over(struct listener *l);

// A connection taken that cannot be watched (the registration failed, as
// its errno says): "epoll_ctl: MESSAGE" on standard error, and it is
// closed. It was never in the epoll set.
void drop_unwatched(int fd);
