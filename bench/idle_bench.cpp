// Why epoll: what one ready client costs a server while it holds N idle
// ones. For each server and each N, one client makes round trips (a 1-byte
// echo; for the request servers a request on a connection of its own,
// awaited until its line is in the server's output) beside N idle
// connections; the server's CPU time per round trip comes from
// /proc/PID/schedstat, read just before and just after the round trips.
// Servers: echo_server and request_server, their epoll yardsticks, and
// echo_server's job on poll(2) and on select(2). Twice: with server and load
// on processors of their own, and on one shared processor. Shared, the
// server is preempted by the load as soon as its echo wakes it, and the
// load's next byte is in before the server reads again: the read-until-
// EAGAIN loop never ends and the server never calls its wait again, so
// poll's cost at N is never paid; not what a server beside its clients
// meets. The server's reads (/proc/PID/io), sleeps and preemptions
// (/proc/PID/status) per round trip are shown, so that each placement
// says which it was.
// Each point is measured three times, each on a server of its own, and
// given as the median, with the spread of the three beside it.
// Then the clients are all active: N connections share a fixed total rate
// of messages (round robin), and the server's CPU per message is given
// against N, with the rate it reached.
// Usage: idle_bench [round trips per point, default 2000] [folder for idle.dat]
//                   [only the servers whose name holds this text]
//                   [only this N, beside none]
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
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
#include "reader.h"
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
    // Per round trip: the server's read calls, and how often it slept and
    // was preempted.
    double reads = 0, slept = 0, preempted = 0;
    long rss_kib = 0;
    std::string note;
};

static double us_since(bench_clock::time_point t0)
{
    return std::chrono::duration<double, std::micro>(bench_clock::now() - t0).count();
}

// What a request server's output says, as its reader (support's) sees it:
// the number of the last probe request whose line has come out, and the
// count of the active clients' lines. Its announcements of thousands of
// connections would fill a pipe and stop it, so the output is read for as
// long as it runs.
struct request_lines {
    std::atomic<int> last_probe{-1};
    std::atomic<long> active_lines{0};
};

// The request every active client sends, and how its printed line begins
// (request_server puts it between brackets, its yardstick does not).
static const std::string active_request = "GET /active HTTP/1.1\r\n\r\n";
static const std::string active_line = "GET /active ";
// A probe's, which its number follows.
static const std::string probe_line = "GET /probe/";

static void count_line(request_lines &seen, std::string_view line)
{
    if (!line.empty() && line[0] == '[')
        line.remove_prefix(1);
    if (line.substr(0, active_line.size()) == active_line)
        seen.active_lines++;
    else if (line.substr(0, probe_line.size()) == probe_line)
        seen.last_probe =
            (int)strtol(std::string(line.substr(probe_line.size())).c_str(), nullptr, 10);
}

// A request's own connection goes to 127.0.0.2, an address of its own: to
// the address of thousands of idle connections each connect(2) searched
// the ephemeral ports for a free one (1.3 ms at 19,800 idle here, 50 us
// elsewhere), and the server's cost then followed the load's pauses.
static int connect_probe(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
    if (fd >= 0 && connect(fd, (struct sockaddr *)&a, sizeof a) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// An echoed byte on fd, or request number i sent on fd until the reader has
// seen its line. False past trip_bound.
static bool trip_on(const server_kind &s, int fd, int i, const request_lines &r)
{
    if (!s.requests) {
        return send_all(fd, "x") &&
               recv_n(fd, 1, std::chrono::duration_cast<millis>(trip_bound)) == "x";
    }
    bool sent = fd >= 0 && send_all(fd, "GET /probe/" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
    auto end = bench_clock::now() + trip_bound;
    while (sent && r.last_probe < i && bench_clock::now() < end)
        std::this_thread::yield();
    return sent && r.last_probe >= i;
}

// One round trip: on the probe's connection, or for a request server on a
// connection of its own.
static bool round_trip(const server_kind &s, int probe, int i, const request_lines &r)
{
    if (!s.requests)
        return trip_on(s, probe, i, r);
    int c = connect_probe(s.port);
    bool done = trip_on(s, c, i, r);
    if (c >= 0)
        close(c);
    return done;
}

// A server running, pinned, with n connections it has taken (held), beside
// the probe's; its output read when it prints requests. The note says when
// it took fewer.
struct held_server {
    child server;
    output_reader reader;
    request_lines lines;
    int probe = -1;
    std::vector<int> fds;
    int held = 0;
    std::string note;
};

static void start_holding(held_server &h, const server_kind &s, int n, int cpu, int load_cpu)
{
    loadgen::pin(0, load_cpu);
    bool piped = s.requests;
    h.server = spawn(s.argv, {.stdout_file = piped ? "" : "/dev/null", .stderr_file = "/dev/null"});
    loadgen::pin(h.server.pid, cpu);
    if (piped)
        start_reading(h.reader, h.server.out,
                      [&h](std::string_view line) { count_line(h.lines, line); });
    h.probe = connect_when_ready(s.port);
    // Once a round trip on it is done the server has taken the probe's
    // connection, so that only the n are counted from here.
    trip_on(s, h.probe, 0, h.lines);
    int base = open_descriptors(h.server.pid);
    loadgen::open_idle(s.port, n, h.fds);
    auto until = bench_clock::now() + 60s;
    while (open_descriptors(h.server.pid) < base + (int)h.fds.size() && bench_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    h.held = open_descriptors(h.server.pid) - base;
    if (h.held < n)
        h.note = "held " + std::to_string(h.held) + " of " + std::to_string(n);
}

static void stop_holding(held_server &h)
{
    for (int fd : h.fds)
        close(fd);
    close(h.probe);
    kill_child(h.server);
    stop_reading(h.reader);
}

static point measure(const server_kind &s, int idle, int trips, int cpu, int load_cpu)
{
    held_server h;
    start_holding(h, s, idle, cpu, load_cpu);
    point pt = {.asked = idle, .held = h.held, .note = h.note};
    pt.rss_kib = resident_kib(h.server.pid);
    // Warm: the first round trips set up what later ones reuse.
    for (int i = 1; i <= 50; i++)
        round_trip(s, h.probe, i, h.lines);
    std::vector<double> lat;
    long long before = cpu_ns(h.server.pid);
    switches sw_before = context_switches(h.server.pid);
    long reads_before = read_calls(h.server.pid);
    auto t_end = bench_clock::now() + point_bound;
    for (int i = 51; i <= 50 + trips; i++) {
        auto t0 = bench_clock::now();
        if (!round_trip(s, h.probe, i, h.lines)) {
            pt.note = "fell behind: a round trip took over 1 s";
            break;
        }
        lat.push_back(us_since(t0));
        if (bench_clock::now() >= t_end) {
            pt.note = "bound: " + std::to_string(lat.size()) + " round trips in 10 s";
            break;
        }
    }
    long long after = cpu_ns(h.server.pid);
    switches sw_after = context_switches(h.server.pid);
    long reads_after = read_calls(h.server.pid);
    pt.trips = (int)lat.size();
    if (pt.trips > 0) {
        pt.cpu_us = (double)(after - before) / 1000.0 / pt.trips;
        pt.reads = (double)(reads_after - reads_before) / pt.trips;
        pt.slept = (double)(sw_after.slept - sw_before.slept) / pt.trips;
        pt.preempted = (double)(sw_after.preempted - sw_before.preempted) / pt.trips;
        std::sort(lat.begin(), lat.end());
        pt.p50 = lat[lat.size() / 2];
        pt.p99 = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    }
    stop_holding(h);
    return pt;
}

// The median run of a point's, by CPU per round trip, with the spread of
// all of them ((most - least) / median) in *spread.
static point median_of(std::vector<point> runs, double *spread)
{
    std::sort(runs.begin(), runs.end(),
              [](const point &a, const point &b) { return a.cpu_us < b.cpu_us; });
    point mid = runs[runs.size() / 2];
    *spread = mid.cpu_us > 0 ? (runs.back().cpu_us - runs.front().cpu_us) / mid.cpu_us : 0;
    for (const point &r : runs)
        if (!r.note.empty() && mid.note.empty())
            mid.note = r.note;
    return mid;
}

// The active clients' total rate, and how long it is held for a point.
static const int active_rate = 5000;
static const auto active_window = 2s;
// After the window, what is still on its way may take this long.
static const auto active_grace = 1s;

struct active_point {
    int asked = 0, held = 0;
    long sent = 0, served = 0;
    double cpu_us = 0, rate = 0;
    std::string note;
};

// Reads what the server echoed to the load's connections, without waiting;
// the bytes that came.
static long take_echoes(int ep)
{
    struct epoll_event evs[256];
    long got = 0;
    int n = epoll_wait(ep, evs, 256, 0);
    for (int i = 0; i < n; i++) {
        char buf[4096];
        for (ssize_t r; (r = recv(evs[i].data.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
            got += r;
    }
    return got;
}

// N connections, every one of them sending: one message (a byte to echo,
// or a request) every 1/active_rate s, to each connection in turn; the
// server's CPU per message served, and the rate it served them at.
static active_point measure_active(const server_kind &s, int n, int cpu, int load_cpu)
{
    held_server h;
    start_holding(h, s, n, cpu, load_cpu);
    active_point pt = {.asked = n, .held = h.held, .note = h.note};
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (!s.requests) {
        for (int fd : h.fds) {
            struct epoll_event ev = {EPOLLIN, {.fd = fd}};
            epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        }
    }
    const std::string message = s.requests ? active_request : "x";
    const auto gap = std::chrono::nanoseconds(1000000000 / active_rate);
    auto served = [&] { return s.requests ? h.lines.active_lines.load() : pt.served; };
    long long before = cpu_ns(h.server.pid);
    auto start = bench_clock::now(), next = start, stop = start + active_window;
    for (size_t i = 0; pt.held > 0 && next < stop;) {
        if (bench_clock::now() >= next) {
            if (send(h.fds[i++ % h.fds.size()], message.data(), message.size(),
                     MSG_DONTWAIT | MSG_NOSIGNAL) == (ssize_t)message.size())
                pt.sent++;
            next += gap;
        } else if (!s.requests) {
            pt.served += take_echoes(ep);
        }
    }
    auto end = bench_clock::now() + active_grace;
    for (long seen = served(); seen < pt.sent && bench_clock::now() < end; seen = served()) {
        if (s.requests)
            std::this_thread::sleep_for(1ms);
        else
            pt.served += take_echoes(ep);
    }
    long long after = cpu_ns(h.server.pid);
    pt.served = served();
    if (pt.served > 0) {
        pt.cpu_us = (double)(after - before) / 1000.0 / (double)pt.served;
        pt.rate =
            (double)pt.served / std::chrono::duration<double>(bench_clock::now() - start).count();
    }
    if (pt.served < pt.sent)
        pt.note += (pt.note.empty() ? "" : "; ") + std::string("fell behind: ") +
                   std::to_string(pt.sent - pt.served) + " not served 1 s after";
    close(ep);
    stop_holding(h);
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

// Never past select's set: it could not hold them.
static bool beyond_select(const server_kind &s, int n)
{
    if (!s.fd_setsize || n + 16 <= FD_SETSIZE)
        return false;
    printf("%-18s %7d  not run: select holds no descriptor of FD_SETSIZE (1024) or more\n", s.name,
           n);
    return true;
}

static const int runs = 3;

// The servers, in the order of idle.dat's columns (bench/plot.gp reads
// them so).
static const std::vector<server_kind> servers = {
    {"echo_server", {ECHO_SERVER_BIN}, 8000, false, false},
    {"epoll yardstick", {YARDSTICK_ECHO_BIN, "9000"}, 9000, false, false},
    {"poll yardstick", {YARDSTICK_POLL_BIN, "9003"}, 9003, false, false},
    {"select yardstick", {YARDSTICK_SELECT_BIN, "9004"}, 9004, false, true},
    {"request_server", {REQUEST_SERVER_BIN}, 8889, true, false},
    {"request yardstick", {YARDSTICK_REQUEST_BIN, "9002"}, 9002, true, false},
};

// Where the server runs, and the load beside it on a processor of its own.
struct placement {
    int server_cpu, load_cpu;
};

// The first benchmark's results: each server's CPU per round trip (us) at
// each N, on processors of their own and on one shared; -1 where not run.
struct idle_curve {
    std::vector<int> sizes;
    std::vector<std::vector<double>> own, shared; // [server][size]
};

static std::vector<int> idle_sizes(int most, int only_n);
static idle_curve idle_benchmark(const std::vector<int> &sizes, int trips, placement at,
                                 const char *only);
static void check_targets(const idle_curve &curve);
static void active_benchmark(const std::vector<int> &sizes, placement at, const char *only);
static bool write_idle_dat(const idle_curve &curve, const std::string &folder);
static bool whole_number(const char *text, long long least, long long most, long long *n);
static std::string cannot_write_in(const std::string &folder);
static bool skipped(const server_kind &s, const char *only);

int main(int argc, char **argv)
{
    // Every argument is checked before anything is measured.
    long long trips = 2000, only_n = -1;
    if (argc > 1 && !whole_number(argv[1], 1, INT_MAX, &trips)) {
        fprintf(stderr, "idle_bench: TRIPS must be a count of round trips from 1 to %d, not %s\n",
                INT_MAX, argv[1]);
        return 2;
    }
    std::string folder = argc > 2 ? argv[2] : ".";
    std::string cannot = cannot_write_in(folder);
    if (!cannot.empty()) {
        fprintf(stderr, "idle_bench: idle.dat cannot be written in %s: %s\n", folder.c_str(),
                cannot.c_str());
        return 2;
    }
    const char *only = argc > 3 ? argv[3] : "";
    if (std::all_of(servers.begin(), servers.end(),
                    [&](const server_kind &s) { return skipped(s, only); })) {
        fprintf(stderr, "idle_bench: no server's name holds \"%s\"; they are:", only);
        for (const server_kind &s : servers)
            fprintf(stderr, " \"%s\"", s.name);
        fprintf(stderr, "\n");
        return 2;
    }
    if (argc > 4 && !whole_number(argv[4], 0, LLONG_MAX, &only_n)) {
        fprintf(stderr, "idle_bench: N must be a count of idle connections, not %s\n", argv[4]);
        return 2;
    }
    isolate_network();
    loadgen::raise_fd_limits();
    std::string why;
    int most = most_idle(&why);
    // The curve needs its first point past none; below it there is nothing
    // to draw, and a count below zero means nothing.
    static const int least = 1000;
    if (most < least || only_n > most) {
        fprintf(stderr,
                "idle_bench: this run can hold %d idle connections, bound by %s; it needs %lld\n",
                most < 0 ? 0 : most, why.c_str(), only_n > least ? only_n : (long long)least);
        return 77;
    }
    std::vector<int> sizes = idle_sizes(most, (int)only_n);
    placement at = {loadgen::given_cpu(0), loadgen::given_cpu(1)};
    printf("processors given: %s; each server on %d, the load on %d (own) or %d (shared)\n",
           loadgen::given_cpus().c_str(), at.server_cpu, at.load_cpu, at.server_cpu);
    printf("largest N: %d, bound by %s\n", most, why.c_str());
    idle_curve curve = idle_benchmark(sizes, (int)trips, at, only);
    check_targets(curve);
    active_benchmark(sizes, at, only);
    if (!write_idle_dat(curve, folder)) {
        fprintf(stderr, "idle_bench: %s/idle.dat could not be written: %s\n", folder.c_str(),
                strerror(errno));
        return 1;
    }
    return 0;
}

// The whole decimal number text, from least to most, into *n.
static bool whole_number(const char *text, long long least, long long most, long long *n)
{
    char *end;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno == ERANGE || v < least || v > most)
        return false;
    *n = v;
    return true;
}

// Why a file cannot be made in folder, found by making one and removing
// it; empty when it can.
static std::string cannot_write_in(const std::string &folder)
{
    std::string probe = folder + "/.idle_bench.XXXXXX";
    int fd = mkstemp(probe.data());
    if (fd < 0)
        return strerror(errno);
    close(fd);
    unlink(probe.c_str());
    return "";
}

// The counts of idle connections measured: none, then a curve up to the
// most this run can hold, each once; or none and the one asked for.
static std::vector<int> idle_sizes(int most, int only_n)
{
    if (only_n >= 0)
        return only_n == 0 ? std::vector<int>{0} : std::vector<int>{0, only_n};
    std::vector<int> sizes = {0, 1000, 2000, 5000, 10000};
    sizes.erase(std::remove_if(sizes.begin(), sizes.end(), [&](int n) { return n > most; }),
                sizes.end());
    if (sizes.back() != most)
        sizes.push_back(most);
    return sizes;
}

static bool skipped(const server_kind &s, const char *only)
{
    return strstr(s.name, only) == nullptr;
}

// One client's round trips beside N idle, for every server and N, twice:
// on processors of their own, then on one shared.
static idle_curve idle_benchmark(const std::vector<int> &sizes, int trips, placement at,
                                 const char *only)
{
    printf("one client's round trips beside N idle: server CPU per round trip (us, "
           "/proc/PID/schedstat), median of %d runs and their spread; that run's round-trip "
           "latency (us), the server's reads (/proc/PID/io), sleeps and preemptions "
           "(/proc/PID/status) per round trip, and its RSS\n",
           runs);
    idle_curve curve = {sizes, {}, {}};
    curve.own.assign(servers.size(), std::vector<double>(sizes.size(), -1));
    curve.shared = curve.own;
    for (bool shared : {false, true}) {
        printf("%s\n%-18s %7s %7s %10s %7s %9s %9s %6s %6s %6s %9s  %s\n",
               shared ? "server and load on one shared processor"
                      : "server and load on processors of their own",
               "server", "idle", "held", "cpu/trip", "spread", "p50", "p99", "reads", "slept",
               "preemp", "RSS KiB", "note");
        int load_cpu = shared ? at.server_cpu : at.load_cpu;
        for (size_t k = 0; k < servers.size(); k++) {
            for (size_t j = 0; j < sizes.size(); j++) {
                const server_kind &s = servers[k];
                if (skipped(s, only) || beyond_select(s, sizes[j]))
                    continue;
                std::vector<point> each;
                each.reserve(runs);
                for (int r = 0; r < runs; r++)
                    each.push_back(measure(s, sizes[j], trips, at.server_cpu, load_cpu));
                double spread;
                point pt = median_of(each, &spread);
                (shared ? curve.shared : curve.own)[k][j] = pt.trips > 0 ? pt.cpu_us : -1;
                printf("%-18s %7d %7d %10.1f %6.0f%% %9.0f %9.0f %6.2f %6.2f %6.2f %9ld  %s\n",
                       s.name, pt.asked, pt.held, pt.cpu_us, spread * 100, pt.p50, pt.p99, pt.reads,
                       pt.slept, pt.preempted, pt.rss_kib, pt.note.c_str());
                fflush(stdout);
            }
        }
    }
    return curve;
}

// A server's CPU per round trip at n idle, on processors of their own; -1
// where not measured.
static double own_cpu_at(const idle_curve &curve, const char *server, int n)
{
    for (size_t k = 0; k < servers.size(); k++)
        for (size_t j = 0; j < curve.sizes.size(); j++)
            if (strcmp(servers[k].name, server) == 0 && curve.sizes[j] == n)
                return curve.own[k][j];
    return -1;
}

// The targets, on processors of their own: an epoll server's cost at the
// largest N within 1.1 times its cost at none; poll's at 10,000 at least
// 100 times. A target whose points were not measured is not shown.
static void check_targets(const idle_curve &curve)
{
    struct target {
        const char *server;
        int n;
        bool at_most;
        double bound;
    };
    int largest = curve.sizes.back();
    printf("targets (processors of their own, medians):\n");
    for (const target &t :
         {target{"echo_server", largest, true, 1.1}, target{"request_server", largest, true, 1.1},
          target{"poll yardstick", 10000, false, 100}}) {
        double base = own_cpu_at(curve, t.server, 0), there = own_cpu_at(curve, t.server, t.n);
        if (t.n == 0 || base <= 0 || there <= 0)
            continue;
        double ratio = there / base;
        bool missed = t.at_most ? ratio > t.bound : ratio < t.bound;
        printf("  %-16s at %5d idle / at 0: %8.2f  %s %g%s\n", t.server, t.n, ratio,
               t.at_most ? "<=" : ">=", t.bound, missed ? " MISS" : "");
    }
}

// Then every client active: N connections share a fixed total rate.
static void active_benchmark(const std::vector<int> &sizes, placement at, const char *only)
{
    std::vector<int> active_sizes = {100};
    for (int n : sizes)
        if (n > 100)
            active_sizes.push_back(n);
    printf("N active clients, %d messages a second between them, for %lld s: server CPU per "
           "message served (us), and the rate served (messages a second)\n"
           "server and load on processors of their own\n%-18s %7s %7s %10s %9s  %s\n",
           active_rate, (long long)std::chrono::seconds(active_window).count(), "server", "active",
           "held", "cpu/msg", "rate", "note");
    for (const server_kind &s : servers) {
        for (int n : active_sizes) {
            if (skipped(s, only) || beyond_select(s, n))
                continue;
            active_point pt = measure_active(s, n, at.server_cpu, at.load_cpu);
            printf("%-18s %7d %7d %10.1f %9.0f  %s\n", s.name, pt.asked, pt.held, pt.cpu_us,
                   pt.rate, pt.note.c_str());
            fflush(stdout);
        }
    }
}

// idle.dat, for bench/plot.gp: a line for each N, its CPU per round trip
// for each server on processors of their own, then shared. Written beside
// it first, then renamed, so that no half-made idle.dat is left; false,
// with errno, when a write failed.
static bool write_idle_dat(const idle_curve &curve, const std::string &folder)
{
    std::string path = folder + "/idle.dat", part = path + ".part";
    errno = 0; // what fails below says why; nothing earlier does
    std::ofstream dat(part);
    dat << "# idle connections, then CPU per round trip (us), on processors of their own, then "
           "shared, of:";
    for (const server_kind &s : servers)
        dat << " \"" << s.name << "\"";
    dat << "; ? where not run\n";
    for (size_t j = 0; j < curve.sizes.size(); j++) {
        dat << curve.sizes[j];
        for (const auto *placed : {&curve.own, &curve.shared}) {
            for (const auto &by_size : *placed) {
                if (by_size[j] < 0)
                    dat << " ?";
                else
                    dat << " " << by_size[j];
            }
        }
        dat << "\n";
    }
    dat.close();
    if (!dat || rename(part.c_str(), path.c_str()) != 0) {
        int err = errno != 0 ? errno : EIO;
        unlink(part.c_str());
        errno = err;
        return false;
    }
    return true;
}
