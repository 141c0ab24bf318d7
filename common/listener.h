// A server's listening socket: its set-up, taking the connections queued
// on it one at a time, and its pause. No epoll call is made here, and no
// connection is announced, set up or registered: the server does each, in
// its own loop, and registers the listener, pauses it and watches it again,
// as these functions say.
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
    int taken;              // in the report under way
    long long resume_at_ms; // 0: watched
};
// tcp4bind on every local address, then Listen; not yet registered.
struct listener start_listener(uint16_t port, int backlog);
// The listener's data word in the epoll set: its descriptor, which no
// client's word equals.
uint64_t listener_word(const struct listener *l);
bool is_listener(const struct listener *l, const struct epoll_event *ev);

// A connection taken: its peer's dotted address and port (host order), for
// the announcement.
struct accepted {
    char ip[16];
    int port;
};
// One connection of a report of the listener per call, so that the server
// announces, sets up and registers each in its own loop: its descriptor,
// with its peer in *a, or one of Accept's named ends (wrap.h), after which
// the next call begins the next report. The first of a report is accepted
// at once, since the report says one is queued. A later one is accepted
// only if one is queued still, so that the blocking accept never waits.
// What each end means for the report:
//  - accept_none: the queue is empty;
//  - accept_shed: the report ends there, so one message is said per record;
//  - accept_stuck: the listener is to be paused until pause_timeout runs out;
//  - accept_batch_full: the report has handed out accept_batch, so that a
//    storm cannot starve the clients already served; the listener is
//    level-triggered, so the rest are reported at the next wait.
static const int accept_batch = 1000;
int next_connection(struct listener *l, struct accepted *a);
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
