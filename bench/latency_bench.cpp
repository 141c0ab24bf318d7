// What a flood costs everyone else, and what the flooders keep.
//
// Echo: 4 flooders (a process of their own) send 64 KiB writes as fast as
// their sockets take them and read their echoes, while a probe does 1-byte
// round trips 2 ms apart. Requests: 4 flooders send 100-byte lines as fast
// as they can while a probe sends one request per connection, timed from
// the send until its line is on the server's standard output. Each run
// measures the server and its yardstick in turn; a target is met when the
// median of the runs' ratios meets it. The server has a processor of its
// own, the flooders another, the probe a third (on two processors it
// shares the flooders').
//
// With a baseline build's binaries, also the flooders' own rates (bytes
// echoed per second to one flooder alone and to four; requests per second
// with 1 and 50 senders) against that build, in alternating runs.
//
// Usage: latency_bench [runs] [samples] [baseline echo_server] [baseline request_server]
// (0 samples: the flooders' rates alone)
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <thread>

#include "files.h"
#include "load.h"
#include "loadgen.h"
#include "netns.h"
#include "proc.h"
#include "sockets.h"
#include "spawn.h"

using namespace support;
using bench_clock = std::chrono::steady_clock;

static int server_cpu, flood_cpu, probe_cpu;

struct server_run {
    const char *name;
    std::vector<std::string> argv;
    uint16_t port;
};

static double micros_since(bench_clock::time_point t0)
{
    return std::chrono::duration<double, std::micro>(bench_clock::now() - t0).count();
}

static child start_server(const server_run &s, bool stdout_pipe)
{
    child c =
        spawn(s.argv, {.stdout_file = stdout_pipe ? "" : "/dev/null", .stderr_file = "/dev/null"});
    loadgen::pin(c.pid, server_cpu);
    close(connect_when_ready(s.port));
    return c;
}

// In a process of its own: connections that send as fast as their sockets
// take it (reading back what comes) until told to stop; reports the bytes
// read back per second on report_fd.
static pid_t start_flood(uint16_t port, int connections, const std::string &block, int report_fd)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    loadgen::pin(0, flood_cpu);
    int ep = epoll_create1(0);
    for (int i = 0; i < connections; i++) {
        int fd = connect_tcp(port);
        fcntl(fd, F_SETFL, O_NONBLOCK);
        struct epoll_event ev = {EPOLLIN | EPOLLOUT, {.fd = fd}};
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    static char buf[65536];
    long long got = 0;
    auto t0 = bench_clock::now();
    // Stopped by SIGTERM; bounded all the same.
    static volatile sig_atomic_t stop = 0;
    signal(SIGTERM, [](int) { stop = 1; });
    struct epoll_event evs[16];
    while (!stop && micros_since(t0) < 120e6) {
        int n = epoll_wait(ep, evs, 16, 100);
        for (int k = 0; k < n; k++) {
            int fd = evs[k].data.fd;
            if (evs[k].events & EPOLLOUT)
                send(fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (evs[k].events & EPOLLIN) {
                ssize_t r = read(fd, buf, sizeof buf);
                if (r > 0)
                    got += r;
            }
        }
    }
    double rate = (double)got / (micros_since(t0) / 1e6);
    if (write(report_fd, &rate, sizeof rate) != sizeof rate)
        _exit(1);
    _exit(0);
}

struct flood {
    pid_t pid;
    int report;
};

static flood begin_flood(uint16_t port, int connections, const std::string &block)
{
    int p[2];
    if (pipe(p) != 0)
        abort();
    pid_t pid = start_flood(port, connections, block, p[1]);
    close(p[1]);
    std::this_thread::sleep_for(500ms); // under way before anything is measured
    return {pid, p[0]};
}

// Bytes read back per second over the flood's life.
static double end_flood(flood &f)
{
    kill(f.pid, SIGTERM);
    double rate = 0;
    if (read(f.report, &rate, sizeof rate) != sizeof rate)
        rate = 0;
    waitpid(f.pid, nullptr, 0);
    close(f.report);
    return rate;
}

// measure(server) while flooders flood the server: started, measured, then
// the flood and the server stopped.
template <typename F>
static auto beside_flood(const server_run &s, bool stdout_pipe, int flooders,
                         const std::string &block, F measure)
{
    child c = start_server(s, stdout_pipe);
    flood f = begin_flood(s.port, flooders, block);
    auto result = measure(c);
    end_flood(f);
    kill_child(c);
    return result;
}

struct percentiles {
    double p50, p99;
};

static percentiles of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    if (v.empty())
        return {0, 0};
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

static void pace(bench_clock::time_point t0)
{
    std::this_thread::sleep_until(t0 + 2ms);
}

static percentiles echo_probe(uint16_t port, int samples)
{
    int fd = connect_tcp(port);
    std::vector<double> rtt;
    for (int i = 0; i < samples; i++) {
        auto t0 = bench_clock::now();
        if (!send_all(fd, "x") || recv_n(fd, 1) != "x")
            break;
        rtt.push_back(micros_since(t0));
        pace(t0);
    }
    close(fd);
    return of(rtt);
}

// One request per connection; the time from its send until the server's
// standard output shows its line.
static percentiles request_probe(child &server, uint16_t port, int samples)
{
    std::vector<std::atomic<long long>> seen(samples);
    for (auto &s : seen)
        s = -1;
    std::atomic<bool> done{false};
    auto t_base = bench_clock::now();
    std::thread reader([&] {
        std::string tail;
        char buf[65536];
        while (!done) {
            struct pollfd p = {server.out, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            ssize_t r = read(server.out, buf, sizeof buf);
            if (r <= 0)
                break;
            long long now = (long long)micros_since(t_base);
            tail.append(buf, (size_t)r);
            for (size_t at; (at = tail.find("GET /probe/")) != std::string::npos;) {
                size_t end = tail.find(' ', at + 11);
                if (end == std::string::npos)
                    break;
                int i = (int)strtol(tail.c_str() + at + 11, nullptr, 10);
                if (i >= 0 && i < samples)
                    seen[i] = now;
                tail.erase(0, end);
            }
            if (tail.size() > 64)
                tail.erase(0, tail.size() - 64);
        }
    });
    std::vector<double> sent(samples, -1);
    for (int i = 0; i < samples; i++) {
        auto t0 = bench_clock::now();
        int fd = connect_tcp(port);
        sent[i] = micros_since(t_base);
        send_all(fd, "GET /probe/" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
        shutdown(fd, SHUT_WR);
        for (auto end = t0 + 1s; seen[i] < 0 && bench_clock::now() < end;)
            std::this_thread::sleep_for(20us);
        close(fd);
        pace(t0);
    }
    done = true;
    reader.join();
    std::vector<double> lat;
    for (int i = 0; i < samples; i++)
        if (seen[i] >= 0)
            lat.push_back((double)seen[i] - sent[i]);
    if ((int)lat.size() < samples)
        fprintf(stderr, "%d of %d probe requests not seen\n", samples - (int)lat.size(), samples);
    return of(lat);
}

static double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

static std::string join(const std::vector<double> &v)
{
    std::string s;
    char b[32];
    for (double x : v) {
        snprintf(b, sizeof b, "%s%.2f", s.empty() ? "" : " ", x);
        s += b;
    }
    return s;
}

static std::string request_lines()
{
    std::string block;
    while (block.size() + 100 <= 65536)
        block += "FLOOD /" + std::string(100 - 8, 'f') + "\n";
    return block;
}

// Probe latency beside 4 flooders, ours against the yardstick, run by run.
static void latency(const char *what, const server_run &ours, const server_run &yard, bool requests,
                    int runs, int samples, double target)
{
    printf("\n%s: probe latency beside 4 flooders, %d samples a run (us)\n", what, samples);
    printf("%-4s %10s %10s %10s %10s %8s %8s\n", "run", "ours p50", "ours p99", "yard p50",
           "yard p99", "p50 x", "p99 x");
    std::vector<double> r50, r99;
    std::string block = requests ? request_lines() : std::string(65536, 'e');
    for (int run = 1; run <= runs; run++) {
        percentiles p[2];
        for (int k = 0; k < 2; k++) {
            const server_run &s = k == 0 ? ours : yard;
            p[k] = beside_flood(s, requests, 4, block, [&](child &c) {
                return requests ? request_probe(c, s.port, samples) : echo_probe(s.port, samples);
            });
        }
        r50.push_back(p[0].p50 / p[1].p50);
        r99.push_back(p[0].p99 / p[1].p99);
        printf("%-4d %10.0f %10.0f %10.0f %10.0f %8.2f %8.2f\n", run, p[0].p50, p[0].p99, p[1].p50,
               p[1].p99, r50.back(), r99.back());
        fflush(stdout);
    }
    bool missed = median(r50) > target || median(r99) > target;
    printf("median ratio: p50 %.2f, p99 %.2f (target: each at most %.0f)%s\n", median(r50),
           median(r99), target, missed ? " MISS" : "");
}

// A rate of this build against the baseline's, in alternating runs: rate
// measures one server while it runs; scale divides the printed means.
static void against_baseline(const char *what, const server_run &ours, const server_run &base,
                             int runs, double scale, const std::function<double(uint16_t)> &rate)
{
    std::vector<double> ratios;
    double o = 0, b = 0;
    for (int run = 0; run < runs; run++) {
        double r[2];
        for (int k = 0; k < 2; k++) {
            const server_run &s = k == 0 ? ours : base;
            child c = start_server(s, false);
            r[k] = rate(s.port);
            kill_child(c);
        }
        o += r[0];
        b += r[1];
        ratios.push_back(r[0] / r[1]);
    }
    printf("%-40s %10.3f %10.3f   %s   median %.3f\n", what, o / runs / scale, b / runs / scale,
           join(ratios).c_str(), median(ratios));
    fflush(stdout);
}

// Bytes echoed per second to the flooders.
static double flood_rate(uint16_t port, int connections)
{
    flood f = begin_flood(port, connections, std::string(65536, 'e'));
    std::this_thread::sleep_for(2s);
    return end_flood(f);
}

// Requests per second from the senders, on the flooders' processor.
static double request_rate(uint16_t port, int senders)
{
    std::string line = "GET /" + std::string(100 - 16, 'p') + " HTTP/1.1\r\n";
    std::string request = line + "Host: bench\r\nUser-Agent: latency_bench\r\nAccept: */*\r\n\r\n";
    loadgen::pin(0, flood_cpu);
    long done = 0;
    double rate = loadgen::requests_per_second(port, senders, request, 2.0, &done);
    loadgen::pin(0, probe_cpu);
    return rate;
}

struct storm_figures {
    int resets;
    double p50, p99; // us from connect to the whole echo
};

// 1,000 connections at once, each sending 8 bytes and half-closing, while
// the server is flooded.
static storm_figures storm_beside_flood(uint16_t port)
{
    auto bytes = [](int) { return std::string("stormful"); };
    storm_result r = storm(port, 1000, bytes, bytes);
    loadgen::histogram h;
    for (double us : r.whole_after_us)
        if (us >= 0)
            h.add(us);
    return {r.resets + r.left_open, h.percentile(0.5), h.percentile(0.99)};
}

static void storms(const server_run &ours, const server_run &yard, int runs)
{
    printf("\nechoes of a storm of 1000 connects beside 20 flooders: resets, and us from connect\n"
           "to the whole echo\n");
    printf("%-4s %12s %10s %10s %12s %10s %10s\n", "run", "ours resets", "ours p50", "ours p99",
           "yard resets", "yard p50", "yard p99");
    loadgen::raise_fd_limits();
    std::string block(65536, 'e');
    for (int run = 1; run <= runs; run++) {
        storm_figures f[2];
        for (int k = 0; k < 2; k++) {
            const server_run &s = k == 0 ? ours : yard;
            f[k] = beside_flood(s, false, 20, block,
                                [&](child &) { return storm_beside_flood(s.port); });
        }
        printf("%-4d %12d %10.0f %10.0f %12d %10.0f %10.0f\n", run, f[0].resets, f[0].p50, f[0].p99,
               f[1].resets, f[1].p50, f[1].p99);
        fflush(stdout);
    }
}

int main(int argc, char **argv)
{
    int runs = argc > 1 ? (int)strtol(argv[1], nullptr, 10) : 5;
    int samples = argc > 2 ? (int)strtol(argv[2], nullptr, 10) : 2000;
    const char *base_echo = argc > 3 ? argv[3] : nullptr;
    const char *base_request = argc > 4 ? argv[4] : nullptr;
    // Three of the processors given; with two, the probe shares the
    // flooders' one, and with one, all share it.
    server_cpu = loadgen::given_cpu(0);
    flood_cpu = loadgen::given_cpu(1);
    probe_cpu = loadgen::given_cpu(2) == server_cpu ? flood_cpu : loadgen::given_cpu(2);
    isolate_network();
    loadgen::pin(0, probe_cpu);
    printf("processors given: %s; server on %d, flooders on %d, probe on %d\n",
           loadgen::given_cpus().c_str(), server_cpu, flood_cpu, probe_cpu);

    server_run echo = {"echo_server", {ECHO_SERVER_BIN}, 8000};
    server_run fair = {"fair yardstick", {YARDSTICK_FAIR_BIN, "9003"}, 9003};
    server_run request = {"request_server", {REQUEST_SERVER_BIN}, 8889};
    server_run request_yard = {"request yardstick", {YARDSTICK_REQUEST_BIN, "9002"}, 9002};
    if (samples > 0) {
        latency("echo_server against the fair yardstick", echo, fair, false, runs, samples, 3);
        latency("request_server against the request yardstick", request, request_yard, true, runs,
                samples, 2);
        storms(echo, fair, runs);
    }

    if (base_echo && base_request) {
        printf("\nthe flooders' own rates, this build against the baseline (runs' ratios)\n");
        printf("%-40s %10s %10s\n", "", "this", "baseline");
        server_run echo_base = {"baseline echo_server", {base_echo}, 8000};
        server_run request_base = {"baseline request_server", {base_request}, 8889};
        against_baseline("MB/s echoed, 1 flooder alone", echo, echo_base, runs, 1e6,
                         [](uint16_t port) { return flood_rate(port, 1); });
        against_baseline("MB/s echoed, 4 flooders together", echo, echo_base, runs, 1e6,
                         [](uint16_t port) { return flood_rate(port, 4); });
        against_baseline("requests/s, 1 sender", request, request_base, runs, 1,
                         [](uint16_t port) { return request_rate(port, 1); });
        against_baseline("requests/s, 50 senders", request, request_base, runs, 1,
                         [](uint16_t port) { return request_rate(port, 50); });
    }
    return 0;
}
