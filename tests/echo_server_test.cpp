// echo_server as a client sees it: real binary, real loopback sockets. Its
// log under an ending signal is in ending_signals_test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

// A message longer than a turn drains over several reports. With every
// turn over at its first look at the clock (after 16 chunks, 64 bytes), a
// 4096-byte message's last turn ends on its last byte with its echo corked,
// and the next report's first read finds the socket empty: certain, not a
// matter of timing. That echo must still leave at once, not wait out the
// cork's 200 ms ceiling.
TEST_F(EchoServer, AMessageWhoseTurnIsCutOnItsLastByteLeavesWithoutStalling)
{
    std::string cuts = temp_path("cuts");
    std::vector<std::string> env = counting_empty_corked_reads(cuts);
    for (const auto &e : every_turn_over_at_once())
        env.push_back(e);
    start({.stdout_file = "/dev/null", .env = env});
    int fd = connect_when_ready(8000);
    const std::string msg = letters(4096, 9);
    int stalls = 0;
    for (int i = 0; i < 100 && stalls < 5; i++) {
        auto t0 = std::chrono::steady_clock::now();
        expect_echo(fd, msg);
        stalls += std::chrono::steady_clock::now() - t0 >= 195ms;
    }
    size_t cut_on_last_byte = file_contents(cuts).size();
    EXPECT_GE(cut_on_last_byte, 50u) << "turns cut on a message's last byte";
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
