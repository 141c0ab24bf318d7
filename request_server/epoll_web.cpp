// request_server: a level-triggered epoll server on port 8889 that prints
// the first line of each request between brackets and discards the rest.
// It never writes to a client. The listener is level-triggered and
// blocking, and accept is called only when a connection is known to be
// queued (listener.h), so it never waits. Clients are level-triggered and
// non-blocking: a request is what has arrived when the client is reported,
// so a read past it meets EAGAIN. There is no idle time-out: a client that
// never sends is kept until it goes, and costs nothing while quiet.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "console.h"
#include "listener.h"
#include "signals.h"
#include "turn.h"
#include "wrap.h"

static const uint16_t port = 8889;
// The kernel caps it at net.core.somaxconn.
static const int backlog = SOMAXCONN;
static const int max_events = 1024;
static char out_buf[64 * 1024];

// The steps main calls, each below in the order a connection meets them.
static void take_clients(int epfd, struct listener *listener);
static void read_client_request(int epfd, struct epoll_event *ev, bool others_wait);
static void resume_listener(int epfd, struct listener *listener);

int main()
{
    // The guards, each against a fault from outside: standard descriptors
    // 0-2 held open, the log's writer (one write per pass of the loop
    // rather than one per line), descriptors for as many clients as the
    // hard limit allows, and the ending signals with their wake-up
    // descriptor.
    fill_std_fds();
    guard_stdout(out_buf, sizeof out_buf, true);
    raise_fd_limit(RLIM_INFINITY);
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
        // Saved at once: the epoll_ctl below may change errno before it is
        // read.
        int err = errno;
        resume_listener(epfd, &listener);
        if (nready < 0 && err == EINTR)
            continue;
        if (nready < 0) {
            errno = err;
            perror_in_order("");
            return 1;
        }
        // Every report of a client is served, whatever its events: watched
        // for EPOLLIN alone, a client is reported with EPOLLIN, EPOLLERR or
        // EPOLLHUP, and the read meets an error or hang-up as any end. The
        // wake-up descriptor's report is never read: the pass finishes, and
        // end_if_signalled ends the server before the next wait.
        for (int i = 0; i < nready; i++) {
            puts("001");
            if (is_listener(&listener, &evs[i])) {
                if (evs[i].events & EPOLLIN)
                    take_clients(epfd, &listener);
            } else if (evs[i].data.u64 != wake_ev.data.u64) {
                read_client_request(epfd, &evs[i], nready > 1);
            }
        }
    }
}

// ---- A client's state: its descriptor, and whether it is draining ----

// Set in a client's epoll data word, beside its descriptor, while the rest
// of its request is still being discarded.
static const uint64_t draining_bit = (uint64_t)1 << 32;

static int client_fd(const struct epoll_event *ev)
{
    return (int)(uint32_t)ev->data.u64;
}

// The one place the draining bit changes: the client's registration again,
// with the bit set or cleared.
static void set_draining(int epfd, struct epoll_event *ev, bool on)
{
    int fd = client_fd(ev);
    struct epoll_event again = {EPOLLIN, {.u64 = (uint32_t)fd | (on ? draining_bit : 0)}};
    epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &again);
}

// ---- Accept: a connection's first step ----

// Takes the connections one report of the listener has queued, each
// through its whole set-up before the next: accepted, announced, made
// non-blocking (accept hands out a socket with no status flags, so none
// are read back first) and registered level-triggered for EPOLLIN alone.
// Non-blocking because a request is what has arrived when the client is
// reported: a read past it must meet EAGAIN, not wait for more, so a first
// line still incomplete when the socket runs dry ends the client. Where the
// listener is stuck, it is paused (registered for no event) until
// pause_timeout runs out.
static void take_clients(int epfd, struct listener *listener)
{
    struct accepted peer;
    int cfd;
    while ((cfd = next_connection(listener, &peer)) >= 0) {
        printf("new client ip=%s port=%d\n", peer.ip, peer.port);
        fcntl(cfd, F_SETFL, O_NONBLOCK);
        struct epoll_event ev = {EPOLLIN, {.u64 = (uint32_t)cfd}};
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

// ---- Serving a report: the request line, then the rest discarded ----

static const int line_size = 1024;
// A client's turn (see struct turn): a flooder's lines cost a read per 100
// bytes, the line reader's buffer. While other clients wait (the wait
// reported more than one), a turn of 5 us (a few reads) keeps a request
// beside four flooders within about twice the time a server of single
// 64 KiB reads takes; what a turn costs (a wait, a "001") matters little,
// as those lines are dropped. Alone, a client gets 1 ms, about what 64 KiB
// costs, so that an ordinary request is never split across reports.
static const long shared_turn_us = 5;
static const long lone_turn_us = 1000;

static bool print_request_line(int fd);
static bool discard_rest(int fd, bool others_wait);
static void close_client(int epfd, int fd);

// One report of a client: a request line and the rest of its burst, the
// next part of a burst cut by its turn, or the client's end.
static void read_client_request(int epfd, struct epoll_event *ev, bool others_wait)
{
    int fd = client_fd(ev);
    bool draining = ev->data.u64 & draining_bit;
    bool ended = !draining && !print_request_line(fd);
    bool more_to_discard = !ended && discard_rest(fd, others_wait);
    // The line reader's one buffer serves every client: whatever way the
    // request ended, what it still holds of this client goes.
    drop_read_buffer();
    if (ended) {
        puts("close or err");
        close_client(epfd, fd);
        return;
    }
    if (!more_to_discard)
        puts("read ok");
    if (more_to_discard != draining)
        set_draining(epfd, ev, more_to_discard);
}

// The request line: read and printed, "[%s]\n" with the peer's text made
// safe for a terminal. False, with nothing printed, when it cannot be read.
static bool print_request_line(int fd)
{
    char line[line_size] = {0};
    if (Readline(fd, line, sizeof line) <= 0)
        return false;
    putchar('[');
    put_peer_text(line);
    fputs("]\n", stdout);
    return true;
}

static bool socket_holds_more(int fd)
{
    char byte;
    return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// The rest of the burst is discarded until it ends or the client's turn is
// over. True when the turn ended first with more in the socket: the rest
// goes on at the client's next report. What the line reader holds is
// dropped either way, so a turn that ends with the rest of the burst all in
// there ends the burst: with the socket empty, no report would come for it.
static bool discard_rest(int fd, bool others_wait)
{
    char discarded[line_size] = {0};
    struct turn t = start_turn(others_wait ? shared_turn_us : lone_turn_us);
    ssize_t n;
    do
        n = Readline(fd, discarded, sizeof discarded);
    while (n > 0 && !turn_over(&t));
    return n > 0 && socket_holds_more(fd);
}

// ---- Closing: a connection's last step ----

// Out of the epoll set, then closed with the plain close, whose failure
// never ends the server.
static void close_client(int epfd, int fd)
{
    epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
}
