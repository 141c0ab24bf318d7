/*
 * Drives TCP load over loopback and times it, each measure running its own epoll loop in the
 * calling thread until its seconds are up. round_trips opens its connections through connect_all,
 * all in flight together; the other measures and open_idle go through connect_nonblocking, which
 * finishes one handshake at a time. Latencies are gathered in histogram, from which the
 * percentiles are read. given_cpu and given_cpus share one processor list, read at the first call,
 * so one of them has to run before pin narrows this process's own affinity.
 */
#include "loadgen.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

namespace loadgen
{

using clock = std::chrono::steady_clock;

// Spread over 127.0.0.1 to 127.0.0.16, so that closed connections waiting
// out TIME_WAIT do not run the ephemeral ports dry.
static int connect_nonblocking(uint16_t port, unsigned spread = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK + spread % 16);
    // The socket is still blocking here, so connect returns only when the handshake is done or has
    // failed; O_NONBLOCK is set afterwards, for the epoll loops.
    if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

static double seconds_since(clock::time_point t0)
{
    return std::chrono::duration<double>(clock::now() - t0).count();
}

void histogram::add(double us)
{
    // Negative values are caught before the cast, which would be undefined for them. 3.7 us counts
    // in bucket 3, and 2,000,000 us in the last, 1,000,000.
    size_t bucket = us < 0 ? 0 : (size_t)us;
    counts[bucket < counts.size() ? bucket : counts.size() - 1]++;
    total++;
}

double histogram::percentile(double q) const
{
    // Walks up from bucket 0 until more than q * total samples have been passed: with 4 samples
    // and q = 0.5, want is 2 and the bucket of the third smallest is returned.
    long want = (long)(q * (double)total);
    long seen = 0;
    for (size_t i = 0; i < counts.size(); i++) {
        seen += counts[i];
        if (seen > want)
            return (double)i;
    }
    // Reached when want is not below total, as with no samples or q = 1; the result is then
    // 1000001, one past the last bucket.
    return (double)counts.size();
}

static const std::vector<int> &start_cpus()
{
    static std::vector<int> cpus;
    if (cpus.empty()) {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) == 0)
            for (int c = 0; c < CPU_SETSIZE; c++)
                if (CPU_ISSET(c, &set))
                    cpus.push_back(c);
        // The list must never be empty: given_cpu divides by its size.
        if (cpus.empty())
            cpus.push_back(0);
    }
    return cpus;
}

int given_cpu(int k)
{
    const std::vector<int> &cpus = start_cpus();
    return cpus[(size_t)k % cpus.size()];
}

std::string given_cpus()
{
    const std::vector<int> &cpus = start_cpus();
    std::string text;
    // Each pass writes one run of consecutive processors, i its first index and j its last. For
    // {0, 1, 2, 3, 8} the first pass gives "0-3" and goes on at index 4, the second adds ",8".
    for (size_t i = 0; i < cpus.size();) {
        size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1)
            j++;
        // Appended piece by piece: g++ 12 at -O3 takes the one expression
        // of temporaries for an overlapping copy (-Wrestrict).
        if (!text.empty())
            text += ',';
        text += std::to_string(cpus[i]);
        if (j > i) {
            text += '-';
            text += std::to_string(cpus[j]);
        }
        i = j + 1;
    }
    return text;
}

void pin(pid_t pid, int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(pid, sizeof set, &set);
}

double round_trips_per_second(uint16_t port, int connections, size_t message, double seconds)
{
    return round_trips(port, connections, message, seconds).rate;
}

// Opens n connections without waiting on any one, so that a server on the
// same processor gets to accept them, and a SYN its full queue dropped
// costs one retry for all rather than a second for each; then watches each
// for input, its index as data word. False past a deadline.
static bool connect_all(int ep, uint16_t port, int n, std::vector<int> &fds)
{
    int pending = 0;
    for (int i = 0; i < n; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK + (unsigned)i % 16);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0 && errno != EINPROGRESS) {
            fprintf(stderr, "loadgen: connection %d of %d: %s\n", i, n, strerror(errno));
            close(fd);
            return false;
        }
        // Pushed in order of i, so that the index in the event's data word finds the same
        // connection in fds, provided fds came in empty.
        fds.push_back(fd);
        struct epoll_event ev = {EPOLLOUT, {.u64 = (uint64_t)i}};
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        pending++;
        if (i % 64 == 63)
            usleep(500);
    }
    auto end = clock::now() + std::chrono::seconds(60);
    struct epoll_event evs[1024];
    while (pending > 0 && clock::now() < end) {
        int got = epoll_wait(ep, evs, 1024, 1000);
        for (int k = 0; k < got; k++) {
            int i = (int)evs[k].data.u64;
            int err = 0;
            socklen_t len = sizeof err;
            // A failed connect wakes the wait just as a finished one does; only SO_ERROR tells
            // them apart.
            getsockopt(fds[i], SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                fprintf(stderr, "loadgen: connection %d of %d: %s\n", i, n, strerror(err));
                return false;
            }
            // An idle connected socket stays writable, so without the change to EPOLLIN it would
            // be reported again and taken off pending twice.
            struct epoll_event ev = {EPOLLIN, {.u64 = (uint64_t)i}};
            epoll_ctl(ep, EPOLL_CTL_MOD, fds[i], &ev);
            pending--;
        }
    }
    if (pending > 0)
        fprintf(stderr, "loadgen: %d of %d connections not made\n", pending, n);
    return pending == 0;
}

trip_figures round_trips(uint16_t port, int connections, size_t message, double seconds,
                         histogram *all)
{
    int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> fds;
    std::vector<size_t> received(connections, 0);
    std::vector<clock::time_point> sent_at(connections);
    histogram h;
    std::string msg(message, 'x');
    if (!connect_all(ep, port, connections, fds)) {
        // connect_all leaves what it had opened in fds, even on failure, so closing is done here;
        // the figures returned are all zero.
        for (int fd : fds)
            close(fd);
        close(ep);
        return {};
    }
    long trips = 0;
    auto t0 = clock::now();
    // Puts one message in flight on each connection; from then on the next is sent only when the
    // whole echo is back.
    for (size_t i = 0; i < fds.size(); i++) {
        sent_at[i] = clock::now();
        send(fds[i], msg.data(), msg.size(), MSG_NOSIGNAL);
    }
    char buf[65536];
    struct epoll_event evs[1024];
    while (seconds_since(t0) < seconds) {
        int n = epoll_wait(ep, evs, 1024, 1000);
        for (int k = 0; k < n; k++) {
            int i = (int)evs[k].data.u64;
            ssize_t r = read(fds[i], buf, sizeof buf);
            if (r <= 0)
                continue;
            // An echo can come in pieces: one of 100,000 bytes needs at least two reads of this
            // 65,536 byte buffer, and counts as one trip.
            received[i] += (size_t)r;
            if (received[i] >= message) {
                received[i] = 0;
                trips++;
                auto now = clock::now();
                double us = std::chrono::duration<double, std::micro>(now - sent_at[i]).count();
                h.add(us);
                if (all)
                    all->add(us);
                // The same instant ends one trip and starts the next, so the time spent recording
                // falls into the following trip.
                sent_at[i] = now;
                send(fds[i], msg.data(), msg.size(), MSG_NOSIGNAL);
            }
        }
    }
    trip_figures f;
    f.rate = trips / seconds_since(t0);
    f.p50 = h.percentile(0.5);
    f.p99 = h.percentile(0.99);
    f.p999 = h.percentile(0.999);
    for (int fd : fds)
        close(fd);
    close(ep);
    // Time for a server on this processor to see every end before the next
    // measure connects (else its queue overflows, and retried SYNs back off).
    usleep((useconds_t)connections * 50);
    return f;
}

double echo_mb_per_second(uint16_t port, double seconds)
{
    int fd = connect_nonblocking(port);
    if (fd < 0)
        return 0;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev = {EPOLLIN | EPOLLOUT, {.fd = fd}};
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    static char out[65536], in[65536];
    memset(out, 'x', sizeof out);
    long long sent = 0, got = 0;
    auto t0 = clock::now();
    while (seconds_since(t0) < seconds) {
        struct epoll_event e;
        if (epoll_wait(ep, &e, 1, 1000) != 1)
            continue;
        // Keep at most 1 MiB in flight, so the measure is of echoing, not of
        // filling buffers.
        if ((e.events & EPOLLOUT) && sent - got < (1 << 20)) {
            // The limit is tested before the send, so one send of up to 64 KiB can carry the total
            // past it. Only the bytes the kernel took are counted.
            ssize_t w = send(fd, out, sizeof out, MSG_NOSIGNAL);
            if (w > 0)
                sent += w;
        }
        if (e.events & EPOLLIN) {
            ssize_t r = read(fd, in, sizeof in);
            if (r > 0)
                got += r;
        }
    }
    double rate = got / seconds_since(t0) / 1e6;
    close(fd);
    close(ep);
    return rate;
}

double requests_per_second(uint16_t port, int senders, const std::string &request, double seconds,
                           long *completed, histogram *latency)
{
    int ep = epoll_create1(EPOLL_CLOEXEC);
    unsigned made = 0;
    std::vector<clock::time_point> started(senders);
    auto start_one = [&](int slot) {
        // Stamped before the connect, so that the latency covers the handshake too.
        started[slot] = clock::now();
        int fd = connect_nonblocking(port, made++);
        if (fd < 0)
            return;
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        // Ends the sending side only: the server sees the end of the request, while its answer can
        // still be read.
        shutdown(fd, SHUT_WR);
        // Slot in the upper 32 bits, descriptor in the lower: slot 3 with descriptor 7 gives
        // 0x300000007. The loop below takes both out again.
        struct epoll_event ev = {EPOLLIN, {.u64 = ((uint64_t)slot << 32) | (uint32_t)fd}};
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    };
    long done = 0;
    auto t0 = clock::now();
    for (int i = 0; i < senders; i++)
        start_one(i);
    char buf[4096];
    struct epoll_event evs[1024];
    int open = senders;
    while (open > 0) {
        // Once time is up no new connection is started, but the loop goes on until the open ones
        // have ended.
        bool more = seconds_since(t0) < seconds;
        int n = epoll_wait(ep, evs, 1024, 1000);
        // A whole second without an event after the time is up ends the wait; connections still
        // open then are not counted as done.
        if (n == 0 && !more)
            break;
        for (int k = 0; k < n; k++) {
            int fd = (int)(uint32_t)evs[k].data.u64;
            // The answer is thrown away. Epoll is level-triggered here, so what is left unread is
            // reported again, until read gives 0 or an error and the request counts as done.
            if (read(fd, buf, sizeof buf) > 0)
                continue;
            close(fd);
            done++;
            open--;
            int slot = (int)(evs[k].data.u64 >> 32);
            if (latency)
                latency->add(std::chrono::duration<double, std::micro>(clock::now() - started[slot])
                                 .count());
            if (more) {
                start_one((int)(evs[k].data.u64 >> 32));
                open++;
            }
        }
    }
    // Divides by the time really passed, which includes waiting for the last connections to end.
    double rate = done / seconds_since(t0);
    close(ep);
    *completed = done;
    return rate;
}

bool open_idle(uint16_t port, int n, std::vector<int> &fds)
{
    // On failure the connections already made stay open in fds, for the caller to close.
    for (int i = 0; i < n; i++) {
        int fd = connect_nonblocking(port);
        if (fd < 0)
            return false;
        fds.push_back(fd);
    }
    return true;
}

void raise_fd_limits()
{
    struct rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    std::ifstream f("/proc/sys/fs/nr_open");
    rlim_t most = 0;
    f >> most;
    struct rlimit want = {most, most};
    // Raising the hard limit takes privilege. Where that is refused, or nr_open could not be read
    // and most is 0, the soft limit goes up to the present hard one, which needs none.
    if (most == 0 || setrlimit(RLIMIT_NOFILE, &want) != 0) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

std::string target_column(double ratio, double at_least)
{
    if (at_least <= 0)
        return "";
    char text[32];
    // Compares the unrounded ratio: 0.8996 against 0.9 is a MISS, though a table with three
    // decimals shows 0.900.
    snprintf(text, sizeof text, ">= %g%s", at_least, ratio < at_least ? " MISS" : "");
    return text;
}

} // namespace loadgen
