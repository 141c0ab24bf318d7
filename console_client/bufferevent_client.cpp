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
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

static void cmd_msg_cb(evutil_socket_t fd, short what, void *arg);
static void server_msg_cb(struct bufferevent *bev, void *arg);
static void output_sent_cb(struct bufferevent *bev, void *arg);
static void resume_input_cb(struct bufferevent *bev, void *arg);
static void event_cb(struct bufferevent *bev, short events, void *arg);

static const int piece_size = 1024;
// Standard input is read before the connection is served, so that bytes go
// out in large writes; it pauses while this much waits to be sent.
static const size_t input_pause_at = (size_t)64 * 1024;
static const size_t input_resume_at = (size_t)16 * 1024;
enum { input_priority, connection_priority, priorities };

// The server's address from an IPv4 text (any form inet_aton takes) or a
// host name; false when it is neither.
static bool parse_address(const char *text, struct in_addr *addr)
{
    if (inet_aton(text, addr))
        return true;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &found) != 0)
        return false;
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
    if (!watchable)
        event_config_avoid_method(cfg, "epoll");
    struct event_base *base = event_base_new_with_config(cfg);
    event_config_free(cfg);
    event_base_priority_init(base, priorities);
    return base;
}

[[noreturn]] static void end_client(struct bufferevent *bev, struct event *ev, int status)
{
    fflush(stdout);
    bufferevent_free(bev);
    event_free(ev);
    exit(status);
}

[[noreturn]] static void connection_failed(struct bufferevent *bev, struct event *ev, int err)
{
    puts("some other error");
    fflush(stdout);
    fprintf(stderr, "connection error: %s\n", strerror(err));
    end_client(bev, ev, 1);
}

// Once standard input has ended and all of it has gone out, the server is
// told there is no more (a half-close); the client waits for its close.
static void half_close_when_sent(struct bufferevent *bev)
{
    struct sockaddr_in peer;
    socklen_t len = sizeof peer;
    evutil_socket_t fd = bufferevent_getfd(bev);
    bool connected = fd >= 0 && getpeername(fd, (struct sockaddr *)&peer, &len) == 0;
    if (connected && evbuffer_get_length(bufferevent_get_output(bev)) == 0)
        shutdown(fd, SHUT_WR);
}

static void print_received(struct bufferevent *bev)
{
    char text[piece_size + 1];
    while (evbuffer_get_length(bufferevent_get_input(bev)) > 0) {
        puts("001");
        size_t n = bufferevent_read(bev, text, piece_size);
        text[n] = '\0';
        puts("002");
        printf("recv %s from server\n", text);
    }
    fflush(stdout);
}

static void cmd_msg_cb(evutil_socket_t fd, short what, void *arg)
{
    (void)what;
    struct bufferevent *bev = (struct bufferevent *)arg;
    char msg[piece_size];
    int n = (int)read(fd, msg, sizeof msg);
    if (n < 0) {
        fflush(stdout);
        perror("read fail ");
        exit(1);
    }
    struct event *ev;
    bufferevent_getcb(bev, nullptr, nullptr, nullptr, (void **)&ev);
    if (n > 0) {
        bufferevent_write(bev, msg, (size_t)n);
        if (evbuffer_get_length(bufferevent_get_output(bev)) >= input_pause_at) {
            event_del(ev);
            bufferevent_setcb(bev, server_msg_cb, resume_input_cb, event_cb, ev);
        }
        return;
    }
    event_del(ev);
    bufferevent_setwatermark(bev, EV_WRITE, 0, 0);
    bufferevent_setcb(bev, server_msg_cb, output_sent_cb, event_cb, ev);
    half_close_when_sent(bev);
}

static void resume_input_cb(struct bufferevent *bev, void *arg)
{
    struct event *ev = (struct event *)arg;
    event_add(ev, nullptr);
    bufferevent_setcb(bev, server_msg_cb, nullptr, event_cb, ev);
}

static void server_msg_cb(struct bufferevent *bev, void *arg)
{
    (void)arg;
    print_received(bev);
}

static void output_sent_cb(struct bufferevent *bev, void *arg)
{
    (void)arg;
    half_close_when_sent(bev);
}

static void event_cb(struct bufferevent *bev, short events, void *arg)
{
    int err = EVUTIL_SOCKET_ERROR();
    struct event *ev = (struct event *)arg;
    if (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR))
        print_received(bev);
    if (events & BEV_EVENT_EOF) {
        puts("connection closed");
        end_client(bev, ev, 0);
    }
    if (events & BEV_EVENT_ERROR)
        connection_failed(bev, ev, err);
    if (events & BEV_EVENT_CONNECTED) {
        puts("the client has connected to server");
        fflush(stdout);
        bufferevent_data_cb on_sent;
        bufferevent_getcb(bev, nullptr, &on_sent, nullptr, nullptr);
        if (on_sent == output_sent_cb)
            half_close_when_sent(bev);
        return;
    }
    end_client(bev, ev, 0);
}

int main(int argc, char *argv[])
{
    if (argc <= 2) {
        puts("please input 2 parameter");
        return -1;
    }
    struct sockaddr_in serv;
    memset(&serv, 0, sizeof serv);
    serv.sin_family = AF_INET;
    uint16_t port;
    if (!parse_address(argv[1], &serv.sin_addr)) {
        fprintf(stderr, "console_client: bad address: %s\n", argv[1]);
        return -1;
    }
    if (!parse_port(argv[2], &port)) {
        fprintf(stderr, "console_client: bad port: %s (a number from 1 to 65535)\n", argv[2]);
        return -1;
    }
    serv.sin_port = htons(port);
    // A write to a connection the server has reset fails instead of
    // killing the client; event_cb reports it.
    signal(SIGPIPE, SIG_IGN);

    struct event_base *base = base_for_stdin();
    struct bufferevent *bev = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
    struct event *ev = event_new(base, STDIN_FILENO, EV_READ | EV_PERSIST, cmd_msg_cb, bev);
    event_priority_set(ev, input_priority);
    bufferevent_priority_set(bev, connection_priority);
    bufferevent_setwatermark(bev, EV_WRITE, input_resume_at, 0);
    puts("001");
    event_add(ev, nullptr);
    if (bufferevent_socket_connect(bev, (struct sockaddr *)&serv, sizeof serv) < 0)
        connection_failed(bev, ev, errno);
    bufferevent_setcb(bev, server_msg_cb, nullptr, event_cb, ev);
    bufferevent_enable(bev, EV_READ | EV_PERSIST);
    puts("002");
    fflush(stdout);

    event_base_dispatch(base);

    event_free(ev);
    bufferevent_free(bev);
    event_base_free(base);
    puts("finished ");
    return 0;
}
