// echo_server against the yardstick echo server, side by side in one run.
// Usage: echo_bench [seconds per measure, default 3]
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "harness.h"
#include "loadgen.h"

using namespace harness;

static const uint16_t echo_port = 8000;
static const uint16_t yardstick_port = 9000;
static const int idle_connections = 10000;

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
    child s = spawn({ECHO_SERVER_BIN}, {out});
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

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? strtod(argv[1], nullptr) : 3.0;
    loadgen::raise_fd_limits();
    isolate_network();
    std::string yard_bin = std::string(YARDSTICK_ECHO_BIN);
    contender echo = {"echo_server", spawn({ECHO_SERVER_BIN}, {"/dev/null"}), echo_port};
    contender yard = {"yardstick", spawn({yard_bin, std::to_string(yardstick_port)}, {"/dev/null"}),
                      yardstick_port};
    for (contender *c : {&echo, &yard}) {
        int fd = connect_when_ready(c->port);
        if (fd < 0) {
            fprintf(stderr, "%s did not start\n", c->name);
            return 1;
        }
        close(fd);
    }

    printf("%-34s %12s %12s %-6s %7s   %s\n", "measure", "echo_server", "yardstick", "unit",
           "ratio", "target");
    struct {
        const char *what;
        int connections;
        size_t message;
        const char *target;
    } trips[] = {
        {"1-byte round trips, 1 conn", 1, 1, ">= 0.85"},
        {"1-byte round trips, 100 conns", 100, 1, ">= 0.8"},
        {"64-byte round trips, 1 conn", 1, 64, ">= 0.25"},
        {"64-byte round trips, 100 conns", 100, 64, ">= 0.1"},
    };
    // Alternating rounds, so that both meet the same drift of the machine.
    const int rounds = 5;
    for (const auto &t : trips) {
        double e = 0, y = 0;
        for (int r = 0; r < rounds; r++) {
            e += loadgen::round_trips_per_second(echo.port, t.connections, t.message,
                                                 seconds / rounds);
            y += loadgen::round_trips_per_second(yard.port, t.connections, t.message,
                                                 seconds / rounds);
        }
        print_row(t.what, e / rounds, y / rounds, "/s", t.target);
    }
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
