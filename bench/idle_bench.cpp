// Why epoll: what one ready client costs a server while it holds N idle
// ones. For each server and each N, one client makes round trips (a 1-byte
// echo; for the request servers a request on a connection of its own,
// awaited until its line is in the server's output) beside N idle
// connections; the server's CPU time per round trip comes from
// /proc/PID/schedstat, read just before and just after the round trips.
// Servers: echo_server and request_server, their epoll yardsticks, and
// echo_server's job on poll(2) and on select(2). Twice: with server and load
// on processors of their own, and on one shared processor. Shared, the poll
// and select servers here spent no more per round trip at 19,900 idle
// connections than at none (one poll(2) call over 9,000 idle sockets alone
// takes about 1.7 ms on this machine): the load's every send wakes the
// server while the other is still running, and what that saves is not
// what a server beside its clients meets; both placements are shown.
// Usage: idle_bench [round trips per point, default 2000] [folder for idle.dat]
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "loadgen.h"
#include "netns.h"
#include "proc.h"
#include "sockets.h"
#include "spawn.h"

using namespace support;
using bench_clock = std::chrono::steady_clock;

// A point's round trips stop after this long, done or not: a server that
// falls behind is marked, not waited for.
static const auto point_bound = 10s;
// A round trip not back within this marks the server as fallen behind.
static const auto trip_bound = 1s;

struct server_kind {
    const char *name;
    std::vector<std::string> argv;
    uint16_t port;
    bool requests;   // prints request lines; otherwise echoes
    bool fd_setsize; // select: no descriptor of FD_SETSIZE or more
};

struct point {
    int asked = 0, held = 0, trips = 0;
    double cpu_us = 0, p50 = 0, p99 = 0;
    long rss_kib = 0;
    std::string note;
};

static long long cpu_ns(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat");
    long long ns = -1;
    f >> ns;
    return ns;
}

static double us_since(bench_clock::time_point t0)
{
    return std::chrono::duration<double, std::micro>(bench_clock::now() - t0).count();
}

// Reads a request server's output for as long as it runs (its announcements
// of thousands of connections would fill a pipe and stop it), noting the
// number of each probe request whose line has come out.
struct output_reader {
    std::atomic<int> last_probe{-1};
    std::atomic<bool> stop{false};
    std::thread thread;
};

static void start_reading(output_reader &r, int fd)
{
    r.thread = std::thread([&r, fd] {
        std::string tail;
        char buf[65536];
        while (!r.stop) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 20) != 1)
                continue;
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                return;
            tail.append(buf, (size_t)n);
            const std::string mark = "GET /probe/";
            for (size_t at; (at = tail.find(mark)) != std::string::npos;) {
                size_t end = tail.find(' ', at + mark.size());
                if (end == std::string::npos)
                    break;
                r.last_probe = (int)strtol(tail.c_str() + at + mark.size(), nullptr, 10);
                tail.erase(0, end);
            }
            if (tail.size() > 64)
                tail.erase(0, tail.size() - 64);
        }
    });
}

// One round trip: an echoed byte on fd, or request number i on a connection
// of its own until the reader has seen its line. False past trip_bound.
static bool round_trip(const server_kind &s, int fd, int i, output_reader &r)
{
    if (!s.requests) {
        return send_all(fd, "x") &&
               recv_n(fd, 1, std::chrono::duration_cast<millis>(trip_bound)) == "x";
    }
    int c = connect_tcp(s.port);
    bool sent = c >= 0 && send_all(c, "GET /probe/" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
    auto end = bench_clock::now() + trip_bound;
    while (sent && r.last_probe < i && bench_clock::now() < end)
        std::this_thread::yield();
    if (c >= 0)
        close(c);
    return sent && r.last_probe >= i;
}

static point measure(const server_kind &s, int idle, int trips, int cpu, int load_cpu)
{
    loadgen::pin(0, load_cpu);
    point pt;
    pt.asked = idle;
    bool piped = s.requests;
    child server =
        spawn(s.argv, {.stdout_file = piped ? "" : "/dev/null", .stderr_file = "/dev/null"});
    loadgen::pin(server.pid, cpu);
    output_reader reader;
    if (piped)
        start_reading(reader, server.out);
    int probe = connect_when_ready(s.port);
    int base = open_descriptors(server.pid);
    std::vector<int> fds;
    loadgen::open_idle(s.port, idle, fds);
    auto until = bench_clock::now() + 60s;
    while (open_descriptors(server.pid) < base + (int)fds.size() && bench_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    pt.held = open_descriptors(server.pid) - base;
    if (pt.held < idle)
        pt.note = "held " + std::to_string(pt.held) + " of " + std::to_string(idle);
    pt.rss_kib = resident_kib(server.pid);
    // Warm: the first round trips set up what later ones reuse.
    for (int i = 0; i < 50; i++)
        round_trip(s, probe, i, reader);
    std::vector<double> lat;
    long long before = cpu_ns(server.pid);
    auto t_end = bench_clock::now() + point_bound;
    for (int i = 50; i < 50 + trips; i++) {
        auto t0 = bench_clock::now();
        if (!round_trip(s, probe, i, reader)) {
            pt.note = "fell behind: a round trip took over 1 s";
            break;
        }
        lat.push_back(us_since(t0));
        if (bench_clock::now() >= t_end) {
            pt.note = "bound: " + std::to_string(lat.size()) + " round trips in 10 s";
            break;
        }
    }
    long long after = cpu_ns(server.pid);
    pt.trips = (int)lat.size();
    if (pt.trips > 0) {
        pt.cpu_us = (double)(after - before) / 1000.0 / pt.trips;
        std::sort(lat.begin(), lat.end());
        pt.p50 = lat[lat.size() / 2];
        pt.p99 = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    }
    for (int fd : fds)
        close(fd);
    close(probe);
    kill_child(server);
    reader.stop = true;
    if (reader.thread.joinable())
        reader.thread.join();
    return pt;
}

// The most idle connections this run can hold, and what bounds it: this
// process's descriptors, or the ephemeral ports towards one address.
static int most_idle(std::string *why)
{
    struct rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    long fds = (long)lim.rlim_cur - 100;
    long lo = 0, hi = 0;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range >> lo >> hi;
    long ports = hi - lo + 1 - 100;
    char text[160];
    if (ports < fds) {
        snprintf(text, sizeof text,
                 "the ephemeral ports towards one address (ip_local_port_range %ld-%ld), less 100",
                 lo, hi);
        *why = text;
        return (int)ports;
    }
    snprintf(text, sizeof text, "the descriptor limit (%ld), less 100", (long)lim.rlim_cur);
    *why = text;
    return (int)fds;
}

int main(int argc, char **argv)
{
    int trips = argc > 1 ? (int)strtol(argv[1], nullptr, 10) : 2000;
    std::string folder = argc > 2 ? argv[2] : ".";
    isolate_network();
    loadgen::raise_fd_limits();
    std::string why;
    int most = most_idle(&why);
    std::vector<int> sizes = {0, 1000, 2000, 5000, 10000};
    sizes.erase(std::remove_if(sizes.begin(), sizes.end(), [&](int n) { return n > most; }),
                sizes.end());
    sizes.push_back(most);
    const std::vector<server_kind> servers = {
        {"echo_server", {ECHO_SERVER_BIN}, 8000, false, false},
        {"epoll yardstick", {YARDSTICK_ECHO_BIN, "9000"}, 9000, false, false},
        {"poll yardstick", {YARDSTICK_POLL_BIN, "9003"}, 9003, false, false},
        {"select yardstick", {YARDSTICK_SELECT_BIN, "9004"}, 9004, false, true},
        {"request_server", {REQUEST_SERVER_BIN}, 8889, true, false},
        {"request yardstick", {YARDSTICK_REQUEST_BIN, "9002"}, 9002, true, false},
    };
    int cpu = loadgen::given_cpu(0), own = loadgen::given_cpu(1);
    printf("processors given: %s; each server on %d, the load on %d (own) or %d (shared)\n",
           loadgen::given_cpus().c_str(), cpu, own, cpu);
    printf("largest N: %d, bound by %s\n", most, why.c_str());
    printf("server CPU per round trip (us, /proc/PID/schedstat), round-trip latency (us), RSS\n");
    std::vector<std::vector<double>> cpu_at(sizes.size(),
                                            std::vector<double>(2 * servers.size(), -1));
    for (int shared = 0; shared < 2; shared++) {
        printf("%s\n%-18s %7s %7s %10s %9s %9s %9s  %s\n",
               shared ? "server and load on one shared processor"
                      : "server and load on processors of their own",
               "server", "idle", "held", "cpu/trip", "p50", "p99", "RSS KiB", "note");
        for (size_t k = 0; k < servers.size(); k++) {
            for (size_t j = 0; j < sizes.size(); j++) {
                const server_kind &s = servers[k];
                // Never past select's set: it could not hold them.
                if (s.fd_setsize && sizes[j] + 16 > FD_SETSIZE) {
                    printf("%-18s %7d %7s %10s %9s %9s %9s  %s\n", s.name, sizes[j], "-", "-", "-",
                           "-", "-",
                           "not run: select holds no descriptor of FD_SETSIZE (1024) or more");
                    continue;
                }
                point pt = measure(s, sizes[j], trips, cpu, shared ? cpu : own);
                cpu_at[j][shared * servers.size() + k] = pt.trips > 0 ? pt.cpu_us : -1;
                printf("%-18s %7d %7d %10.1f %9.0f %9.0f %9ld  %s\n", s.name, pt.asked, pt.held,
                       pt.cpu_us, pt.p50, pt.p99, pt.rss_kib, pt.note.c_str());
                fflush(stdout);
            }
        }
    }
    std::ofstream dat(folder + "/idle.dat");
    dat << "# idle connections, then CPU per round trip (us), on processors of their own, then "
           "shared, of:";
    for (const server_kind &s : servers)
        dat << " \"" << s.name << "\"";
    dat << "; ? where not run\n";
    for (size_t j = 0; j < sizes.size(); j++) {
        dat << sizes[j];
        for (double c : cpu_at[j]) {
            if (c < 0)
                dat << " ?";
            else
                dat << " " << c;
        }
        dat << "\n";
    }
    return 0;
}
