// echo_server as a client sees it: real binary, real loopback sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "harness.h"

using namespace harness;

static const std::string trace = "epoll wait _________________\n";

static std::string announcement(int fd)
{
    return "new client ip=127.0.0.1 port =" + std::to_string(local_port(fd)) + "\n";
}

// The 4-byte, NUL-padded copies of data read in chunks of 4.
static std::string chunk_copies(const std::string &data)
{
    std::string out;
    for (size_t at = 0; at < data.size(); at += 4) {
        std::string chunk = data.substr(at, 4);
        out += chunk + std::string(4 - chunk.size(), '\0');
    }
    return out;
}

class EchoServer : public testing::Test
{
protected:
    void start(const spawn_options &opt = {}) { server = spawn({ECHO_SERVER_BIN}, opt); }
    void TearDown() override { kill_child(server); }

    // Sends and expects the same bytes back.
    void expect_echo(int fd, const std::string &data)
    {
        ASSERT_TRUE(send_all(fd, data));
        EXPECT_EQ(recv_n(fd, data.size()), data);
    }

    child server;
};

TEST_F(EchoServer, OneConnectionFromStartToFinishByteForByte)
{
    start();
    // A port with its top bit set must print as a positive number.
    int fd = connect_from_high_port(8000);
    ASSERT_GE(fd, 0);
    expect_echo(fd, "abcdef");
    std::string want = trace + announcement(fd) + trace + std::string("abcdef\0\0", 8);
    EXPECT_GE(local_port(fd), 32768) << "printed positive: " << announcement(fd);
    // While the server runs, a pipe holds the lines and copies in the order made.
    EXPECT_TRUE(await_out(server, [&](const std::string &s) { return s.size() >= want.size(); }));
    EXPECT_EQ(server.out_seen, want);
    close(fd);
    want += trace + "client close\n";
    EXPECT_TRUE(await_out(server, [&](const std::string &s) { return s.size() >= want.size(); }));
    EXPECT_EQ(server.out_seen, want);

    // Killing the idle server loses nothing it printed.
    kill(server.pid, SIGKILL);
    wait_exit(server);
    EXPECT_EQ(server.out_seen, want);
    EXPECT_EQ(server.err_seen, "");
}

TEST_F(EchoServer, ShortAndWholeChunksAndNoData)
{
    start();
    close(connect_when_ready(8000));
    ASSERT_TRUE(await_out_contains(server, "client close\n"));
    for (std::string data : {"", "a", "ab", "abc", "abcd", "abcdefgh"}) {
        size_t before = server.out_seen.size();
        int fd = connect_tcp(8000);
        std::string want = trace + announcement(fd);
        if (!data.empty()) {
            expect_echo(fd, data);
            want += trace + chunk_copies(data);
        }
        ASSERT_TRUE(await_out(
            server, [&](const std::string &s) { return s.size() >= before + want.size(); }));
        close(fd);
        want += trace + "client close\n";
        ASSERT_TRUE(await_out_contains(server, want)) << "sent '" << data << "'";
        EXPECT_EQ(server.out_seen.substr(before), want) << "sent '" << data << "'";
    }
}

TEST_F(EchoServer, DataAndCloseInOneReport)
{
    start();
    int fd = connect_when_ready(8000);
    std::string ann = announcement(fd);
    ASSERT_TRUE(await_out_contains(server, ann));
    ASSERT_TRUE(in_one_report(server, 8000, [&] {
        ASSERT_TRUE(send_all(fd, "abcdef"));
        // A half-close, as nc -N makes: the client still takes its echo.
        shutdown(fd, SHUT_WR);
    }));
    std::string tail = std::string("abcdef\0\0", 8) + "client close\n";
    EXPECT_TRUE(await_out_contains(server, tail)) << "no wait between the copies and the close";
    std::string back;
    EXPECT_TRUE(recv_to_eof(fd, &back));
    EXPECT_EQ(back, "abcdef");
    close(fd);
}

// The server waits for a client to take its echo (its send buffer full)
// when the client resets: the failed send is a failure like a failed read.
TEST_F(EchoServer, ResetWhileTheServerWaitsToSendIsAFailure)
{
    std::string out_file = temp_path("echo-out");
    start({out_file});
    int other = connect_when_ready(8000);
    int fd = connect_tcp(8000, 0, 4096);
    ASSERT_GE(fd, 0);
    std::string data = letters(4 << 20, 5);
    std::thread sender([&] { send_all(fd, data); });
    bool stalled = await_file_stalls(out_file);
    shutdown(fd, SHUT_WR); // lets the sender go
    sender.join();
    ASSERT_TRUE(stalled) << "the server never waited for the client to read";
    reset_close(fd);
    // The reset is queued ahead of this echo, so it is handled first.
    expect_echo(other, "still served");
    close(other);
    ASSERT_TRUE(
        await_file(out_file, [](const std::string &s) { return count(s, "client close\n") >= 1; }));
    drain_err(server);
    EXPECT_EQ(server.err_seen, "Connection reset by peer\n");
    EXPECT_EQ(count(file_contents(out_file), "client close\n"), 1u) << "only the other client's";
    ASSERT_TRUE(running(server));
    unlink(out_file.c_str());
}

// Data and a reset in one report: the data is read, and the drain's own
// send of its echo meets the reset, a failure like a failed read.
TEST_F(EchoServer, DataAndAResetInOneReportIsAFailure)
{
    start();
    int other = connect_when_ready(8000);
    int fd = connect_tcp(8000);
    ASSERT_TRUE(await_out_contains(server, announcement(fd)));
    ASSERT_TRUE(in_one_report(server, 8000, [&] {
        ASSERT_TRUE(send_all(fd, "abcdefgh"));
        reset_close(fd);
    }));
    expect_echo(other, "after");
    EXPECT_TRUE(await_err_contains(server, "Connection reset by peer\n"));
    EXPECT_TRUE(await_out_contains(server, "abcd")) << "the data was read before the send failed";
    EXPECT_EQ(server.out_seen.find("client close"), std::string::npos);
    close(other);
    ASSERT_TRUE(await_out_contains(server, "client close\n"));
    EXPECT_EQ(count(server.out_seen, "client close\n"), 1u) << "only the other client's";
    drain_err(server);
    EXPECT_EQ(server.err_seen, "Connection reset by peer\n");
}

TEST_F(EchoServer, ManyClientsAtOnceEachGetTheirOwnBytes)
{
    start();
    std::vector<int> fds;
    fds.push_back(connect_when_ready(8000));
    for (int i = 1; i < 50; i++)
        fds.push_back(connect_tcp(8000));
    for (size_t i = 0; i < fds.size(); i++)
        ASSERT_TRUE(send_all(fds[i], "client " + std::to_string(i) + " says hi\n"));
    for (size_t i = 0; i < fds.size(); i++) {
        std::string want = "client " + std::to_string(i) + " says hi\n";
        EXPECT_EQ(recv_n(fds[i], want.size()), want);
    }
    for (int fd : fds)
        EXPECT_TRUE(await_out_contains(server, announcement(fd)));
    for (int fd : fds)
        close(fd);
}

TEST_F(EchoServer, PeerResetEndsOnlyThatClient)
{
    start();
    int other = connect_when_ready(8000);
    int fd = connect_tcp(8000);
    ASSERT_TRUE(await_out_contains(server, announcement(fd)));
    reset_close(fd);
    ASSERT_TRUE(await_out_contains(server, trace));
    expect_echo(other, "still here");
    drain_err(server);
    EXPECT_EQ(server.err_seen, "Connection reset by peer\n");
    EXPECT_EQ(server.out_seen.find("client close"), std::string::npos);
}

// A client that sends far more than it reads: its echo meets full buffers,
// and the server must neither drop bytes nor stop serving others.
TEST_F(EchoServer, NoEchoedByteIsLostWhenTheClientReadsLate)
{
    std::string out_file = temp_path("echo-out");
    start({out_file});
    int warmup = connect_when_ready(8000);
    std::vector<std::string> lines = {trace, "client close\n", announcement(warmup)};
    close(warmup);

    int fd = connect_tcp(8000, 0, 4096);
    ASSERT_GE(fd, 0);

    const std::string data = letters(4 << 20, 7);
    std::thread sender([&] { send_all(fd, data); });
    // Read nothing until the server has stopped: its writes met a full buffer.
    EXPECT_TRUE(await_file_stalls(out_file)) << "the server never waited for the client to read";
    int other = connect_tcp(8000);
    lines.push_back(announcement(other));
    lines.push_back(announcement(fd));
    expect_echo(other, "served meanwhile");
    std::string back = recv_n(fd, data.size(), 60s);
    sender.join();
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data) << "echo differs from what was sent";

    close(other);
    close(fd);
    ASSERT_TRUE(
        await_file(out_file, [](const std::string &s) { return count(s, "client close\n") == 3; }));
    std::string out = file_contents(out_file);
    lines.push_back(std::string(1, '\0'));
    std::string shown = strip(out, lines);
    // What is left: the big client's bytes, with the other client's 16 inside.
    size_t at = shown.find("served meanwhile");
    ASSERT_NE(at, std::string::npos);
    shown.erase(at, 16);
    EXPECT_EQ(shown.size(), data.size());
    EXPECT_TRUE(shown == data) << "stdout shows each byte once, in order";
    unlink(out_file.c_str());
}

TEST_F(EchoServer, PeerResetDuringALongEchoLeavesTheServerServing)
{
    start({"/dev/null"});
    int probe = connect_when_ready(8000);
    for (int round = 0; round < 3; round++) {
        int fd = connect_tcp(8000, 0, 4096);
        ASSERT_GE(fd, 0);
        std::string data = letters(1 << 20, round);
        int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
        for (size_t at = 0; at < data.size();) {
            ssize_t n = send(fd, data.data() + at, data.size() - at, flags);
            if (n <= 0)
                break;
            at += (size_t)n;
        }
        // Reset in the middle of its echo: the server holds echoed bytes
        // that the client has not taken.
        uint16_t client_port = local_port(fd);
        EXPECT_TRUE(await_tcp([&](const std::vector<tcp_socket> &all) {
            for (const auto &t : all)
                if (t.local_port == 8000 && t.remote_port == client_port && t.tx_queue > 0)
                    return true;
            return false;
        })) << "round "
            << round << ": the echo never backed up";
        reset_close(fd);
        expect_echo(probe, "alive " + std::to_string(round));
        ASSERT_TRUE(running(server)) << "round " << round;
    }
    close(probe);
}

TEST_F(EchoServer, AFloodingClientDoesNotStarveAnother)
{
    start({"/dev/null"});
    close(connect_when_ready(8000));
    flooders f;
    start_flooders(f, 8000, 1, letters(65536, 1));
    ASSERT_TRUE(await_flood(f, 1 << 20, true)) << "the flood never got going";
    int other = connect_tcp(8000);
    expect_echo(other, "not starved");
    stop_flooders(f);
    close(other);
}

// Echoed a send per 4-byte chunk with Nagle on and no cork, every piece
// after the first would wait ~40 ms for the peer's delayed
// acknowledgement, and a socket left corked holds its echo for the kernel's
// 200 ms ceiling: either way 50 round trips would take over 2 s.
// A message of whole chunks is uncorked by the read that finds the socket
// empty, one that ends in a short chunk by that chunk.
TEST_F(EchoServer, MessagesComeBackAtOnce)
{
    start({"/dev/null"});
    int fd = connect_when_ready(8000);
    for (size_t length : {64, 6}) {
        SCOPED_TRACE(std::to_string(length) + "-byte messages");
        const std::string msg = letters(length, 3);
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < 50; i++)
            expect_echo(fd, msg);
        auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_LT(took, 1s);
    }
    close(fd);
}

// A message longer than a turn drains, with another client always waiting
// so that every turn is the short, shared one: some turns end on the
// message's last byte with its echo corked, and that echo must still leave
// at once, not wait out the cork's 200 ms ceiling.
TEST_F(EchoServer, AMessageWhoseTurnIsCutOnItsLastByteLeavesWithoutStalling)
{
    std::string cuts = temp_path("cuts");
    start({.stdout_file = "/dev/null", .env = counting_empty_corked_reads(cuts)});
    int fd = connect_when_ready(8000);
    flooders f;
    start_flooders(f, 8000, 1, letters(65536, 2));
    const std::string msg = letters(4096, 9);
    int stalls = 0;
    for (int i = 0; i < 500; i++) {
        auto t0 = std::chrono::steady_clock::now();
        expect_echo(fd, msg);
        stalls += std::chrono::steady_clock::now() - t0 >= 195ms;
    }
    stop_flooders(f);
    size_t cut_on_last_byte = file_contents(cuts).size();
    EXPECT_GE(cut_on_last_byte, 10u) << "turns cut on a message's last byte";
    EXPECT_LT(stalls, 5) << "round trips that waited for the cork's ceiling";
    close(fd);
    unlink(cuts.c_str());
}

// Urgent data comes in line: "ab", then "c" sent as MSG_OOB, then "de" come
// back in order, and the log shows every byte.
TEST_F(EchoServer, UrgentDataIsEchoedInOrder)
{
    start();
    int fd = connect_when_ready(8000);
    ASSERT_TRUE(await_out_contains(server, announcement(fd)));
    ASSERT_EQ(send(fd, "ab", 2, 0), 2);
    EXPECT_EQ(recv_n(fd, 2), "ab");
    ASSERT_EQ(send(fd, "c", 1, MSG_OOB), 1);
    EXPECT_EQ(recv_n(fd, 1), "c");
    ASSERT_EQ(send(fd, "de", 2, 0), 2);
    EXPECT_EQ(recv_n(fd, 2), "de");
    std::string ann = announcement(fd);
    close(fd);
    ASSERT_TRUE(await_out_contains(server, "client close\n"));
    std::string shown = strip(server.out_seen, {trace, ann, "client close\n"});
    shown.erase(std::remove(shown.begin(), shown.end(), '\0'), shown.end());
    EXPECT_EQ(shown, "abcde");
}

// Urgent bytes that arrive before the server has accepted the connection
// come in line too: two of them, sent while the server is stopped, and the
// rest all come back in order.
TEST_F(EchoServer, UrgentDataBeforeTheAcceptIsEchoedInOrder)
{
    start();
    close(connect_when_ready(8000));
    int fd = -1;
    ASSERT_TRUE(in_one_report(server, 8000, [&] {
        fd = connect_tcp(8000);
        ASSERT_EQ(send(fd, "A", 1, MSG_OOB), 1);
        ASSERT_EQ(send(fd, "B", 1, MSG_OOB), 1);
        ASSERT_EQ(send(fd, "rest", 4, 0), 4);
    }));
    EXPECT_EQ(recv_n(fd, 6), "ABrest");
    close(fd);
}

// SIGTERM in the middle of a flood: the pass under way is finished and its
// log written, so every byte the client got back is in the log.
TEST_F(EchoServer, AnEndingSignalDuringAFloodLosesNoLogLine)
{
    std::string out_file = temp_path("echo-out");
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        start({out_file});
        int fd = connect_when_ready(8000);
        std::string ann = announcement(fd);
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
        EXPECT_EQ(wait_exit(server), 128 + SIGTERM);
        std::string logged = strip(file_contents(out_file), {trace, ann});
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
TEST_F(EchoServer, ASecondEndingSignalInAPassEndsItWithoutThatPassesLog)
{
    std::string out_file = temp_path("echo-out");
    start({out_file});
    echoed_messages m;
    m.send(server, 2000);
    kill(server.pid, SIGTERM);
    kill(server.pid, SIGINT);
    int status = wait_exit(server, 5s);
    EXPECT_TRUE(status == 128 + SIGTERM || status == 128 + SIGINT) << "status " << status;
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
TEST_F(EchoServer, OneEndingSignalWaitsForALateOrSlowReaderOfTheLog)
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
        EXPECT_EQ(wait_exit(server), 128 + SIGTERM);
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

// A reader slower than the pipe gives its writer room (a page, once the
// reader has taken all of it) is still a reader: the server sees the bytes
// it takes queued in the pipe, and the log stays whole. The pipe holds one
// page, so that the sizes are exact: the log of the first 2 KiB of echo
// fits, and that of 4 KiB more waits for room. The reader begins with the
// signal, so the page it must empty holds at least those 2 KiB: five reads,
// 4.5 s, before the server can write again.
TEST_F(EchoServer, OneEndingSignalWaitsForAReaderSlowerThanAPageABound)
{
    int log[2];
    ASSERT_EQ(pipe2(log, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(log[0], F_SETPIPE_SZ, 4096), 4096);
    start({.stdout_fd = log[1]});
    close(log[1]);
    int fd = connect_when_ready(8000);
    std::string ann = announcement(fd);
    const std::string first = letters(2048, 7);
    ASSERT_TRUE(send_all(fd, first));
    std::string back = recv_n(fd, first.size());
    ASSERT_TRUE(send_all(fd, letters(4096, 8)));
    ASSERT_TRUE(await_output_full(server.pid)) << "the log never waited for room";
    auto signalled = clock::now();
    kill(server.pid, SIGTERM);
    clock::time_point ended_at;
    std::string logged = read_slowly(log[0], server, 512, 900ms, signalled + 60s, &ended_at);
    EXPECT_EQ(wait_exit(server), 128 + SIGTERM);
    EXPECT_GT(ended_at - signalled, 1500ms) << "it ended before the slow reader made room";
    std::string rest;
    recv_to_eof(fd, &rest);
    back += rest;
    logged = strip(logged, {trace, ann});
    logged.erase(std::remove(logged.begin(), logged.end(), '\0'), logged.end());
    EXPECT_GT(back.size(), first.size()) << "none of the second message came back";
    EXPECT_GE(logged.size(), back.size()) << "echoed bytes missing from the log";
    EXPECT_TRUE(logged.compare(0, back.size(), back) == 0) << "the log differs from the echo";
    close(fd);
    close(log[0]);
}

// However the reader trickles, the log is given twenty seconds once the
// signal has come. A pass of 1,024 clients' messages (a wait's records)
// leaves 60 KiB of log waiting for a pipe of one page, far more than a
// reader of 16 bytes every 0.1 s takes in a minute (the page makes room
// once emptied: 26 s each): the server ends at the ceiling, neither at the
// first second nor when the reader is done.
TEST_F(EchoServer, OneEndingSignalWaitsNoLongerThanTheCeilingForATrickle)
{
    start();
    ASSERT_EQ(fcntl(server.out, F_SETPIPE_SZ, 4096), 4096);
    echoed_messages m;
    m.send(server, 2000);
    auto signalled = clock::now();
    kill(server.pid, SIGTERM);
    clock::time_point ended_at;
    read_slowly(server.out, server, 16, 100ms, signalled + 60s, &ended_at);
    EXPECT_EQ(wait_exit(server), 128 + SIGTERM);
    EXPECT_GT(ended_at - signalled, 18s) << "a trickling reader was taken for a stuck one";
    EXPECT_LT(ended_at - signalled, 28s) << "the ceiling did not end it";
    int whole;
    m.missing_from("", &whole);
}

// Once a signal has come, an output that takes nothing for a second ends
// the server: a standard error nobody reads, filled with reset clients'
// messages; a log that nobody reads, filled by the pass the signal came in;
// a terminal whose output is stopped (Ctrl-S), though it is read.
TEST_F(EchoServer, AnEndingSignalEndsItWhenItsOutputTakesNothing)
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
        EXPECT_EQ(wait_exit(server, 5s), 128 + SIGTERM);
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
        EXPECT_EQ(wait_exit(server, 5s), 128 + SIGTERM);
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
        EXPECT_EQ(wait_exit(server, 5s), 128 + SIGTERM);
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
TEST_F(EchoServer, AnEndingSignalWhileItsOutputIsFullEndsItAtOnce)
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
        EXPECT_EQ(wait_exit(server, 5s), 128 + SIGTERM);
        EXPECT_LT(clock::now() - signalled, 1750ms) << "it took more than a bound to end";
        kill_child(server);
        shutdown(fd, SHUT_RDWR);
        sender.join();
        close(fd);
        close(log[0]);
    }
}
