// echo_server: an edge-triggered epoll echo server on port 8000.
// Every byte a client sends goes back to it in writes of at most 4 bytes,
// and each 4-byte chunk read is copied, NUL-padded, to standard output.
// The listener is level-triggered and blocking: a connection left queued is
// reported again, and accept is called only when one is known to be queued
// (listener.h), so it never waits. Clients are non-blocking and
// edge-triggered: each report is read until EAGAIN. Each arrival of data
// brings a report, even with older bytes unread, but two arrivals before
// a wait bring one: reports do not count reads. There is no idle
// time-out: a client that never sends, or never reads, is kept until it
// goes, and costs nothing while quiet. A report is one record a wait
// returns; `scripts/experiment.sh bare` shows this loop with every guard
// taken out, and docs/start.md says what each guard keeps away.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "console.h"
#include "listener.h"
#include "signals.h"
#include "turn.h"
#include "wrap.h"

static const uint16_t port = 8000;
// The kernel caps it at net.core.somaxconn.
static const int backlog = SOMAXCONN;
static const int max_events = 1024;
// A client's descriptor fits the lower 28 bits of its data word (struct
// client), so the descriptor limit is raised to no more than that.
static const int fd_bits = 28;
// Chunk copies and lines, written out before each wait.
static char out_buf[64 * 1024];

// The steps main calls, each below in the order a connection meets them.
static void take_clients(int epfd, struct listener *listener);
static void serve_client(int epfd, uint64_t word, bool others_wait);
static void resume_listener(int epfd, struct listener *listener);

int main()
{
    // The guards, each against a fault from outside: standard descriptors
    // 0-2 held open, the log's writer, descriptors for every client the
    // data word can carry, and the ending signals with their wake-up
    // descriptor.
    fill_std_fds();
    guard_stdout(out_buf, sizeof out_buf, true);
    raise_fd_limit((rlim_t)1 << fd_bits);
    int wake_fd = catch_ending_signals();
    if (wake_fd < 0)
        perr_exit("eventfd error");

    // The epoll instance, and the listener and the wake-up descriptor
    // registered in it level-triggered: a connection left queued is
    // reported again at the next wait.
    int epfd = epoll_create(1);
    if (epfd < 0)
        perr_exit("epoll_create error");
    struct listener listener = start_listener(port, backlog);
    struct epoll_event listen_ev = {EPOLLIN, {.u64 = listener_word(&listener)}};
    epoll_ctl(epfd, EPOLL_CTL_ADD, listener.fd, &listen_ev);
    struct epoll_event wake_ev = {EPOLLIN, {.u64 = wake_word(wake_fd)}};
    epoll_ctl(epfd, EPOLL_CTL_ADD, wake_fd, &wake_ev);

    struct epoll_event evs[max_events];
    for (;;) {
        // The pass's log goes out, and a signal that came during the pass
        // ends the server, before the wait; one that comes after this wakes
        // the wait.
        fflush(stdout);
        end_if_signalled();
        int nready = epoll_wait(epfd, evs, max_events, pause_timeout(&listener));
        // Saved at once: the epoll_ctl and puts below may change errno
        // before it is read.
        int err = errno;
        resume_listener(epfd, &listener);
        puts("epoll wait _________________");
        if (nready < 0 && err == EINTR)
            continue;
        if (nready < 0) {
            errno = err;
            perror_in_order("");
            return 1;
        }
        // Every report of a client is served, whatever its events: see
        // serve_client. The wake-up descriptor's report is never read: the
        // pass finishes, and end_if_signalled ends the server before the
        // next wait.
        for (int i = 0; i < nready; i++) {
            if (is_listener(&listener, &evs[i])) {
                if (evs[i].events & EPOLLIN)
                    take_clients(epfd, &listener);
            } else if (evs[i].data.u64 != wake_ev.data.u64) {
                serve_client(epfd, evs[i].data.u64, nready > 1);
            }
        }
    }
}

// ---- A client's state, which every step below reads and writes ----

static const int chunk_size = 4;
// A client as its epoll data word carries it: the descriptor in bits 0-27,
// the count of echo bytes its socket has not taken yet in bits 28-30,
// whether its socket is corked, holding echoed bytes for more, in bit 31,
// and the bytes not taken in bits 32-63. No other per-client state exists,
// so every change to a client is written back with its registration
// (EPOLL_CTL_MOD).
static const int count_bits = 3;
static const int corked_bit = fd_bits + count_bits;

struct client {
    int fd;
    int unsent_len;
    bool corked; // echoes wait in the socket for what follows
    char unsent[chunk_size];
};

static_assert(sizeof(client::unsent) == sizeof(uint32_t), "a chunk fills the word's upper half");
static_assert(chunk_size < (1 << count_bits), "an unsent count fits its bits");
static_assert(corked_bit == 31, "descriptor, count and cork share the lower half");

// Canonical: the bytes past the unsent count are zero, so two words of one
// client are equal exactly when its state is.
static uint64_t pack_client(const struct client *c)
{
    uint32_t bytes = 0;
    memcpy(&bytes, c->unsent, (size_t)c->unsent_len);
    uint64_t count = (uint32_t)c->unsent_len, corked = c->corked ? 1 : 0;
    return (uint64_t)(uint32_t)c->fd | count << fd_bits | corked << corked_bit |
           (uint64_t)bytes << 32;
}

static struct client unpack_client(uint64_t word)
{
    struct client c;
    c.fd = (int)(word & ((1u << fd_bits) - 1));
    c.unsent_len = (int)((word >> fd_bits) & ((1u << count_bits) - 1));
    c.corked = (word >> corked_bit) & 1;
    uint32_t bytes = (uint32_t)(word >> 32);
    memcpy(c.unsent, &bytes, sizeof bytes);
    return c;
}

// What a client is watched for follows from its state alone, always
// edge-triggered. Sending: echo bytes its socket has not taken wait for
// room. Corked: its turn was cut with echoes held in the socket; readable
// or writable, so that a cut on the last byte of a message is still
// reported and uncorks. Reading: readable.
static uint32_t client_events(const struct client *c)
{
    if (c->unsent_len > 0) // sending
        return EPOLLOUT | EPOLLET;
    if (c->corked) // corked
        return EPOLLIN | EPOLLOUT | EPOLLET;
    return EPOLLIN | EPOLLET; // reading
}

// Corks or uncorks the socket: uncorking pushes out what waited.
static void set_cork(struct client *c, bool on)
{
    int v = on;
    setsockopt(c->fd, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
    c->corked = on;
}

// ---- Accept: a connection's first step ----

// Takes the connections one report of the listener has queued, each
// through its whole set-up before the next: accepted, announced, made
// non-blocking and registered edge-triggered, reading. accept hands out a
// socket with no status flags, so none are read back first. Non-blocking,
// because an edge-triggered client is read until EAGAIN: a blocking read
// would hang the server on the last chunk. Where the listener is stuck, it
// is paused (registered for no event) until pause_timeout runs out.
static void take_clients(int epfd, struct listener *listener)
{
    struct accepted peer;
    int cfd;
    while ((cfd = next_connection(listener, &peer)) >= 0) {
        printf("new client ip=%s port =%d\n", peer.ip, peer.port);
        fcntl(cfd, F_SETFL, O_NONBLOCK);
        // On loopback the cork and the client's acknowledgements leave
        // Nagle nothing to hold; over a longer round trip, the echo of a
        // message that follows one not yet acknowledged would wait for
        // that acknowledgement.
        int one = 1;
        setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        struct client c = {cfd, 0, false, {0}};
        struct epoll_event ev = {client_events(&c), {.u64 = pack_client(&c)}};
        if (epoll_ctl(epfd, EPOLL_CTL_ADD, cfd, &ev) != 0) {
            // Never in the epoll set, so never served: said, and closed.
            perror_in_order("epoll_ctl");
            close(cfd);
        }
    }
    if (cfd == listener_stuck) {
        struct epoll_event paused = {0, {.u64 = listener_word(listener)}};
        epoll_ctl(epfd, EPOLL_CTL_MOD, listener->fd, &paused);
    }
}

// After each wait: a pause that has run out ends, and the listener is
// watched again.
static void resume_listener(int epfd, struct listener *listener)
{
    if (!pause_over(listener))
        return;
    struct epoll_event watched = {EPOLLIN, {.u64 = listener_word(listener)}};
    epoll_ctl(epfd, EPOLL_CTL_MOD, listener->fd, &watched);
}

// ---- Serving a report: read, echo, copy, until the socket is empty ----

// A client's turn (see struct turn). While other clients wait (the wait
// reported more than one), 75 us keeps a 1-byte round trip beside four
// flooders under a millisecond; a client served alone gets 500 us, so that
// what a turn costs (a re-arm, a wait, a write of the log) stays under one
// percent of its rate. Every 4 bytes cost a read, a send and a copy, so the
// clock is read once every chunks_per_clock_check chunks.
static const long shared_turn_us = 75;
static const long lone_turn_us = 500;
static const int chunks_per_clock_check = 16;

enum send_result { SENT, SEND_BLOCKED, SEND_FAILED };
// How serving a client ended. Only EOF and FAILED end the client.
enum drain_end { DRAIN_EMPTY, DRAIN_BLOCKED, DRAIN_TURN_OVER, DRAIN_EOF, DRAIN_FAILED };

static enum send_result send_unsent(struct client *c);
static enum drain_end drain_client(struct client *c, const struct turn *t,
                                   struct escape_state *escaper);
static void end_client(int epfd, int fd, enum drain_end end);

// One report of a client, whatever its events: a report with nothing to do
// costs a read that meets EAGAIN, and an error or hang-up is met by the
// read or send as any failure is. Echo bytes the socket would not take go
// first: nothing more is read until the client has taken them.
static void serve_client(int epfd, uint64_t word, bool others_wait)
{
    struct client c = unpack_client(word);
    struct turn t = start_turn(others_wait ? shared_turn_us : lone_turn_us);
    // The chunk copies of one report are one text for the terminal escaper;
    // it ends with the report, before any line of the server's own.
    struct escape_state escaper = {};
    enum send_result unsent = send_unsent(&c);
    enum drain_end end = unsent == SENT           ? drain_client(&c, &t, &escaper)
                         : unsent == SEND_BLOCKED ? DRAIN_BLOCKED
                                                  : DRAIN_FAILED;
    end_peer_bytes(&escaper);
    if (end == DRAIN_EOF || end == DRAIN_FAILED) {
        end_client(epfd, c.fd, end);
        return;
    }
    // Registering an edge-triggered descriptor again queues it at once when
    // it is ready, so the rest of a cut turn gets a report of its own, after
    // the clients already waiting have had theirs.
    uint64_t after = pack_client(&c);
    if (after != word || end == DRAIN_TURN_OVER) {
        struct epoll_event ev = {client_events(&c), {.u64 = after}};
        epoll_ctl(epfd, EPOLL_CTL_MOD, c.fd, &ev);
    }
}

// Sends len bytes to the client; what its socket will not take now is kept
// in c (bytes may be c's own unsent bytes). A failure leaves errno as send
// set it: the send consumed the socket's error, so a later read would see
// only a plain end of stream.
static enum send_result send_echo(struct client *c, const char *bytes, int len)
{
    ssize_t sent = send(c->fd, bytes, len, MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN && errno != EINTR)
        return SEND_FAILED;
    if (sent < 0)
        sent = 0;
    c->unsent_len = len - (int)sent;
    memmove(c->unsent, bytes + sent, c->unsent_len);
    return c->unsent_len == 0 ? SENT : SEND_BLOCKED;
}

// SENT when nothing waited, or all of it has gone now.
static enum send_result send_unsent(struct client *c)
{
    return c->unsent_len > 0 ? send_echo(c, c->unsent, c->unsent_len) : SENT;
}

// The cork's rule: a full chunk is most likely followed by more, so it
// corks the socket (TCP_CORK) and the echoes gather there; a chunk shorter
// than asked for uncorks it, and all leaves in as few segments as the
// socket allows. Bytes that arrived together thus go back together, and a
// lone short chunk costs no extra call.
static enum send_result echo_chunk(struct client *c, const char *chunk, int n, int asked)
{
    if (n == chunk_size && !c->corked)
        set_cork(c, true);
    enum send_result sent = send_echo(c, chunk, n);
    if (sent != SEND_FAILED && n < asked && c->corked)
        set_cork(c, false);
    return sent;
}

// The socket found empty: what waited in it leaves now.
static void uncork(struct client *c)
{
    if (c->corked)
        set_cork(c, false);
}

// Once the turn is over: the bytes a character the terminal escaper holds
// part of still wants (1 to 3), for one read more, or 0 when it holds none.
// The rest is most likely there already, and a turn cut inside a character
// would show it as escapes. One read, so that a flooder of lead bytes
// cannot stretch its turn. Off a terminal the escaper holds nothing.
static int character_rest(const struct escape_state *escaper)
{
    return escaper->held_len > 0 ? escaper->want : 0;
}

// Reads and echoes until the socket is empty, the client's turn is over,
// the socket will take no more, or the client has gone (errno then holds
// why). A turn cut short stays corked: the rest of the message is still
// to come. The read that ends a held character is a short chunk, its copy
// NUL-padded as every short chunk's is.
static enum drain_end drain_client(struct client *c, const struct turn *t,
                                   struct escape_state *escaper)
{
    int asked = chunk_size;
    for (int chunks = 1;; chunks++) {
        char chunk[chunk_size] = {0};
        ssize_t n = read(c->fd, chunk, asked);
        if (n == 0)
            return DRAIN_EOF;
        if (n < 0 && errno != EAGAIN)
            return DRAIN_FAILED;
        if (n < 0) {
            uncork(c);
            return DRAIN_EMPTY;
        }
        put_peer_bytes(escaper, chunk, sizeof chunk);
        enum send_result sent = echo_chunk(c, chunk, (int)n, asked);
        if (sent == SEND_FAILED)
            return DRAIN_FAILED;
        if (sent == SEND_BLOCKED)
            return DRAIN_BLOCKED;
        if (asked < chunk_size) // the held character's end was read
            return DRAIN_TURN_OVER;
        if (chunks % chunks_per_clock_check == 0 && turn_over(t)) {
            asked = character_rest(escaper);
            if (asked == 0)
                return DRAIN_TURN_OVER;
        }
    }
}

// ---- Closing: a connection's last step ----

// The one place a client ends, after its end of stream or a failure (errno
// then holds why): said, taken out of the epoll set, then closed with the
// plain close, whose failure never ends the server. Nothing touches its
// descriptor afterwards.
static void end_client(int epfd, int fd, enum drain_end end)
{
    if (end == DRAIN_EOF)
        puts("client close");
    else
        perror_in_order("");
    epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
}
