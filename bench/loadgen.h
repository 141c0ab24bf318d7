// Load generation over loopback for the benchmarks: one thread, one epoll.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace loadgen
{

// Latencies in 1 us buckets up to 1 s (longer ones count in the last).
struct histogram {
    std::vector<long> counts = std::vector<long>(1000001, 0);
    long total = 0;
    void add(double us);
    // The latency below which the fraction q of the samples lie, in us.
    double percentile(double q) const;
};

// A sweep point: round trips per second and their latency percentiles.
struct trip_figures {
    double rate = 0, p50 = 0, p99 = 0, p999 = 0;
};
// Each round trip's latency also goes to *all, when given.
trip_figures round_trips(uint16_t port, int connections, size_t message, double seconds,
                         histogram *all = nullptr);

// The k-th processor (from 0) of the set this program was started on, as
// sched_getaffinity gave it at the first call; the set is shared round
// when it holds fewer than k + 1.
int given_cpu(int k);
// That set, as "0-3,8" (taskset's list form).
std::string given_cpus();
// Pins a process (0: this one) to one processor.
void pin(pid_t pid, int cpu);

// Connections that each send a message, wait for all of it to come back,
// and go again; the round trips completed per second, over all of them.
double round_trips_per_second(uint16_t port, int connections, size_t message, double seconds);

// One connection sending and reading back as fast as both sides allow: MB
// (10^6 bytes) echoed per second.
double echo_mb_per_second(uint16_t port, double seconds);

// Senders that each connect, send the request, half-close and wait for the
// server to close, one connection at a time; requests per second over all
// of them, and in *completed how many were done.
double requests_per_second(uint16_t port, int senders, const std::string &request, double seconds,
                           long *completed, histogram *latency = nullptr);

// Opens n connections and keeps them in fds; false if any failed.
bool open_idle(uint16_t port, int n, std::vector<int> &fds);

// Raises this process's descriptor limits as far as the system allows.
void raise_fd_limits();

// A ratio's target column: ">= MIN", with MISS behind it when the ratio
// falls short of it; empty where there is no target (at_least 0).
std::string target_column(double ratio, double at_least);

} // namespace loadgen
