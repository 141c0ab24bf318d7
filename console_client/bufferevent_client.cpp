// console_client: sends standard input to a TCP server and prints what comes
// back, one "recv ... from server" line per piece of at most 1024 bytes.
// Usage: console_client ADDRESS PORT
#include <arpa/inet.h>
#include <errno.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "console.h"

// Everything the client knows of itself, owned by main and handed to every
// callback.
struct client {
    struct event_base *base;
    struct bufferevent *bev; // the connection
    struct event *input;     // standard input's read event
    bool input_paused;       // while much waits to be sent
    bool input_ended;
    bool connected;
    bool ended; // how it ends is decided: the first ending recorded
    int status;
};

// The set-up main calls, and its ending.
static bool server_address(const char *address, const char *port_text, struct sockaddr_in *serv);
static struct event_base *base_for_stdin();
[[noreturn]] static void setup_failed(const char *call);
static void connection_failed(struct client *cl, int err);
static bool flush_output(struct client *cl);
static int output_status(int status);
// The callbacks, in the order a typed line meets them.
static void cmd_msg_cb(evutil_socket_t fd, short what, void *arg);
static void server_msg_cb(struct bufferevent *bev, void *arg);
static void output_sent_cb(struct bufferevent *bev, void *arg);
static void event_cb(struct bufferevent *bev, short events, void *arg);

// Standard input is read before the connection is served, so that bytes go
// out in large writes; it pauses while this much waits to be sent.
static const size_t input_pause_at = (size_t)64 * 1024;
static const size_t input_resume_at = (size_t)16 * 1024;
enum { input_priority, connection_priority, priorities };
static char out_buf[16 * 1024];

int main(int argc, char *argv[])
{
    struct std_fds fds = fill_std_fds();
    // Even "please input 2 parameter" must not die on a closed pipe.
    ignore_output_signals();
    if (argc <= 2) {
        puts("please input 2 parameter");
        fflush(stdout);
        say("usage: console_client ADDRESS PORT\n");
        return -1;
    }
    struct sockaddr_in serv;
    if (!server_address(argv[1], argv[2], &serv))
        return -1;
    if (fds.in_closed || fds.out_closed) {
        errno = EBADF;
        perror_in_order(fds.in_closed ? "read fail " : "write fail ");
        return 1;
    }
    // SIGPIPE is ignored from here: a write to a connection the server has
    // reset fails instead of killing the client, and event_cb reports it.
    guard_stdout(out_buf, sizeof out_buf, false);

    struct client cl = {};
    cl.base = base_for_stdin();
    cl.bev = bufferevent_socket_new(cl.base, -1, BEV_OPT_CLOSE_ON_FREE);
    if (cl.bev == nullptr)
        setup_failed("bufferevent_socket_new");
    cl.input = event_new(cl.base, STDIN_FILENO, EV_READ | EV_PERSIST, cmd_msg_cb, &cl);
    if (cl.input == nullptr)
        setup_failed("event_new");
    event_priority_set(cl.input, input_priority);
    bufferevent_priority_set(cl.bev, connection_priority);
    bufferevent_setwatermark(cl.bev, EV_WRITE, input_resume_at, 0);
    puts("001");
    event_add(cl.input, nullptr);
    if (bufferevent_socket_connect(cl.bev, (struct sockaddr *)&serv, sizeof serv) < 0) {
        connection_failed(&cl, errno);
    } else {
        bufferevent_setcb(cl.bev, server_msg_cb, output_sent_cb, event_cb, &cl);
        bufferevent_enable(cl.bev, EV_READ | EV_PERSIST);
        puts("002");
        flush_output(&cl);
    }
    // libevent 2.1 clears a break made before the loop runs: an ending in
    // set-up skips the loop here.
    if (!cl.ended)
        event_base_dispatch(cl.base);
    if (!cl.ended)
        puts("finished ");

    // Output goes out before the connection closes, so the server never
    // sees the end before the last lines have left.
    int status = output_status(cl.ended ? cl.status : 0);
    event_free(cl.input);
    bufferevent_free(cl.bev);
    event_base_free(cl.base);
    return status;
}

// ---- Set-up: the server's address, and a loop that can watch stdin ----

// libevent's constructors say a failure only by NULL, errno not always
// set: the call is named, and the client ends as a bad address does.
[[noreturn]] static void setup_failed(const char *call)
{
    char said[128];
    snprintf(said, sizeof said, "%s failed\n", call);
    say(said);
    exit(-1);
}

static const char accepted_addresses[] = "an IPv4 address or a host name; IPv6 is not supported";

// The server's address from an IPv4 text (any form inet_aton takes) or a
// host name. Else false, and why in reason.
static bool parse_address(const char *text, struct in_addr *addr, const char **reason)
{
    if (inet_aton(text, addr))
        return true;
    struct in6_addr v6;
    if (inet_pton(AF_INET6, text, &v6) == 1) {
        *reason = "an IPv6 address";
        return false;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    int rc = getaddrinfo(text, nullptr, &hints, &found);
    if (rc != 0) {
        *reason = gai_strerror(rc);
        return false;
    }
    *addr = ((struct sockaddr_in *)found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

// A whole decimal number from 1 to 65535, and nothing else.
static bool parse_port(const char *text, uint16_t *port)
{
    long value = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9' || value > 65535)
            return false;
        value = value * 10 + (*p - '0');
    }
    if (*text == '\0' || value < 1 || value > 65535)
        return false;
    *port = (uint16_t)value;
    return true;
}

// The server's address and port from the command line's two arguments;
// false once it has said why one will not do.
static bool server_address(const char *address, const char *port_text, struct sockaddr_in *serv)
{
    memset(serv, 0, sizeof *serv);
    serv->sin_family = AF_INET;
    uint16_t port;
    const char *reason = nullptr;
    if (!parse_address(address, &serv->sin_addr, &reason)) {
        char said[1024];
        snprintf(said, sizeof said, "console_client: bad address: %s: %s (%s)\n", address, reason,
                 accepted_addresses);
        say(said);
        return false;
    }
    if (!parse_port(port_text, &port)) {
        char said[1024];
        snprintf(said, sizeof said, "console_client: bad port: %s (a number from 1 to 65535)\n",
                 port_text);
        say(said);
        return false;
    }
    serv->sin_port = htons(port);
    return true;
}

// epoll refuses regular files, directories and /dev/null; poll takes them
// and reports them always readable.
static struct event_base *base_for_stdin()
{
    int probe = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    bool watchable = probe >= 0 && epoll_ctl(probe, EPOLL_CTL_ADD, STDIN_FILENO, &ev) == 0;
    if (probe >= 0)
        close(probe);
    struct event_config *cfg = event_config_new();
    if (cfg == nullptr)
        setup_failed("event_config_new");
    if (!watchable)
        event_config_avoid_method(cfg, "epoll");
    struct event_base *base = event_base_new_with_config(cfg);
    event_config_free(cfg);
    if (base == nullptr)
        setup_failed("event_base_new_with_config");
    event_base_priority_init(base, priorities);
    return base;
}

// ---- What the callbacks share: the client's ending, and its output ----

// Records how the client ends and stops the loop. The first ending decides
// the status; a caller returns at once after it, and later ones are
// ignored. main releases everything, once.
static void stop_client(struct client *cl, int status)
{
    if (cl->ended)
        return;
    cl->ended = true;
    cl->status = status;
    event_base_loopbreak(cl->base);
}

// False, and the client ended, when standard output has failed.
static bool flush_output(struct client *cl)
{
    fflush(stdout);
    if (stdout_error() == 0)
        return true;
    stop_client(cl, 1);
    return false;
}

static void connection_failed(struct client *cl, int err)
{
    puts("some other error");
    errno = err;
    perror_in_order("connection error");
    stop_client(cl, 1);
}

// Printed once, before anything received: a socket that delivered data or
// an orderly end is a connected one, in whatever order libevent reports
// its readiness and the connect's completion.
static void note_connected(struct client *cl)
{
    if (cl->connected)
        return;
    cl->connected = true;
    puts("the client has connected to server");
}

// Once standard input has ended and all of it has gone out, the server is
// told there is no more (a half-close); the client waits for its close.
static void half_close_when_sent(struct client *cl)
{
    if (cl->input_ended && cl->connected &&
        evbuffer_get_length(bufferevent_get_output(cl->bev)) == 0)
        shutdown(bufferevent_getfd(cl->bev), SHUT_WR);
}

static const int piece_size = 1024;

// False, and the client ended, when standard output has failed.
static bool print_received(struct client *cl)
{
    char text[piece_size + 1];
    if (evbuffer_get_length(bufferevent_get_input(cl->bev)) > 0)
        note_connected(cl);
    while (evbuffer_get_length(bufferevent_get_input(cl->bev)) > 0) {
        puts("001");
        size_t n = bufferevent_read(cl->bev, text, piece_size);
        text[n] = '\0';
        puts("002");
        // "recv %s from server\n", with the peer's text made safe for a
        // terminal.
        fputs("recv ", stdout);
        put_peer_text(text);
        fputs(" from server\n", stdout);
    }
    return flush_output(cl);
}

// ---- The callbacks ----

static void cmd_msg_cb(evutil_socket_t fd, short what, void *arg)
{
    (void)what;
    struct client *cl = (struct client *)arg;
    char msg[piece_size];
    int n = (int)read(fd, msg, sizeof msg);
    // Standard input another process made non-blocking: nothing for now.
    if (n < 0 && errno == EAGAIN)
        return;
    if (n < 0) {
        perror_in_order("read fail ");
        stop_client(cl, 1);
        return;
    }
    if (n > 0) {
        bufferevent_write(cl->bev, msg, (size_t)n);
        if (evbuffer_get_length(bufferevent_get_output(cl->bev)) >= input_pause_at) {
            event_del(cl->input);
            cl->input_paused = true;
        }
        return;
    }
    event_del(cl->input);
    cl->input_ended = true;
    // From now on the write callback runs once the output is empty.
    bufferevent_setwatermark(cl->bev, EV_WRITE, 0, 0);
    half_close_when_sent(cl);
}

static void server_msg_cb(struct bufferevent *bev, void *arg)
{
    (void)bev;
    print_received((struct client *)arg);
}

// The output fell to its low watermark.
static void output_sent_cb(struct bufferevent *bev, void *arg)
{
    (void)bev;
    struct client *cl = (struct client *)arg;
    if (cl->input_paused && !cl->input_ended) {
        cl->input_paused = false;
        event_add(cl->input, nullptr);
    }
    half_close_when_sent(cl);
}

static void event_cb(struct bufferevent *bev, short events, void *arg)
{
    (void)bev;
    int err = EVUTIL_SOCKET_ERROR();
    struct client *cl = (struct client *)arg;
    if (events & BEV_EVENT_EOF) {
        // What arrived with the end is printed before it.
        if (!print_received(cl))
            return;
        note_connected(cl);
        puts("connection closed");
        stop_client(cl, 0);
    } else if (events & BEV_EVENT_ERROR) {
        if (!print_received(cl))
            return;
        connection_failed(cl, err);
    } else if (events & BEV_EVENT_CONNECTED) {
        note_connected(cl);
        if (flush_output(cl))
            half_close_when_sent(cl);
    } else {
        // Nothing else comes: no time-out is set (BEV_EVENT_TIMEOUT), and
        // the direction bits come only with EOF or ERROR.
        stop_client(cl, 0);
    }
}

// ---- The end ----

// Output is what the client is for: once it cannot be written the client
// ends with status 1, quietly when its reader chose to stop (EPIPE).
static int output_status(int status)
{
    fflush(stdout);
    int err = stdout_error();
    if (err == 0)
        return status;
    errno = err;
    if (err != EPIPE)
        perror_in_order("write fail ");
    return 1;
}
