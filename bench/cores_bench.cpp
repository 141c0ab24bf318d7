// What more cores buy echo_server: the echo rate of the variants of more
// than one process (docs/cores.md) against the one-process program, all
// built alike and measured the same way in one run. reuseport as 1, 2 and
// 4 processes, each on a processor of its own; the herd and exclusive as
// 4. The load runs on two processors of its own, a process on each, with
// enough connections for reuseport's hash to reach every process. Each
// rate is given as a ratio to the one-process program's.
// Usage: cores_bench PROGRAM HERD EXCLUSIVE REUSEPORT [seconds per point,
// default 3], each a copy's folder with bin/echo_server, as
// bench/cores_bench.sh builds them. It needs 6 processors; given fewer, it
// says how many it may use and ends 77.
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "loadgen.h"
#include "netns.h"
#include "sockets.h"
#include "spawn.h"

using namespace support;

static const int server_cpus = 4;
static const int load_cpus = 2;
static const uint16_t port = 8000;
// 64 connections over 4 processes: the hash leaves none without.
static const int connections = 64;
static const size_t message = 64;

struct contender {
    const char *name;
    std::string folder;
    int processes; // 0: the program itself, one process that forks none
};

// The processes a variant's first process forked: those that serve.
static std::vector<pid_t> children_of(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> kids;
    for (pid_t p; f >> p;)
        kids.push_back(p);
    return kids;
}

// The copy started on the first n server processors (so that it forks n),
// each of its serving processes then pinned to one of them; false when it
// does not start serving within the deadline.
static bool start(const contender &c, child *server)
{
    int n = c.processes > 0 ? c.processes : 1;
    std::string cpus = std::to_string(loadgen::given_cpu(0));
    for (int i = 1; i < n; i++)
        cpus += "," + std::to_string(loadgen::given_cpu(i));
    *server = spawn({"/usr/bin/taskset", "-c", cpus, c.folder + "/bin/echo_server"},
                    {.stdout_file = "/dev/null",
                     .stderr_file = "/dev/null",
                     .env = {"ECHO_PROCESSES=" + std::to_string(n)}});
    std::vector<pid_t> serving = {server->pid};
    if (c.processes > 0 &&
        !poll_until([&] { return (serving = children_of(server->pid)).size() == (size_t)n; },
                    patience))
        return false;
    for (size_t i = 0; i < serving.size(); i++)
        loadgen::pin(serving[i], loadgen::given_cpu((int)i));
    int fd = connect_when_ready(port);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// Round trips per second over all the load's processes, each on a load
// processor with its share of the connections; -1 when one fails or
// cannot be started (those started are still waited for).
static double load_rate(double seconds)
{
    std::vector<pid_t> loads;
    std::vector<int> results;
    bool started = true;
    for (int k = 0; k < load_cpus && started; k++) {
        int p[2];
        pid_t pid = -1;
        if (pipe(p) == 0 && (pid = fork()) < 0) {
            close(p[0]);
            close(p[1]);
        }
        started = pid >= 0;
        if (pid == 0) {
            close(p[0]);
            loadgen::pin(0, loadgen::given_cpu(server_cpus + k));
            double rate =
                loadgen::round_trips_per_second(port, connections / load_cpus, message, seconds);
            ssize_t w = write(p[1], &rate, sizeof rate);
            _exit(w == (ssize_t)sizeof rate ? 0 : 1);
        }
        if (pid > 0) {
            close(p[1]);
            loads.push_back(pid);
            results.push_back(p[0]);
        }
    }
    double sum = started ? 0 : -1;
    for (size_t k = 0; k < loads.size(); k++) {
        double rate = -1;
        if (read(results[k], &rate, sizeof rate) != (ssize_t)sizeof rate || rate < 0)
            sum = -1;
        else if (sum >= 0)
            sum += rate;
        close(results[k]);
        int status = 0;
        waitpid(loads[k], &status, 0);
    }
    return sum;
}

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: cores_bench PROGRAM HERD EXCLUSIVE REUSEPORT [seconds]\n");
        return 2;
    }
    double seconds = argc > 5 ? strtod(argv[5], nullptr) : 3.0;
    cpu_set_t given;
    int count = sched_getaffinity(0, sizeof given, &given) == 0 ? CPU_COUNT(&given) : 0;
    if (count < server_cpus + load_cpus) {
        fprintf(stderr,
                "cores_bench needs %d processors (%d for the servers, %d for the load); this "
                "run may use %d\n",
                server_cpus + load_cpus, server_cpus, load_cpus, count);
        return 77;
    }
    loadgen::raise_fd_limits();
    isolate_network();
    std::string program = argv[1], herd = argv[2], exclusive = argv[3], reuseport = argv[4];
    const contender runs[] = {{"one process", program, 0}, {"reuseport", reuseport, 1},
                              {"reuseport", reuseport, 2}, {"reuseport", reuseport, 4},
                              {"herd", herd, 4},           {"exclusive", exclusive, 4}};
    printf("processors given: %s; the servers on the first %d, the load on the next %d\n",
           loadgen::given_cpus().c_str(), server_cpus, load_cpus);
    printf("echo round trips per second: %d connections, %zu-byte messages, %.0f s each\n",
           connections, message, seconds);
    printf("%-12s %9s %14s %9s\n", "copy", "processes", "round trips/s", "ratio");
    fflush(stdout);
    double yardstick = 0;
    for (const contender &c : runs) {
        child server;
        if (!start(c, &server)) {
            fprintf(stderr, "%s (%d processes) did not start serving\n", c.name, c.processes);
            if (server.pid > 0)
                kill(server.pid, SIGKILL);
            return 1;
        }
        double rate = load_rate(seconds);
        kill(server.pid, SIGTERM);
        wait_exit(server);
        if (rate < 0) {
            fprintf(stderr, "the load on %s failed\n", c.name);
            return 1;
        }
        if (yardstick == 0)
            yardstick = rate;
        printf("%-12s %9d %14.0f %9.2f\n", c.name, c.processes > 0 ? c.processes : 1, rate,
               rate / yardstick);
        fflush(stdout);
    }
    return 0;
}
