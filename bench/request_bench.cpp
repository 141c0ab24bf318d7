// request_server against the yardstick request server, side by side in one
// run, with 1 to 1000 senders at once (targets at 1 and 50 senders).
// Usage: request_bench [seconds per point, default 3] [folder for the data file]
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include "files.h"
#include "load.h"
#include "loadgen.h"
#include "netns.h"
#include "proc.h"
#include "sockets.h"
#include "spawn.h"

using namespace support;

struct contender {
    const char *name;
    std::vector<std::string> argv;
    uint16_t port;
    const char *printed; // what marks one request in its output
    std::string out;
    child proc;
    long completed = 0;
    double busy = 0; // seconds measured
    loadgen::histogram latency;
};

static const int rounds = 5;

static void start(contender &c)
{
    c.out = temp_path(std::string(c.name) + "-out");
    c.proc = spawn(c.argv, {.stdout_file = c.out, .stderr_file = "/dev/null"});
    close(connect_when_ready(c.port));
    c.completed = -1; // the probe connection prints no request
}

static void measure_round(contender &c, int senders, double seconds)
{
    // A request line of 100 bytes, and a few header lines.
    std::string line = "GET /" + std::string(100 - 16, 'p') + " HTTP/1.1\r\n";
    std::string request = line + "Host: bench\r\nUser-Agent: request_bench\r\nAccept: */*\r\n\r\n";
    long done = 0;
    double rate =
        loadgen::requests_per_second(c.port, senders, request, seconds, &done, &c.latency);
    c.completed += done;
    c.busy += rate > 0 ? (double)done / rate : 0;
}

// False when the output misses a request.
static bool stop(contender &c)
{
    std::this_thread::sleep_for(200ms);
    kill_child(c.proc);
    long printed = (long)count(file_contents(c.out), c.printed);
    unlink(c.out.c_str());
    if (printed != c.completed + 1)
        fprintf(stderr, "%s: %ld requests done, %ld printed\n", c.name, c.completed + 1, printed);
    return printed == c.completed + 1;
}

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? strtod(argv[1], nullptr) : 3.0;
    std::string results = argc > 2 ? argv[2] : ".";
    loadgen::raise_fd_limits();
    isolate_network();
    FILE *data = fopen((results + "/request_senders.dat").c_str(), "w");
    if (!data) {
        fprintf(stderr, "cannot write the data file in %s\n", results.c_str());
        return 1;
    }
    fputs("# senders ours yard ratio ours_p50 ours_p99 ours_p999 yard_p50 yard_p99 yard_p999\n",
          data);
    // As for the echo rates: both servers and this load generator on one
    // processor.
    int cpu = loadgen::given_cpu(0);
    loadgen::pin(0, cpu);
    printf("processors given: %s; both servers and the load on %d\n", loadgen::given_cpus().c_str(),
           cpu);
    printf("rates on one shared processor; latency (connect to close) percentiles in us\n");
    printf("%-28s %12s %12s %7s %13s | %-20s | %-20s\n", "requests per second", "request_server",
           "yardstick", "ratio", "target", "ours p50 p99 p99.9", "yard p50 p99 p99.9");
    bool all_printed = true;
    for (int senders : {1, 10, 50, 100, 1000}) {
        contender server = {"request_server", {REQUEST_SERVER_BIN}, 8889, "[GET /ppp"};
        contender yard = {"yardstick", {YARDSTICK_REQUEST_BIN, "9002"}, 9002, "GET /ppp"};
        start(server);
        start(yard);
        loadgen::pin(server.proc.pid, cpu);
        loadgen::pin(yard.proc.pid, cpu);
        // Alternating rounds, so that both meet the same drift of the machine.
        for (int r = 0; r < rounds; r++) {
            measure_round(server, senders, seconds / rounds);
            measure_round(yard, senders, seconds / rounds);
        }
        double rs = (server.completed + 1) / server.busy, ys = (yard.completed + 1) / yard.busy;
        all_printed &= stop(server);
        all_printed &= stop(yard);
        const loadgen::histogram &o = server.latency, &y = yard.latency;
        char what[64];
        snprintf(what, sizeof what, "%d sender%s", senders, senders > 1 ? "s" : "");
        // One sender pays the design's own calls on every request (the
        // per-connection fcntl, the EPOLL_CTL_DEL, 100-byte reads, the
        // per-pass log) with nothing to share them: between 0.85 and 0.95
        // of the yardstick. Its bound guards against a regression.
        double bound = senders == 1 ? 0.8 : senders == 50 ? 0.9 : 0;
        std::string target = loadgen::target_column(rs / ys, bound);
        printf("%-28s %12.0f %12.0f %7.3f %13s | %6.0f %6.0f %6.0f | %6.0f %6.0f %6.0f\n", what, rs,
               ys, rs / ys, target.c_str(), o.percentile(0.5), o.percentile(0.99),
               o.percentile(0.999), y.percentile(0.5), y.percentile(0.99), y.percentile(0.999));
        fflush(stdout);
        fprintf(data, "%d %.1f %.1f %.4f %.0f %.0f %.0f %.0f %.0f %.0f\n", senders, rs, ys, rs / ys,
                o.percentile(0.5), o.percentile(0.99), o.percentile(0.999), y.percentile(0.5),
                y.percentile(0.99), y.percentile(0.999));
    }
    fclose(data);
    printf("every request printed: %s\n", all_printed ? "yes" : "NO");
    return all_printed ? 0 : 1;
}
