// What registering a descriptor again costs: a million EPOLL_CTL_MOD calls
// on one TCP connection on loopback, as echo_server registers a client, on
// the one processor the run is given; the median of five runs of them, in
// µs a call. A cut turn of echo_server's pays one.
// Usage: taskset -c 0 build/bench/epoll_mod_bench
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>

static double now_s()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main()
{
    int ep = epoll_create1(EPOLL_CLOEXEC);
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (ep < 0 || l < 0 || c < 0 || bind(l, (struct sockaddr *)&a, sizeof a) != 0 ||
        listen(l, 1) != 0 || getsockname(l, (struct sockaddr *)&a, &len) != 0 ||
        connect(c, (struct sockaddr *)&a, sizeof a) != 0) {
        perror("epoll_mod_bench");
        return 1;
    }
    int served = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    struct epoll_event ev = {EPOLLIN | EPOLLET, {.u64 = 7}};
    if (served < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, served, &ev) != 0) {
        perror("epoll_mod_bench: EPOLL_CTL_ADD");
        return 1;
    }
    const int calls = 1000000;
    double us[5];
    for (double &run : us) {
        double t0 = now_s();
        for (int i = 0; i < calls; i++) {
            ev.data.u64 = (uint64_t)i;
            epoll_ctl(ep, EPOLL_CTL_MOD, served, &ev);
        }
        run = (now_s() - t0) * 1e6 / calls;
    }
    std::sort(us, us + 5);
    printf("EPOLL_CTL_MOD: %.2f us a call (median of 5 runs of %d; %.2f to %.2f)\n", us[2], calls,
           us[0], us[4]);
    return 0;
}
