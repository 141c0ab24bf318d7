// What both servers promise alike, as one table over both: shedding and
// pausing when out of descriptors, stopping and resuming, a registration
// that fails, an error report without EPOLLIN, and their own standard
// descriptors closed, broken or full. Each server has its own lines. Their
// ending signals are in ending_signals_test.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "harness.h"
#include "server_kinds.h"

using namespace harness;

class BothServers : public EachServer
{
};

INSTANTIATE_TEST_SUITE_P(Each, BothServers, testing::Values(echo_server, request_server),
                         server_named);

TEST_P(BothServers, OutOfDescriptorsItShedsAndKeepsServing)
{
    const int connections = 200;
    const std::string shed_said = "accept error: Too many open files\n";
    server = spawn({s.bin}, {.nofile = 64});
    std::vector<int> fds(connections);
    // Each one's port as it connects: a socket reset meanwhile names port 0.
    std::vector<uint16_t> ports(connections);
    // A shed can be so quick that the reset comes before connect returns,
    // which then fails with it.
    std::vector<bool> reset_at_connect(connections);
    ASSERT_TRUE(await_listening(s.port));
    for (size_t i = 0; i < fds.size(); i++) {
        fds[i] = connect_tcp(s.port, 0, 0, false, &ports[i]);
        reset_at_connect[i] = fds[i] < 0 && errno == ECONNRESET;
    }
    // Each connection is either announced or shed, and each shed is said;
    // the lines read are whole (a read can end inside one).
    auto handled = [&] {
        drain_err(server);
        return count(server.out_seen, s.announced) + count(server.err_seen, shed_said);
    };
    auto whole = [](const std::string &t) { return t.empty() || t.back() == '\n'; };
    ASSERT_TRUE(await_out(server,
                          [&](const std::string &o) {
                              return handled() == connections && whole(o) && whole(server.err_seen);
                          }))
        << handled() << " of " << connections << " connections announced or shed";
    int shed = 0;
    for (size_t i = 0; i < fds.size(); i++) {
        // A connection beyond the limit is reset, not ended as if served.
        // Each socket's end is awaited, its reset (which can reach it after
        // the line that said it was shed) or its announcement, while the
        // output is read.
        bool reset = reset_at_connect[i], announced = false;
        for (auto end = std::chrono::steady_clock::now() + patience; !reset;) {
            await_out(
                server, [](const std::string &) { return false; }, 0ms);
            announced = server.out_seen.find(announcement(s, ports[i])) != std::string::npos;
            char byte;
            reset = recv(fds[i], &byte, 1, MSG_DONTWAIT) == -1 && errno == ECONNRESET;
            if (announced || reset || std::chrono::steady_clock::now() >= end)
                break;
            struct pollfd p[2] = {{fds[i], POLLIN, 0}, {server.out, POLLIN, 0}};
            poll(p, 2, 10);
        }
        if (reset == announced) {
            // Where the connection stands, as the kernel sees it.
            std::string seen;
            for (const auto &t : tcp_sockets())
                if (t.local_port == ports[i] || t.remote_port == ports[i] ||
                    (t.local_port == s.port && t.state == TCP_LISTEN))
                    seen += " " + std::to_string(t.local_port) + "->" +
                            std::to_string(t.remote_port) + " state " + std::to_string(t.state) +
                            " rx " + std::to_string(t.rx_queue);
            ADD_FAILURE() << "port " << ports[i] << " neither reset nor announced:" << seen;
        }
        shed += reset;
    }
    ASSERT_TRUE(await_out(server, [&](const std::string &o) {
        drain_err(server);
        return whole(o) && whole(server.err_seen);
    }));
    EXPECT_EQ(strip(server.err_seen, {shed_said}), "");
    std::string rest = server.out_seen;
    for (size_t i = 0; i < fds.size(); i++)
        rest = strip(rest, {announcement(s, ports[i])});
    EXPECT_GT(shed, 0);
    EXPECT_EQ((size_t)shed, count(server.err_seen, shed_said)) << "each shed said once";
    // The reports last: "001\n" also ends a port such as 53001.
    EXPECT_EQ(strip(rest, {s.report}), "")
        << "a shed connection's report prints nothing of its own";
    for (int i = 0; i < 10; i++)
        expect_served(s, server, fds[i], "first-" + std::to_string(i));

    for (int i = 0; i < 30; i++)
        close(fds[i]);
    ASSERT_TRUE(await_out(server, [&](const std::string &o) { return count(o, s.ended) >= 30; }));
    int late = connect_tcp(s.port);
    expect_served(s, server, late, "room-again");
    expect_served(s, server, fds[30], "still-served");
    ASSERT_TRUE(running(server));
    close(late);
    for (size_t i = 30; i < fds.size(); i++)
        close(fds[i]);
}

TEST_P(BothServers, StopAndContinueLeaveItServing)
{
    server = spawn({s.bin});
    int before = connect_when_ready(s.port);
    int after = connect_tcp(s.port);
    expect_served(s, server, before, "before");
    for (int i = 0; i < 3; i++) {
        kill(server.pid, SIGSTOP);
        ASSERT_TRUE(await_stopped(server.pid));
        kill(server.pid, SIGCONT);
    }
    ASSERT_TRUE(running(server));
    expect_served(s, server, after, "after-a-stop");
    close(before);
    close(after);
}

TEST_P(BothServers, AConnectionThatCannotBeWatchedIsClosedAndSaid)
{
    // The first two ADDs register the listener and the wake-up descriptor,
    // the third the first client.
    server = spawn({s.bin}, {.env = failing_epoll_add(3)});
    int fd = connect_when_ready(s.port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(recv_to_eof(fd, nullptr)) << "the unwatched connection is closed";
    // Taken in the same report as the first, or in one of its own.
    int next = connect_tcp(s.port);
    std::string announced = announcement(s, fd) + announcement(s, next);
    expect_served(s, server, next, "next");
    close(next);
    ASSERT_TRUE(await_out_contains(server, s.ended));
    drain_err(server);
    EXPECT_EQ(server.err_seen, "epoll_ctl: No space left on device\n");
    // Stripped alike: "001\n" also ends a port such as 53001.
    EXPECT_EQ(strip(server.out_seen, {s.report}),
              strip(announced + served_output(s, "next"), {s.report}))
        << "nothing but its announcement is printed for it:\n"
        << server.out_seen;
    close(fd);
}

// A reset client's report, with EPOLLIN taken out: level-triggered it would
// come back for ever, edge-triggered never again. Either way the client must
// be read, so that it ends as any reset client does.
TEST_P(BothServers, AnErrorReportWithoutEpollinEndsTheClient)
{
    server = spawn({s.bin}, {.env = epollin_stripped_on_hangup()});
    int other = connect_when_ready(s.port);
    int fd = connect_tcp(s.port);
    // Announced, both are open: the log goes out after the pass.
    ASSERT_TRUE(await_out_contains(server, announcement(s, fd)));
    int held = open_descriptors(server.pid);
    size_t mark = server.out_seen.size();
    reset_close(fd);
    EXPECT_TRUE(await_descriptors(server.pid, held - 1)) << "the reset client is still open";
    std::string want = s.reset_out;
    EXPECT_TRUE(
        await_out(server, [&](const std::string &o) { return o.size() >= mark + want.size(); }));
    EXPECT_EQ(server.out_seen.substr(mark), want);
    drain_err(server);
    EXPECT_EQ(server.err_seen, s.reset_err);
    expect_served(s, server, other, "other");
    close(other);
}

// The start-up descriptors (0-2, wake-up, epoll, listener, spare) and one
// client. One fewer starts but serves no one; two fewer does not start.
static const rlim_t one_client = 8;

// One client held and served, a connection shed for want of descriptors
// (both servers then write to stderr), a client reset (echo_server writes
// to stderr), and a new client served.
static void exercise(const server_kind &s, child &server)
{
    int held = connect_when_ready(s.port);
    ASSERT_GE(held, 0);
    int shed = connect_tcp(s.port);
    EXPECT_TRUE(recv_to_eof(shed, nullptr)) << "the connection beyond the limit is closed";
    close(shed);
    if (s.echoes)
        expect_served(s, server, held, "held");
    // The held client goes, and a new one takes its place. The spare is
    // back first: the server has ended the shedding.
    EXPECT_TRUE(await_descriptors(server.pid, (int)one_client));
    reset_close(held);
    EXPECT_TRUE(await_descriptors(server.pid, (int)one_client - 1)) << "the reset client is open";
    int next = connect_tcp(s.port);
    expect_served(s, server, next, "next");
    close(next);
    // Its room is free again before anything else connects.
    EXPECT_TRUE(await_descriptors(server.pid, (int)one_client - 1)) << "the closed client is open";
    EXPECT_TRUE(running(server));
}

TEST_P(BothServers, WithAClosedStandardDescriptorItKeepsServing)
{
    for (int fd : {1, 2}) {
        SCOPED_TRACE("without descriptor " + std::to_string(fd));
        server = spawn({s.bin}, {.nofile = one_client, .closed = {fd}});
        close(server.out);
        server.out = -1;
        exercise(s, server);
        kill_child(server);
    }
}

TEST_P(BothServers, ItSaysAFailedWriteOnceAndKeepsServing)
{
    std::string limited = temp_path("limited-log");
    struct {
        const char *to;
        spawn_options opt;
        const char *said;
    } cases[] = {
        {"a pipe whose reader has gone",
         {.nofile = one_client, .stdout_broken = true},
         "stdout: Broken pipe\n"},
        {"/dev/full",
         {.stdout_file = "/dev/full", .nofile = one_client},
         "stdout: No space left on device\n"},
        // Past the limit a write fails with EFBIG, where SIGXFSZ would kill.
        {"a file at its size limit",
         {.stdout_file = limited, .nofile = one_client, .fsize = 1},
         "stdout: File too large\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("writing to ") + c.to);
        server = spawn({s.bin}, c.opt);
        exercise(s, server);
        exercise(s, server);
        drain_err(server);
        EXPECT_EQ(server.err_seen.find(c.said), 0u) << server.err_seen;
        EXPECT_EQ(count(server.err_seen, "stdout: "), 1u) << server.err_seen;
        kill_child(server);
    }
    unlink(limited.c_str());
}

// A pipe that another process made non-blocking: full, it is waited for,
// and nothing of the log is lost.
TEST_P(BothServers, ANonBlockingOutputIsWaitedForNotDropped)
{
    server = spawn({s.bin}, {.stdout_nonblocking = true});
    close(connect_when_ready(s.port));
    // Far more lines than the pipe holds (64 KiB), while nobody reads it.
    const size_t clients = 1500;
    for (size_t i = 1; i < clients; i++)
        close(connect_tcp(s.port));
    EXPECT_TRUE(await_output_full(server.pid)) << "the log never filled its pipe";
    EXPECT_TRUE(
        await_out(server, [&](const std::string &o) { return count(o, s.ended) == clients; }))
        << count(server.out_seen, s.ended) << " of " << clients << " ends logged";
    EXPECT_EQ(count(server.out_seen, s.announced), clients);
    drain_err(server);
    EXPECT_EQ(server.err_seen, "");
}

TEST_P(BothServers, WithoutRoomForItsStartUpDescriptorsItEndsAtStart)
{
    struct {
        rlim_t nofile;
        const char *said;
    } cases[] = {
        {one_client - 2, "open error: Too many open files\n"},         // no spare
        {one_client - 3, "socket error: Too many open files\n"},       // no listener
        {one_client - 4, "epoll_create error: Too many open files\n"}, // no epoll instance
        // One fewer still, and the loader cannot open the C library: the
        // wake-up descriptor's failure is the shim's.
        {0, "eventfd error: Too many open files\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.said);
        // The leak check at exit wants descriptors of its own.
        std::vector<std::string> env = {asan_options_with("detect_leaks=0")};
        if (c.nofile == 0)
            env = failing_eventfd();
        server = spawn({s.bin}, {.nofile = c.nofile, .env = env});
        EXPECT_EQ(wait_exit(server), 255);
        EXPECT_EQ(server.err_seen, c.said);
    }
}

// A pending connection that not even the spare descriptor makes room for:
// the server stops watching its listener for a while instead of spinning,
// serves its other clients meanwhile, and takes the connection once there
// is room.
TEST_P(BothServers, ItPausesAcceptingWhenAConnectionCannotBeShed)
{
    server = spawn({s.bin}, {.stdout_file = "/dev/null"});
    int held = connect_when_ready(s.port);
    ASSERT_GE(held, 0);
    ASSERT_TRUE(await_accepted(s.port));
    struct rlimit room, none = {3, 0};
    ASSERT_EQ(prlimit(server.pid, RLIMIT_NOFILE, nullptr, &room), 0);
    none.rlim_max = room.rlim_max;
    ASSERT_EQ(prlimit(server.pid, RLIMIT_NOFILE, &none, nullptr), 0);
    int pending = connect_tcp(s.port);
    ASSERT_GE(pending, 0);
    ASSERT_TRUE(await_err_contains(server, "accept error: ")) << "it never met the shortage";
    double cpu_before = cpu_seconds(server.pid);
    size_t said_before = count(server.err_seen, "accept error: ");
    // The pause is a stretch of nothing happening: it is measured over a
    // span of time, long beside the pause's 500 ms.
    std::this_thread::sleep_for(2s);
    if (s.echoes)
        expect_served(s, server, held, "held");
    drain_err(server);
    double cpu = cpu_seconds(server.pid) - cpu_before;
    size_t said = count(server.err_seen, "accept error: ") - said_before;
    EXPECT_LT(cpu, 0.4) << "CPU seconds in 2 s of pause";
    EXPECT_LE(said, 10u) << "error lines in 2 s of pause";
    ASSERT_EQ(prlimit(server.pid, RLIMIT_NOFILE, &room, nullptr), 0);
    expect_served(s, server, pending, "pending");
    EXPECT_TRUE(running(server));

    // The pause is over: idle, the server waits without a time-out again,
    // measured, like the pause, over a span of time.
    double idle_before = cpu_seconds(server.pid);
    std::this_thread::sleep_for(1s);
    EXPECT_LT(cpu_seconds(server.pid) - idle_before, 0.3) << "CPU seconds in 1 s idle after it";
    // The spare descriptor is back: with every descriptor in use again, a
    // connection is shed at once, not left waiting through another pause.
    struct rlimit full = {(rlim_t)open_descriptors(server.pid), room.rlim_max};
    ASSERT_EQ(prlimit(server.pid, RLIMIT_NOFILE, &full, nullptr), 0);
    int late = connect_tcp(s.port);
    struct pollfd p = {late, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 400), 1) << "a connection at the limit was left waiting";
    char byte;
    EXPECT_EQ(recv(late, &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, ECONNRESET);
    close(late);
    close(pending);
    close(held);
}

// console_client connected while the server is at its limit learns that it
// was not served.
TEST_P(BothServers, AShedClientSeesAReset)
{
    server = spawn({s.bin}, {.stdout_file = "/dev/null", .nofile = one_client});
    int held = connect_when_ready(s.port);
    ASSERT_GE(held, 0);
    child client =
        spawn({CONSOLE_CLIENT_BIN, "127.0.0.1", std::to_string(s.port)}, {.stdin_pipe = true});
    EXPECT_EQ(wait_exit(client), 1);
    EXPECT_NE(client.out_seen.find("some other error\n"), std::string::npos) << client.out_seen;
    EXPECT_EQ(client.err_seen, "connection error: Connection reset by peer\n");
    kill_child(client);
    close(held);
}

// A connection that failed before it was taken (the kernel then hands back
// EPROTO and the like) or a short while out of buffers is one connection's
// trouble, not the server's end.
TEST_P(BothServers, AnAcceptErrorOfOneConnectionLeavesItServing)
{
    struct {
        const char *how, *said;
    } cases[] = {
        {"EPROTO", ""},
        {"ENOBUFS", "accept error: No buffer space available\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        server = spawn({s.bin}, {.env = failing_accept(c.how)});
        int first = connect_when_ready(s.port);
        ASSERT_GE(first, 0);
        EXPECT_TRUE(recv_to_eof(first, nullptr)) << "the failed connection is closed";
        int next = connect_tcp(s.port);
        expect_served(s, server, next, "next");
        ASSERT_TRUE(running(server));
        drain_err(server);
        EXPECT_EQ(server.err_seen, c.said);
        close(next);
        close(first);
        kill_child(server);
    }
}

// Connections made while the server is stopped wait in the listen queue,
// which holds far more than 128, and once it goes on the listener's reports
// take them all, a thousand a report at most, so that a storm cannot starve
// the clients already served: 1,500 are announced in a block of 1,000 after
// one report's line, then the other 500 after the next report's.
TEST_P(BothServers, ConnectionsQueuedWhileItIsStoppedAreTakenAThousandAReport)
{
    const int queued = 1500;
    rlim_t most = raise_own_descriptor_limit();
    if (most < (rlim_t)queued + 100) {
        GTEST_SKIP() << "the hard descriptor limit (" << most << ") holds fewer than " << queued
                     << " connections";
    }
    server = spawn({s.bin});
    close(connect_when_ready(s.port));
    ASSERT_TRUE(await_out_contains(server, s.ended));
    kill(server.pid, SIGSTOP);
    ASSERT_TRUE(await_stopped(server.pid));
    size_t mark = server.out_seen.size();
    // Non-blocking, so that a connect the queue has no room for waits in
    // the kernel, not in this test.
    std::vector<int> fds;
    std::set<std::string> announced;
    for (int i = 0; i < queued; i++) {
        fds.push_back(connect_tcp(s.port, 0, 0, true));
        announced.insert(announcement(s, fds.back()));
    }
    // Each handshake completes in the kernel, stopped or not, while the
    // queue has room; beyond it the SYN is dropped.
    EXPECT_TRUE(await_tcp([&](const std::vector<tcp_socket> &all) {
        for (const auto &t : all)
            if (t.local_port == s.port && t.state == TCP_LISTEN)
                return t.rx_queue == queued;
        return false;
    })) << "connections queued while the server was stopped";
    kill(server.pid, SIGCONT);
    ASSERT_TRUE(await_out(server, [&](const std::string &o) {
        return count(o.substr(mark), s.announced) == (size_t)queued;
    }));
    // Blocks of announcements, each after a report's line and nothing else.
    std::string since = server.out_seen.substr(mark);
    std::vector<size_t> blocks;
    std::set<std::string> seen;
    bool after_report = false;
    for (size_t at = 0; at < since.size();) {
        size_t end = since.find('\n', at) + 1;
        std::string line = since.substr(at, end - at);
        at = end;
        if (line == s.report) {
            after_report = true;
            continue;
        }
        ASSERT_EQ(line.compare(0, strlen(s.announced), s.announced), 0) << line;
        ASSERT_TRUE(after_report || !blocks.empty()) << "announced before any report";
        if (after_report)
            blocks.push_back(0);
        after_report = false;
        blocks.back()++;
        seen.insert(line);
    }
    EXPECT_EQ(blocks, (std::vector<size_t>{1000, 500})) << "announcements a report";
    EXPECT_TRUE(seen == announced) << seen.size() << " of " << queued << " announced";
    for (int i = 0; i < queued; i++) {
        int blocking = 0;
        fcntl(fds[i], F_SETFL, blocking);
        expect_served(s, server, fds[i], "queued-" + std::to_string(i));
    }
    for (int fd : fds)
        close(fd);
}

// A storm of connects beside a flood: the listen queue must hold them all
// and each report take all that are queued, or connections whose connect
// succeeded are reset.
TEST_P(BothServers, AStormOfConnectsBesideAFloodLosesNone)
{
    const int connects = 1000;
    raise_own_descriptor_limit();
    std::string log = temp_path("storm-log");
    server = spawn({s.bin}, {.stdout_file = log});
    close(connect_when_ready(s.port));
    std::string junk;
    for (int i = 0; junk.size() < 65536; i++)
        junk += "junk line " + std::to_string(i) + "\n";
    flooders f;
    start_flooders(f, s.port, 20, junk);
    ASSERT_TRUE(await_file(log, [](const std::string &o) {
        return o.find("junk line") != std::string::npos;
    })) << "the flood is not being served";

    auto payload = [&](int i) {
        char text[32];
        snprintf(text, sizeof text, s.echoes ? "s%07d" : "GET /storm/%d\n", i);
        return std::string(text);
    };
    storm_result r = storm(s.port, connects, payload);
    stop_flooders(f);
    EXPECT_EQ(r.left_open, 0) << "connections still open after a minute";
    EXPECT_EQ(r.resets, 0) << "connections reset, or ended before they could send";
    if (s.echoes) {
        int whole = 0;
        for (int i = 0; i < connects; i++)
            whole += r.got[i] == payload(i);
        EXPECT_EQ(whole, connects) << "echoes that came back whole";
    } else {
        EXPECT_TRUE(await_file(
            log,
            [&](const std::string &o) { return count(o, "[GET /storm/") == (size_t)connects; }))
            << "request lines printed: " << count(file_contents(log), "[GET /storm/");
    }
    unlink(log.c_str());
}

// Idle clients cost the server nothing of its own memory: no table of
// connections, no buffer per client. Its resident memory is taken once the
// first 100 are held, so that what any first connection touches (the log's
// buffer, the wait's records) is counted already; 4,900 more may add no
// more than 256 KiB, where a kilobyte per connection would add 4.8 MiB.
// And among them a new client is served as ever.
TEST_P(BothServers, FiveThousandIdleClientsCostItNoMemoryAndANewOneIsServed)
{
    const int first = 100, idle = 5000;
    rlim_t most = raise_own_descriptor_limit();
    if (most < (rlim_t)idle + 100)
        GTEST_SKIP() << "the hard descriptor limit (" << most << ") holds fewer than " << idle
                     << " connections";
    server = spawn({s.bin}, {.stdout_file = "/dev/null"});
    // Held open, so that the count below cannot change under it: a first
    // connection closed at once may or may not be gone from the server
    // when its descriptors are counted.
    int first_fd = connect_when_ready(s.port);
    ASSERT_TRUE(await_accepted(s.port));
    int at_start = open_descriptors(server.pid);
    std::vector<int> fds;
    auto hold = [&](int n) {
        while ((int)fds.size() < n) {
            int fd = connect_tcp(s.port);
            if (fd < 0)
                break;
            fds.push_back(fd);
        }
        return (int)fds.size() == n && await_descriptors(server.pid, at_start + n, 60s);
    };
    ASSERT_TRUE(hold(first)) << "the first " << first << " are not all held";
    long before = resident_kib(server.pid);
    ASSERT_TRUE(hold(idle)) << fds.size() << " connected; the server holds "
                            << open_descriptors(server.pid) - at_start;
    long after = resident_kib(server.pid);
    EXPECT_LT(after - before, 256) << "KiB more for " << idle - first << " idle connections";
    int fd = connect_tcp(s.port);
    expect_served(s, server, fd, "among-the-idle");
    close(fd);
    for (int c : fds)
        close(c);
    close(first_fd);
}
