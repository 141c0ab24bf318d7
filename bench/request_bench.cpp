// request_server against the yardstick request server, side by side in one
// run. Usage: request_bench [seconds per measure, default 3]
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include "harness.h"
#include "loadgen.h"

using namespace harness;

struct contender {
    const char *name;
    std::vector<std::string> argv;
    uint16_t port;
    const char *printed; // what marks one request in its output
    std::string out;
    child proc;
    long completed = 0;
    double busy = 0; // seconds measured
};

static const int rounds = 5;

static void start(contender &c)
{
    c.out = temp_path(std::string(c.name) + "-out");
    c.proc = spawn(c.argv, {c.out});
    close(connect_when_ready(c.port));
    c.completed = -1; // the probe connection prints no request
}

static void measure_round(contender &c, int senders, double seconds)
{
    // A request line of 100 bytes, and a few header lines.
    std::string line = "GET /" + std::string(100 - 16, 'p') + " HTTP/1.1\r\n";
    std::string request = line + "Host: bench\r\nUser-Agent: request_bench\r\nAccept: */*\r\n\r\n";
    long done = 0;
    double rate = loadgen::requests_per_second(c.port, senders, request, seconds, &done);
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
    isolate_network();
    printf("%-36s %14s %12s %7s   %s\n", "requests per second", "request_server", "yardstick",
           "ratio", "target");
    bool all_printed = true;
    for (int senders : {1, 50}) {
        contender server = {"request_server", {REQUEST_SERVER_BIN}, 8889, "[GET /ppp"};
        contender yard = {"yardstick", {YARDSTICK_REQUEST_BIN, "9002"}, 9002, "GET /ppp"};
        start(server);
        start(yard);
        // Alternating rounds, so that both meet the same drift of the machine.
        for (int r = 0; r < rounds; r++) {
            measure_round(server, senders, seconds / rounds);
            measure_round(yard, senders, seconds / rounds);
        }
        double rs = (server.completed + 1) / server.busy, ys = (yard.completed + 1) / yard.busy;
        all_printed &= stop(server);
        all_printed &= stop(yard);
        char what[64];
        snprintf(what, sizeof what, "one request per connection, %d sender%s", senders,
                 senders > 1 ? "s" : "");
        printf("%-36s %14.0f %12.0f %7.3f   >= 0.9\n", what, rs, ys, rs / ys);
        fflush(stdout);
    }
    printf("every request printed: %s\n", all_printed ? "yes" : "NO");
    return all_printed ? 0 : 1;
}
