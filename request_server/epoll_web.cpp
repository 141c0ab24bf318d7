// request_server: a level-triggered epoll server on port 8889 that prints
// the first line of each request between brackets and discards the rest.
// It never writes to a client.
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "console.h"
#include "signals.h"
#include "wrap.h"

static const uint16_t port = 8889;
// The kernel caps it at net.core.somaxconn.
static const int backlog = SOMAXCONN;
static const int max_events = 1024;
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
// Set in a client's epoll data word, beside its descriptor, while the rest
// of its request is still being discarded.
static const uint64_t draining_bit = (uint64_t)1 << 32;

static char out_buf[64 * 1024];

static int client_fd(const struct epoll_event *ev)
{
    return (int)(uint32_t)ev->data.u64;
}

static void set_draining(int epfd, struct epoll_event *ev, bool on)
{
    int fd = client_fd(ev);
    epoll_watch(epfd, EPOLL_CTL_MOD, fd, EPOLLIN, (uint32_t)fd | (on ? draining_bit : 0));
}

static void take_client(int epfd, int cfd)
{
    watch_client(epfd, cfd, EPOLLIN, (uint32_t)cfd);
}

static bool socket_holds_more(int fd)
{
    char byte;
    return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// One report of a client: a request line and the rest of its burst, the
// next part of a burst cut by its turn, or the client's end.
static void take_request(int epfd, struct epoll_event *ev, bool others_wait)
{
    int fd = client_fd(ev);
    bool draining = ev->data.u64 & draining_bit;
    char line[line_size] = {0};
    char discarded[line_size] = {0};
    if (!draining) {
        if (Readline(fd, line, sizeof line) <= 0) {
            puts("close or err");
            close_client(epfd, fd);
            return;
        }
        // "[%s]\n", with the peer's text made safe for a terminal.
        putchar('[');
        put_peer_text(line);
        fputs("]\n", stdout);
    }
    // The rest of the burst is discarded until it ends or the client's turn
    // is over; then it goes on at the client's next report, if the socket
    // still holds some of it. What the line reader holds is dropped either
    // way, so a turn that ends with the rest of the burst all in there ends
    // the burst: with the socket empty, no report would come for it.
    struct turn t = start_turn(others_wait ? shared_turn_us : lone_turn_us);
    ssize_t n;
    do
        n = Readline(fd, discarded, sizeof discarded);
    while (n > 0 && !turn_over(&t));
    if (n > 0 && socket_holds_more(fd)) {
        if (!draining)
            set_draining(epfd, ev, true);
        return;
    }
    puts("read ok");
    if (draining)
        set_draining(epfd, ev, false);
}

static void read_client_request(int epfd, struct epoll_event *ev, bool others_wait)
{
    take_request(epfd, ev, others_wait);
    // The line reader's one buffer serves every client: whatever way the
    // request ended, what it still holds of this client goes.
    drop_read_buffer();
}

int main()
{
    fill_std_fds();
    // One write per pass of the loop rather than one per line.
    guard_stdout(out_buf, sizeof out_buf, true);
    raise_fd_limit(RLIM_INFINITY);
    struct listener l = start_listener(port, backlog);
    catch_ending_signals(l.wake_fd);

    struct epoll_event evs[max_events];
    for (;;) {
        int nready = wait_for_events(&l, evs, max_events);
        if (nready < 0 && errno == EINTR)
            continue;
        if (nready < 0) {
            perror_in_order("");
            return 1;
        }
        for (int i = 0; i < nready; i++) {
            puts("001");
            if (is_listener(&l, &evs[i])) {
                if (evs[i].events & EPOLLIN)
                    accept_queued(&l, "new client ip=%s port=%d\n", take_client);
            } else if (!is_wakeup(&l, &evs[i]) &&
                       (evs[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP))) {
                // Level-triggered, an error or hang-up without EPOLLIN would
                // be reported for ever: the read meets it and ends the client.
                read_client_request(l.epfd, &evs[i], nready > 1);
            }
        }
    }
}
