/*
 * Puts two kinds of TCP load on a server port. The flooders share one background thread, which
 * tells the caller of its progress through atomic counts and ends on the stop flag, so the
 * flooders object must outlive it. The storm runs on the caller's thread: it starts every connect
 * without waiting, then lets poll's reports carry each connection through send, half-close and
 * reading to its close.
 */
#include "load.h"

#include "sockets.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

namespace support
{

void start_flooders(flooders &f, uint16_t port, int clients, const std::string &block)
{
    std::vector<struct pollfd> fds((size_t)clients);
    for (auto &q : fds)
        q = {connect_tcp(port), POLLIN | POLLOUT, 0};
    f.thread = std::thread([&f, fds, block] {
        std::vector<struct pollfd> p = fds;
        std::vector<char> buf(65536);
        for (auto end = clock::now() + 120s; !f.stop && clock::now() < end;) {
            // The 100 ms limit lets the thread notice stop even when no socket is ready.
            poll(p.data(), p.size(), 100);
            for (auto &q : p) {
                if (q.revents & POLLOUT) {
                    ssize_t n = send(q.fd, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                    f.sent += n > 0 ? (size_t)n : 0;
                }
                if (q.revents & POLLIN) {
                    ssize_t n = recv(q.fd, buf.data(), buf.size(), MSG_DONTWAIT);
                    f.received += n > 0 ? (size_t)n : 0;
                }
            }
        }
        for (const auto &q : p)
            close(q.fd);
    });
}

bool await_flood(flooders &f, size_t bytes, bool echoed, millis deadline)
{
    return poll_until([&] { return (echoed ? f.received : f.sent) >= bytes; }, deadline);
}

void stop_flooders(flooders &f)
{
    // Set before the join, which would otherwise last until the thread's own 120 s ran out.
    f.stop = true;
    f.thread.join();
}

storm_result storm(uint16_t port, int connections, const std::function<std::string(int)> &payload,
                   const std::function<std::string(int)> &expected)
{
    storm_result r;
    size_t n = (size_t)connections;
    r.got.resize(n);
    r.whole_after_us.assign(n, -1);
    std::vector<struct pollfd> p(n);
    std::vector<clock::time_point> began(n);
    std::vector<bool> sent(n, false);
    for (size_t i = 0; i < n; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        began[i] = clock::now();
        // Non-blocking: it completes later, or fails, as poll reports.
        (void)connect(fd, (struct sockaddr *)&a, sizeof a);
        p[i] = {fd, POLLOUT, 0};
    }
    int open_count = connections;
    for (auto end = clock::now() + 60s; open_count > 0 && clock::now() < end;) {
        poll(p.data(), p.size(), 100);
        for (size_t i = 0; i < n; i++) {
            struct pollfd &q = p[i];
            if (q.fd < 0 || q.revents == 0)
                continue;
            if (!sent[i] && (q.revents & POLLOUT)) {
                std::string text = payload((int)i);
                if (send(q.fd, text.data(), text.size(), MSG_NOSIGNAL) == (ssize_t)text.size()) {
                    shutdown(q.fd, SHUT_WR);
                    sent[i] = true;
                    // A connected socket with room to send is writable, so keeping POLLOUT would
                    // make poll return at once, over and over.
                    q.events = POLLIN;
                    continue;
                }
            }
            char buf[64];
            ssize_t got = recv(q.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (got > 0) {
                r.got[i].append(buf, (size_t)got);
                // Tested after each read of at most 64 bytes: a 100-byte reply needs two or more,
                // and is timed at the one that completes it.
                if (expected && r.got[i] == expected((int)i))
                    r.whole_after_us[i] =
                        std::chrono::duration<double, std::micro>(clock::now() - began[i]).count();
                continue;
            }
            if (got < 0 && errno == EAGAIN)
                continue;
            // An orderly close after the payload went adds 0; a refused connect adds 1 through
            // sent, even if recv returns 0.
            r.resets += got < 0 || !sent[i];
            close(q.fd);
            // poll skips a negative descriptor and zeroes its revents, so the slot stays idle.
            q.fd = -1;
            open_count--;
        }
    }
    for (auto &q : p)
        if (q.fd >= 0)
            close(q.fd);
    r.left_open = open_count;
    return r;
}

} // namespace support
