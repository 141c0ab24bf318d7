// The servers' ending signals: SIGTERM, SIGINT and SIGHUP end a server by
// that signal, after the pass under way, with its log written while the
// output takes bytes; a second one ends it at once. First what both servers
// do alike, then echo_server's log under a signal, in a flood and with a
// slow, stopped or stuck reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "harness.h"
#include "server_kinds.h"
#include "unread.h"

using namespace harness;

class EndingSignal : public EachServer
{
};

INSTANTIATE_TEST_SUITE_P(Each, EndingSignal, testing::Values(echo_server, request_server),
                         server_named);

// SIGTERM, SIGINT or SIGHUP end a server by that signal, after the wait it
// interrupted has printed what every return of the wait prints.
TEST_P(EndingSignal, AnEndingSignalEndsItByThatSignal)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        server = spawn({s.bin});
        int fd = connect_when_ready(s.port);
        ASSERT_TRUE(await_out_contains(server, announcement(s, fd)));
        ASSERT_TRUE(await_blocked_in(server.pid, SYS_epoll_wait));
        kill(server.pid, sig);
        EXPECT_EQ(wait_exit(server), killed_by(sig));
        std::string tail = announcement(s, fd) + (s.echoes ? s.report : "");
        EXPECT_EQ(server.out_seen.substr(server.out_seen.size() -
                                         std::min(server.out_seen.size(), tail.size())),
                  tail);
        close(fd);
    }
}

// Blocked in the mask it was started with (not ignored), an ending signal
// is let in: the server ends by it.
TEST_P(EndingSignal, ASignalBlockedAtStartStillEndsIt)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        server = spawn({s.bin}, {.blocked = {SIGTERM, SIGINT, SIGHUP}});
        close(connect_when_ready(s.port));
        kill(server.pid, sig);
        EXPECT_EQ(wait_exit(server), killed_by(sig));
    }
}

// Under nohup HUP is ignored, and in a script's background job INT: such a
// signal stays ignored.
TEST_P(EndingSignal, ASignalIgnoredAtStartStaysIgnored)
{
    server = spawn({s.bin}, {.ignored = {SIGHUP, SIGINT}});
    int fd = connect_when_ready(s.port);
    ASSERT_GE(fd, 0);
    kill(server.pid, SIGHUP);
    kill(server.pid, SIGINT);
    // Serving takes a wait, which would let a caught signal in first.
    expect_served(s, server, fd, "still-here");
    ASSERT_TRUE(running(server));
    close(fd);
}

// echo_server's log under an ending signal.
class EndingSignalEchoLog : public testing::Test
{
protected:
    void start(const spawn_options &opt = {}) { server = spawn({ECHO_SERVER_BIN}, opt); }
    void TearDown() override { kill_child(server); }
    child server;
};

// SIGTERM in the middle of a flood: the pass under way is finished and its
// log written, so every byte the client got back is in the log.
TEST_F(EndingSignalEchoLog, AnEndingSignalDuringAFloodLosesNoLogLine)
{
    std::string out_file = temp_path("echo-out");
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        start({out_file});
        int fd = connect_when_ready(8000);
        std::string ann = announcement(echo_server, fd);
        const std::string data = letters(8 << 20, round);
        std::thread sender([&] { send_all(fd, data); });
        std::string back = recv_n(fd, (size_t)256 * 1024);
        kill(server.pid, SIGTERM);
        std::string rest;
        recv_to_eof(fd, &rest);
        back += rest;
        shutdown(fd, SHUT_RDWR);
        sender.join();
        close(fd);
        EXPECT_EQ(wait_exit(server), killed_by(SIGTERM));
        std::string logged = strip(file_contents(out_file), {echo_server.report, ann});
        logged.erase(std::remove(logged.begin(), logged.end(), '\0'), logged.end());
        EXPECT_GE(logged.size(), back.size()) << "echoed bytes missing from the log";
        EXPECT_TRUE(logged.compare(0, back.size(), back) == 0) << "the log differs from the echo";
    }
    unlink(out_file.c_str());
}

// Many clients' unique messages, sent while the server is stopped so that a
// pass serves them all; each ends in a short chunk, so that its echo leaves
// whole within its client's turn (none is held corked). Every chunk is
// copied to the log before its echo is sent, so a whole log holds every
// message that came back whole.
struct echoed_messages {
    std::vector<struct pollfd> fds;
    static std::string message(int i)
    {
        char tag[16];
        snprintf(tag, sizeof tag, "m%07d", i);
        return tag + letters(55, (unsigned)i); // 63 bytes: 15 chunks and 3
    }
    // Connects n clients, sends their messages in one report, and waits
    // for the first echo: the pass is under way.
    void send(child &server, int n)
    {
        raise_own_descriptor_limit();
        fds.push_back({connect_when_ready(8000), POLLIN, 0});
        for (int i = 1; i < n; i++)
            fds.push_back({connect_tcp(8000), POLLIN, 0});
        // Announced, the connections are watched; from a pipe the
        // announcements are read, so that the server is not held up.
        if (server.out >= 0) {
            ASSERT_TRUE(await_out(
                server, [&](const std::string &o) { return count(o, "new client") == (size_t)n; }));
        } else {
            ASSERT_TRUE(await_accepted(8000));
        }
        ASSERT_TRUE(in_one_report(server, 8000, [&] {
            for (int i = 0; i < n; i++)
                ASSERT_TRUE(send_all(fds[i].fd, message(i)));
        }));
        ASSERT_GT(poll(fds.data(), fds.size(), (int)patience.count()), 0);
    }
    // Of the messages that came back whole, how many the log lacks; the
    // count of those that came back whole in *whole.
    int missing_from(const std::string &log, int *whole)
    {
        std::string logged = log;
        logged.erase(std::remove(logged.begin(), logged.end(), '\0'), logged.end());
        int missing = 0;
        *whole = 0;
        for (size_t i = 0; i < fds.size(); i++) {
            recv_to_eof(fds[i].fd, nullptr);
            // Counted by the kernel as they came: a reset that drops them
            // unread leaves the count.
            if (bytes_received(fds[i].fd) >= message((int)i).size()) {
                (*whole)++;
                missing += logged.find(message((int)i)) == std::string::npos;
            }
            close(fds[i].fd);
        }
        fds.clear();
        return missing;
    }
};

// A second ending signal within a pass is the impatient user's way out: the
// server ends at once, by a signal, without writing the rest of that pass's
// log, which the first one alone would wait for.
TEST_F(EndingSignalEchoLog, ASecondEndingSignalInAPassEndsItWithoutThatPassesLog)
{
    std::string out_file = temp_path("echo-out");
    start({out_file});
    echoed_messages m;
    m.send(server, 2000);
    kill(server.pid, SIGTERM);
    kill(server.pid, SIGINT);
    int status = wait_exit(server, 5s);
    EXPECT_TRUE(status == killed_by(SIGTERM) || status == killed_by(SIGINT)) << "status " << status;
    kill_child(server);
    int whole;
    EXPECT_GT(m.missing_from(file_contents(out_file), &whole), 0)
        << "every whole echo is in the log: it waited for the pass";
    EXPECT_GT(whole, 0);
    unlink(out_file.c_str());
}

// One ending signal in a pass, with the log's reader behind: late by less
// than the bound, or slow throughout, for well beyond it; slow, with
// SIGALRMs from elsewhere all along; or slow, with the server stopped for
// longer than the bound while its pipe is emptied. The pass's log is
// written whole while the output takes bytes, then the server ends by the
// signal. On a non-blocking output a short count is the output's flow, not
// the signal's doing; neither an alarm nor time spent stopped is the
// output's fault.
TEST_F(EndingSignalEchoLog, OneEndingSignalWaitsForALateOrSlowReaderOfTheLog)
{
    struct {
        const char *what;
        millis late, pause; // before the first read, and between reads
        millis stopped;     // stopped so long waiting for room, its pipe emptied meanwhile
        bool nonblocking;
        bool alarms;   // SIGALRM every 20 ms while the log is read
        bool one_page; // a pipe of one page, read a page at a time
    } cases[] = {
        // Late by less than the one-second bound; a fixed wait is the point.
        {"a non-blocking pipe, read 0.3 s late", 300ms, 0ms, 0ms, true, false},
        // 2 KiB every 50 ms: the pass's log takes seconds to read.
        {"a blocking pipe read slowly", 0ms, 50ms, 0ms, false, false},
        {"a blocking pipe read slowly, SIGALRMs from elsewhere", 0ms, 50ms, 0ms, false, true},
        // Twice the bound by the clock; a fixed stop is the point.
        {"a non-blocking pipe read slowly, stopped for 2 s", 0ms, 50ms, 2s, true, false},
        // A page every 0.1 s, which the server refills at once, so that
        // only its writes show the reader taking bytes: the buffer's 64 KiB
        // take 1.6 s, and the bound must start anew with each write.
        {"a non-blocking pipe of one page read slowly", 0ms, 100ms, 0ms, true, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        start({.stdout_nonblocking = c.nonblocking});
        if (c.one_page) {
            ASSERT_EQ(fcntl(server.out, F_SETPIPE_SZ, 4096), 4096);
        }
        echoed_messages m;
        m.send(server, 2000);
        kill(server.pid, SIGTERM);
        std::atomic<bool> reading{true};
        std::thread alarms([&] {
            while (c.alarms && reading) {
                kill(server.pid, SIGALRM);
                std::this_thread::sleep_for(20ms);
            }
        });
        std::this_thread::sleep_for(c.late);
        std::string log = server.out_seen;
        char buf[4096];
        size_t piece = c.one_page ? 4096 : 2048;
        auto began = std::chrono::steady_clock::now();
        bool stopped = false;
        for (ssize_t n; (n = read(server.out, buf, piece)) != 0;) {
            if (n > 0)
                log.append(buf, (size_t)n);
            std::this_thread::sleep_for(c.pause);
            if (c.stopped > 0ms && !stopped && await_output_full(server.pid, 0ms)) {
                stopped = true;
                kill(server.pid, SIGSTOP);
                ASSERT_TRUE(await_stopped(server.pid));
                auto resume = std::chrono::steady_clock::now() + c.stopped;
                struct pollfd p = {server.out, POLLIN, 0};
                while (poll(&p, 1, 0) > 0 && (n = read(server.out, buf, sizeof buf)) > 0)
                    log.append(buf, (size_t)n);
                std::this_thread::sleep_until(resume);
                kill(server.pid, SIGCONT);
            }
        }
        reading = false;
        alarms.join();
        if (c.pause > 0ms) {
            EXPECT_GT(std::chrono::steady_clock::now() - began, 1500ms)
                << "the log was read faster than the bound";
        }
        EXPECT_EQ(wait_exit(server), killed_by(SIGTERM));
        kill_child(server);
        int whole;
        EXPECT_EQ(m.missing_from(log, &whole), 0) << "echoed messages missing from the log";
        EXPECT_GT(whole, 0);
    }
}

// Reads at most piece bytes of fd every pause until the child has ended,
// or until give_up, then the rest at once: a reader slower than the pipe's
// page a bound, for the writer's lifetime. When the child's end was seen
// goes to *ended_at.
static std::string read_slowly(int fd, const child &c, size_t piece, millis pause,
                               clock::time_point give_up, clock::time_point *ended_at)
{
    std::string got;
    char buf[65536];
    while (!has_ended(c) && clock::now() < give_up) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 0) > 0) {
            ssize_t n = read(fd, buf, piece);
            if (n > 0)
                got.append(buf, (size_t)n);
        }
        std::this_thread::sleep_for(pause);
    }
    *ended_at = clock::now();
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        got.append(buf, (size_t)n);
    return got;
}

// Where the log goes: ours to read, the server's to write. A pipe holds one
// page; a socket's buffers are as the kernel sizes them.
enum class log_output { pipe_of_a_page, unix_socket, loopback_tcp };
struct log_ends {
    int ours = -1, servers = -1;
};
static log_ends log_output_ends(log_output kind)
{
    log_ends e;
    int fds[2];
    if (kind == log_output::pipe_of_a_page) {
        if (pipe2(fds, O_CLOEXEC) != 0 || fcntl(fds[0], F_SETPIPE_SZ, 4096) != 4096)
            return e;
        e = {fds[0], fds[1]};
    } else if (kind == log_output::unix_socket) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return e;
        e = {fds[0], fds[1]};
    } else {
        int l = listen_tcp(0);
        e.ours = connect_tcp(local_port(l));
        e.servers = accept_within(l);
        close(l);
    }
    return e;
}

// The bytes the server has received from the client on fd and not read.
static long unread_by_server(int fd)
{
    for (const tcp_socket &t : tcp_sockets())
        if (t.local_port == 8000 && t.remote_port == local_port(fd))
            return t.rx_queue;
    return -1;
}

// A reader that takes a little, steadily, from a pipe or a socket.
struct slow_reader {
    const char *what;
    log_output output;
    size_t piece;
    millis pause;
    bool past_the_ceiling = false; // so slow that the server ends at the ceiling
    size_t sent = 16 << 20;        // far more than the output holds
};

class SlowLogReader : public EndingSignalEchoLog, public testing::WithParamInterface<slow_reader>
{
};

INSTANTIATE_TEST_SUITE_P(
    Each, SlowLogReader,
    testing::Values(
        // A pipe gives its writer room a page at a time, once its reader has
        // taken the whole page: five reads, 4.5 s, with no room.
        slow_reader{"PipeOfAPage512BytesEvery900ms", log_output::pipe_of_a_page, 512, 900ms, false,
                    8192},
        // A Unix socket frees a buffer of its writer's only once the reader
        // has taken all of it, however many reads that takes.
        slow_reader{"UnixSocket512BytesEvery900ms", log_output::unix_socket, 512, 900ms},
        slow_reader{"UnixSocket1ByteEvery500ms", log_output::unix_socket, 1, 500ms, true},
        // TCP acknowledges nothing new to its writer until the reader's
        // window opens again: on loopback, once the reader has made room
        // for a segment of up to 64 KiB.
        slow_reader{"LoopbackTcp512BytesEvery900ms", log_output::loopback_tcp, 512, 900ms},
        slow_reader{"LoopbackTcp4KiBEvery500ms", log_output::loopback_tcp, 4096, 500ms}),
    [](const testing::TestParamInfo<slow_reader> &i) { return std::string(i.param.what); });

// A reader that takes fewer bytes a bound than the output makes room for
// is still a reader: the server sees each byte it takes, and every byte
// it had read when the signal came reaches the log; one slower than a
// byte a second is cut at the ceiling. The reader begins with the signal.
TEST_P(SlowLogReader, OneEndingSignalWaitsForItAndLosesNothing)
{
    const slow_reader &r = GetParam();
    log_ends log = log_output_ends(r.output);
    ASSERT_GE(log.ours, 0);
    ASSERT_GE(log.servers, 0);
    // First what the writer's side is told of 3 bytes not yet read. A
    // Debian kernel answers socket diagnostics (sock_diag); one that did
    // not would leave a socket's writer only its own count, as on a
    // terminal, and this test would say so here.
    ASSERT_EQ(write(log.servers, "abc", 3), 3);
    EXPECT_EQ(unread_by_reader(log.servers), 3)
        << "the writer is not told its reader's unread bytes";
    char back[3];
    struct pollfd p = {log.ours, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    ASSERT_EQ(read(log.ours, back, sizeof back), 3);
    start({.stdout_fd = log.servers});
    close(log.servers);
    int fd = connect_when_ready(8000);
    std::string ann = announcement(echo_server, fd);
    const std::string sent = letters(r.sent, 7);
    // The client floods, and takes its echo as it comes, so that only the
    // log holds the server back. Both end once the connection is shut, on
    // every way out of the test.
    std::thread sender([&] { send_all(fd, sent); });
    std::thread echo_taker([fd] {
        char buf[65536];
        while (recv(fd, buf, sizeof buf, 0) > 0) {
        }
    });
    struct shut_on_leaving {
        int fd;
        std::thread &a, &b;
        ~shut_on_leaving()
        {
            shutdown(fd, SHUT_RDWR);
            a.join();
            b.join();
            close(fd);
        }
    } flood{fd, sender, echo_taker};
    ASSERT_TRUE(await_output_full(server.pid)) << "the log never waited for room";
    // Blocked in its write, the server reads nothing more meanwhile. More
    // may come between the two looks, which only makes had_read smaller.
    uint64_t came = bytes_acked(fd) - 1; // its SYN is acknowledged too
    long unread = unread_by_server(fd);
    ASSERT_GE(unread, 0);
    auto signalled = clock::now();
    kill(server.pid, SIGTERM);
    clock::time_point ended_at;
    std::string logged =
        read_slowly(log.ours, server, r.piece, r.pause, signalled + 60s, &ended_at);
    EXPECT_EQ(wait_exit(server), killed_by(SIGTERM));
    close(log.ours);
    if (r.past_the_ceiling) {
        EXPECT_GT(ended_at - signalled, 18s) << "a trickling reader was taken for a stuck one";
        EXPECT_LT(ended_at - signalled, 28s) << "the ceiling did not end it";
        return;
    }
    logged = strip(logged, {echo_server.report, ann});
    logged.erase(std::remove(logged.begin(), logged.end(), '\0'), logged.end());
    size_t had_read = (size_t)came - (size_t)unread;
    EXPECT_GE(logged.size(), had_read) << "bytes it had read missing from the log";
    EXPECT_TRUE(sent.compare(0, logged.size(), logged) == 0) << "the log differs from what came";
}

// However the reader trickles, the log is given twenty seconds once the
// signal has come. A pass of 1,024 clients' messages (a wait's records)
// leaves 60 KiB of log waiting for a pipe of one page, far more than a
// reader of 16 bytes every 0.1 s takes in a minute (the page makes room
// once emptied: 26 s each): the server ends at the ceiling, neither at the
// first second nor when the reader is done.
TEST_F(EndingSignalEchoLog, OneEndingSignalWaitsNoLongerThanTheCeilingForATrickle)
{
    start();
    ASSERT_EQ(fcntl(server.out, F_SETPIPE_SZ, 4096), 4096);
    echoed_messages m;
    m.send(server, 2000);
    auto signalled = clock::now();
    kill(server.pid, SIGTERM);
    clock::time_point ended_at;
    read_slowly(server.out, server, 16, 100ms, signalled + 60s, &ended_at);
    EXPECT_EQ(wait_exit(server), killed_by(SIGTERM));
    EXPECT_GT(ended_at - signalled, 18s) << "a trickling reader was taken for a stuck one";
    EXPECT_LT(ended_at - signalled, 28s) << "the ceiling did not end it";
    int whole;
    m.missing_from("", &whole);
}

// Once a signal has come, an output that takes nothing for a second ends
// the server: a standard error nobody reads, filled with reset clients'
// messages; a log that nobody reads, filled by the pass the signal came in;
// a terminal whose output is stopped (Ctrl-S), though it is read.
TEST_F(EndingSignalEchoLog, AnEndingSignalEndsItWhenItsOutputTakesNothing)
{
    {
        SCOPED_TRACE("a stopped terminal");
        terminal tty = open_raw_terminal();
        int slave = dup(tty.childs);
        start({.stdout_fd = tty.childs});
        read_terminal(server, tty);
        echoed_messages m;
        m.send(server, 2000);
        ASSERT_EQ(tcflow(slave, TCOOFF), 0);
        reader drain;
        start_reading(drain, server.out);
        kill(server.pid, SIGTERM);
        // wait_exit reads the terminal from here on: two readers of one
        // descriptor can both be told it is readable, and the loser's read
        // then blocks, the server gone and the terminal still open.
        stop_reading(drain);
        EXPECT_EQ(wait_exit(server, 5s), killed_by(SIGTERM));
        kill_child(server);
        int whole;
        m.missing_from("", &whole);
        close(slave);
    }
    {
        SCOPED_TRACE("standard error full");
        int err[2];
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        start({.stdout_file = "/dev/null", .stderr_fd = err[1]});
        close(err[1]);
        close(connect_when_ready(8000));
        // Each reset is a line of 25 bytes; the pipe holds 64 KiB.
        for (int i = 0; i < 4000 && !await_output_full(server.pid, 0ms, 2); i++)
            reset_close(connect_tcp(8000));
        ASSERT_TRUE(await_output_full(server.pid, patience, 2)) << "stderr never filled";
        kill(server.pid, SIGTERM);
        EXPECT_EQ(wait_exit(server, 5s), killed_by(SIGTERM));
        close(err[0]);
    }
    {
        SCOPED_TRACE("the log full after the signal");
        // A pipe that nobody reads: 1,000 announcements (37 KiB) fit, and
        // the pass's chunk copies (63 KiB) then fill it.
        int log[2];
        ASSERT_EQ(pipe2(log, O_CLOEXEC), 0);
        start({.stdout_fd = log[1]});
        close(log[1]);
        echoed_messages m;
        m.send(server, 1000);
        kill(server.pid, SIGTERM);
        EXPECT_EQ(wait_exit(server, 5s), killed_by(SIGTERM));
        kill_child(server);
        int whole;
        m.missing_from("", &whole);
        close(log[0]);
    }
}

// The log cannot always wait: with its output full (a reader that stopped
// reading), an ending signal ends the server a bound (1 s) later, its write
// cut short by the signal and then by the bound's alarm. It must not take
// two bounds (the signal restarting the write, so that only the alarm cuts
// it), nor wait for ever (the alarm left blocked, as the server was
// started). The deadline tells 1 s from 2 s, with room for a loaded machine.
TEST_F(EndingSignalEchoLog, AnEndingSignalWhileItsOutputIsFullEndsItAtOnce)
{
    struct {
        const char *what;
        std::vector<int> blocked;
    } cases[] = {{"started plainly", {}}, {"started with SIGALRM blocked", {SIGALRM}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Its stdout is a pipe that nobody reads, not even wait_exit.
        int log[2];
        ASSERT_EQ(pipe2(log, O_CLOEXEC), 0);
        start({.stdout_fd = log[1], .blocked = c.blocked});
        close(log[1]);
        int fd = connect_when_ready(8000);
        const std::string data = letters(1 << 20, 4);
        std::thread sender([&] { send_all(fd, data); });
        // The server stops echoing once its log fills the pipe.
        ASSERT_TRUE(await_output_full(server.pid)) << "the log never filled its pipe";
        auto signalled = clock::now();
        kill(server.pid, SIGTERM);
        EXPECT_EQ(wait_exit(server, 5s), killed_by(SIGTERM));
        EXPECT_LT(clock::now() - signalled, 1750ms) << "it took more than a bound to end";
        kill_child(server);
        shutdown(fd, SHUT_RDWR);
        sender.join();
        close(fd);
        close(log[0]);
    }
}
