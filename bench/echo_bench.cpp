// echo_server against the yardstick echo server, side by side in one run:
// how the round-trip rate and latency grow with connections and message
// size, then bulk echo, idle memory and the cost of the output.
// Usage: echo_bench [seconds per point, default 3] [folder for the data files]
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "files.h"
#include "load.h"
#include "loadgen.h"
#include "netns.h"
#include "proc.h"
#include "sockets.h"
#include "spawn.h"

using namespace support;

static const uint16_t echo_port = 8000;
static const uint16_t yardstick_port = 9000;
static const int idle_connections = 10000;
// A server's output is not read here: resets said on its standard error
// would fill a pipe and stop it.
static const spawn_options quiet = {.stdout_file = "/dev/null", .stderr_file = "/dev/null"};

struct contender {
    const char *name;
    child proc;
    uint16_t port;
};

static void print_row(const char *what, double echo, double yard, const char *unit,
                      const char *target)
{
    printf("%-34s %12.1f %12.1f %-6s %7.3f   %s\n", what, echo, yard, unit,
           yard > 0 ? echo / yard : 0, target);
    fflush(stdout);
}

static long write_calls(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long value = -1;
    while (f >> key)
        if (key == "syscw:")
            f >> value;
    return value;
}

// Idle connections held: resident memory grown per connection (bytes), and
// the 1-connection round-trip rate while they are held.
static void idle_figures(contender &c, double seconds, double *bytes_per_conn, double *rate)
{
    long before = resident_kib(c.proc.pid);
    int fds_before = open_descriptors(c.proc.pid);
    std::vector<int> idle;
    if (!loadgen::open_idle(c.port, idle_connections, idle))
        fprintf(stderr, "%s: only %zu idle connections opened\n", c.name, idle.size());
    auto end = std::chrono::steady_clock::now() + 30s;
    while (open_descriptors(c.proc.pid) < fds_before + (int)idle.size() &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    long after = resident_kib(c.proc.pid);
    *bytes_per_conn = (after - before) * 1024.0 / (double)idle.size();
    *rate = loadgen::round_trips_per_second(c.port, 1, 1, seconds);
    for (int fd : idle)
        close(fd);
}

// Write calls per wait while echoing, measured on a server of its own whose
// stdout is a file, so that its trace lines can be counted.
static void output_cost(double seconds)
{
    std::string out = temp_path("bench-out");
    child s = spawn({ECHO_SERVER_BIN}, {.stdout_file = out, .stderr_file = "/dev/null"});
    close(connect_when_ready(echo_port));
    for (size_t size : {1, 64}) {
        long writes0 = write_calls(s.pid);
        size_t waits0 = count(file_contents(out), "epoll wait");
        loadgen::round_trips_per_second(echo_port, 1, size, seconds);
        std::this_thread::sleep_for(100ms);
        long writes = write_calls(s.pid) - writes0;
        size_t waits = count(file_contents(out), "epoll wait") - waits0;
        printf("stdout writes per wait, %2zu-byte round trips: %.3f (%ld writes, %zu waits)\n",
               size, waits ? (double)writes / (double)waits : 0, writes, waits);
    }
    kill_child(s);
    unlink(out.c_str());
}

// One sweep point, the two servers in alternating rounds; both rows go to
// the data file as well.
static void sweep_point(FILE *data, const char *what, contender &echo, contender &yard,
                        int connections, size_t message, double seconds, double target)
{
    const int rounds = 5;
    loadgen::histogram he, hy;
    double e_rate = 0, y_rate = 0;
    for (int r = 0; r < rounds; r++) {
        e_rate += loadgen::round_trips(echo.port, connections, message, seconds / rounds, &he).rate;
        y_rate += loadgen::round_trips(yard.port, connections, message, seconds / rounds, &hy).rate;
    }
    e_rate /= rounds;
    y_rate /= rounds;
    loadgen::trip_figures e = {e_rate, he.percentile(0.5), he.percentile(0.99),
                               he.percentile(0.999)};
    loadgen::trip_figures y = {y_rate, hy.percentile(0.5), hy.percentile(0.99),
                               hy.percentile(0.999)};
    std::string target_text = loadgen::target_column(e_rate / y_rate, target);
    printf("%-32s %11.0f %11.0f %6.3f %13s | %6.0f %6.0f %6.0f | %6.0f %6.0f %6.0f\n", what, e_rate,
           y_rate, e_rate / y_rate, target_text.c_str(), e.p50, e.p99, e.p999, y.p50, y.p99,
           y.p999);
    fflush(stdout);
    fprintf(data, "%d %zu %.1f %.1f %.4f %.0f %.0f %.0f %.0f %.0f %.0f\n", connections, message,
            e_rate, y_rate, e_rate / y_rate, e.p50, e.p99, e.p999, y.p50, y.p99, y.p999);
    fflush(data);
}

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? strtod(argv[1], nullptr) : 3.0;
    std::string results = argc > 2 ? argv[2] : ".";
    loadgen::raise_fd_limits();
    isolate_network();
    std::string yard_bin = std::string(YARDSTICK_ECHO_BIN);
    contender echo = {"echo_server", spawn({ECHO_SERVER_BIN}, quiet), echo_port};
    contender yard = {"yardstick", spawn({yard_bin, std::to_string(yardstick_port)}, quiet),
                      yardstick_port};
    for (contender *c : {&echo, &yard}) {
        int fd = connect_when_ready(c->port);
        if (fd < 0) {
            fprintf(stderr, "%s did not start\n", c->name);
            return 1;
        }
        close(fd);
    }
    // Rates with both servers and this load generator on one processor:
    // each round trip then costs both sides' work, and the ratios hold
    // steady; on two, cross-processor wake-ups dominate every figure.
    int cpu = loadgen::given_cpu(0);
    loadgen::pin(0, cpu);
    loadgen::pin(echo.proc.pid, cpu);
    loadgen::pin(yard.proc.pid, cpu);
    printf("processors given: %s; both servers and the load on %d\n", loadgen::given_cpus().c_str(),
           cpu);
    printf("rates on one shared processor; latency percentiles in us, from every round trip\n");
    printf("%-32s %11s %11s %6s %13s | %-20s | %-20s\n", "round trips per second", "echo_server",
           "yardstick", "ratio", "target", "echo p50 p99 p99.9", "yard p50 p99 p99.9");

    FILE *by_conns = fopen((results + "/echo_connections.dat").c_str(), "w");
    FILE *by_size = fopen((results + "/echo_sizes.dat").c_str(), "w");
    if (!by_conns || !by_size) {
        fprintf(stderr, "cannot write the data files in %s\n", results.c_str());
        return 1;
    }
    const char *header = "# connections message ours yard ratio ours_p50 ours_p99 ours_p999 "
                         "yard_p50 yard_p99 yard_p999\n";
    fputs(header, by_conns);
    fputs(header, by_size);
    for (int conns : {1, 10, 100, 1000, 10000}) {
        char what[64];
        snprintf(what, sizeof what, "1 byte, %d conn%s", conns, conns > 1 ? "s" : "");
        double target = conns == 1 || conns == 100 ? 0.9 : 0;
        sweep_point(by_conns, what, echo, yard, conns, 1, seconds, target);
    }
    for (int conns : {1, 100}) {
        for (size_t size : {1, 16, 64, 256, 1024}) {
            char what[64];
            snprintf(what, sizeof what, "%zu byte%s, %d conn%s", size, size > 1 ? "s" : "", conns,
                     conns > 1 ? "s" : "");
            double target = size == 64 ? (conns == 1 ? 0.3 : 0.15) : 0;
            sweep_point(by_size, what, echo, yard, conns, size, seconds, target);
        }
        fputs("\n\n", by_size); // a gnuplot data set per connection count
    }
    fclose(by_conns);
    fclose(by_size);

    printf("\n%-34s %12s %12s %-6s %7s\n", "other measures", "echo_server", "yardstick", "unit",
           "ratio");
    print_row("bulk echo, 1 conn", loadgen::echo_mb_per_second(echo.port, seconds),
              loadgen::echo_mb_per_second(yard.port, seconds), "MB/s", "");
    double e_bytes, e_rate, y_bytes, y_rate;
    long e_rss = resident_kib(echo.proc.pid), y_rss = resident_kib(yard.proc.pid);
    idle_figures(echo, seconds, &e_bytes, &e_rate);
    idle_figures(yard, seconds, &y_bytes, &y_rate);
    print_row("resident memory before idle", (double)e_rss, (double)y_rss, "KiB", "");
    print_row("resident growth per idle conn", e_bytes, y_bytes, "bytes", "a few bytes");
    print_row("1-byte round trips, 10k idle held", e_rate, y_rate, "/s", "");

    kill_child(echo.proc);
    output_cost(seconds / 3);
    kill_child(yard.proc);
    return 0;
}
