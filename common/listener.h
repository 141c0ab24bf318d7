// Taking connections: a server's listening socket, its set-up, the
// connections queued on it taken one at a time, the batch, the spare
// descriptor and shedding when descriptors run out, and the pause when not
// even shedding makes room. Also the descriptor limit that bounds how many
// clients there can be. Two words of epoll's: a report is one record a
// wait returns, a descriptor ready and what for (here, the listener with a
// connection queued); a data word is the 64 bits the server stores with a
// descriptor when it registers it, handed back in each report of it.
// No epoll call is made here, and no connection is announced, set up or
// registered: the server does each, in its own loop, and registers the
// listener, pauses it and watches it again, as these functions say.
// Conventions: start_listener ends the process on failure, as wrap.h's
// wrappers do, and next_connection on a failure of Accept's that ends it
// (wrap.h); the others never fail.
#pragma once

#include <stdint.h>
#include <sys/resource.h>

struct epoll_event;

// Raises the soft descriptor limit to the hard one, but to no more than
// most. Quiet: a limit that cannot be raised is kept.
void raise_fd_limit(rlim_t most);

// The listener is paused (registered for no event) while a pending
// connection can be neither taken nor shed: watched, it would be in every
// wait's records, and the server would spin.
static const int accept_pause_ms = 500;
struct listener {
    int fd;
    int taken;              // in the report under way
    long long resume_at_ms; // 0: watched
};
// tcp4bind on every local address, then Listen, and the spare descriptor
// opened ("open error" ends the process); not yet registered.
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
// How a report's connections end, in place of a descriptor. All are below
// -1, so none reads as the stream functions' -1 with errno.
enum listener_end {
    // The queue is empty, or the connection queued was lost before it was
    // taken.
    queue_empty = -2,
    // Out of descriptors or memory, a pending connection was taken through
    // the spare descriptor and reset, so that a level-triggered listener
    // does not stay readable for ever. The report ends there, so one
    // "accept error" is said per record.
    connection_shed = -3,
    // One could not be taken even by shedding: the listener is to be
    // paused until pause_timeout runs out.
    listener_stuck = -4,
    // The report has handed out accept_batch, so that a storm cannot starve
    // the clients already served; the listener is level-triggered, so the
    // rest are reported at the next wait.
    batch_full = -5,
};
// One connection of a report of the listener (one record of it a wait
// returned) per call, so that the server announces, sets up and registers
// each in its own loop: its descriptor, with its peer in *a, or one of the
// ends above, after which the next call begins the next report. The first
// of a report is accepted at once, since the report says one is queued. A
// later one is accepted only if one is queued still, so that the blocking
// accept never waits.
static const int accept_batch = 1000;
int next_connection(struct listener *l, struct accepted *a);

// The wait's time-out for the pause: -1 (none) while the listener is
// watched, else the milliseconds until the pause ends.
int pause_timeout(const struct listener *l);
// After a wait: true once, when the pause has ended; the server then
// watches the listener again.
bool pause_over(struct listener *l);
