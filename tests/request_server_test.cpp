// request_server as its clients see it: real binary, real loopback sockets,
// curl as a real HTTP client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "harness.h"

using namespace harness;

static std::string announcement(int fd)
{
    return "001\nnew client ip=127.0.0.1 port=" + std::to_string(local_port(fd)) + "\n";
}

class RequestServer : public testing::Test
{
protected:
    // Starts the server and holds a first connection, so that what a test
    // connects next is announced after it.
    void start()
    {
        server = spawn({REQUEST_SERVER_BIN});
        first = connect_when_ready(8889);
        ASSERT_GE(first, 0);
        ASSERT_TRUE(await_out_contains(server, announcement(first)));
    }
    void TearDown() override
    {
        if (first >= 0)
            close(first);
        kill_child(server);
    }
    // What the server printed after the mark.
    std::string since(size_t mark) const { return server.out_seen.substr(mark); }
    bool await_since(size_t mark, const std::string &want)
    {
        return await_out(server,
                         [&](const std::string &s) { return s.size() >= mark + want.size(); }) &&
               since(mark) == want;
    }
    child server;
    int first = -1;
};

TEST_F(RequestServer, OneConnectionFromStartToFinishByteForByte)
{
    start();
    size_t mark = server.out_seen.size();
    int fd = connect_from_high_port(8889);
    ASSERT_GE(fd, 0);
    // A port with its top bit set must print as a positive number.
    EXPECT_GE(local_port(fd), 32768);
    std::string want = announcement(fd) + "001\n[GET / HTTP/1.1\r\n]\nread ok\n"
                                          "001\nclose or err\n";
    ASSERT_TRUE(send_all(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    close(fd);
    EXPECT_TRUE(await_since(mark, want)) << since(mark);
    kill(server.pid, SIGKILL);
    wait_exit(server);
    EXPECT_EQ(since(mark), want) << "nothing more, and nothing lost by the kill";
    EXPECT_EQ(server.err_seen, "");
}

TEST_F(RequestServer, FirstLinesAsPrinted)
{
    start();
    struct {
        const char *what;
        std::string sent;
        std::string printed;
    } cases[] = {
        {"an empty line", "\r\n", "[\r\n]\n"},
        {"a bare line feed", "\nmore\n", "[\n]\n"},
        {"a NUL inside", std::string("ab\0cd\nnext\n", 11), "[ab]\n"},
        {"1022 bytes", std::string(1022, 'a') + "\n", "[" + std::string(1022, 'a') + "\n]\n"},
        {"1023 bytes", std::string(1023, 'b') + "\n", "[" + std::string(1023, 'b') + "]\n"},
        {"1500 bytes", std::string(1500, 'c') + "\nrest\n", "[" + std::string(1023, 'c') + "]\n"},
        {"no line feed, then the end", "tail", "[tail]\n"},
    };
    for (const auto &c : cases) {
        size_t mark = server.out_seen.size();
        int fd = connect_tcp(8889);
        std::string want = announcement(fd) + "001\n" + c.printed + "read ok\n001\nclose or err\n";
        ASSERT_TRUE(await_since(mark, announcement(fd)));
        // The bytes and the end of stream arrive together, as one report.
        ASSERT_TRUE(in_one_report(server, 8889, [&] {
            ASSERT_TRUE(send_all(fd, c.sent));
            shutdown(fd, SHUT_WR);
        }));
        EXPECT_TRUE(await_since(mark, want)) << c.what << ":\n" << since(mark);
        close(fd);
    }
}

TEST_F(RequestServer, ConnectAndCloseWithoutData)
{
    start();
    size_t mark = server.out_seen.size();
    int fd = connect_tcp(8889);
    std::string want = announcement(fd) + "001\nclose or err\n";
    close(fd);
    EXPECT_TRUE(await_since(mark, want)) << since(mark);
}

TEST_F(RequestServer, FirstLineSplitAcrossTwoSendsClosesTheClient)
{
    start();
    size_t mark = server.out_seen.size();
    int fd = connect_tcp(8889);
    std::string want = announcement(fd) + "001\nclose or err\n";
    ASSERT_TRUE(send_all(fd, "GET /half"));
    EXPECT_TRUE(await_since(mark, want)) << since(mark);
    EXPECT_TRUE(recv_to_eof(fd, nullptr)) << "the server closed it";
    send(fd, " HTTP/1.1\r\n", 11, MSG_NOSIGNAL);
    // A later client's end comes after anything the server printed for it.
    int later = connect_tcp(8889);
    close(later);
    EXPECT_TRUE(await_out(server, [&](const std::string &) {
        return count(since(mark), "close or err\n") == 2;
    })) << since(mark);
    EXPECT_EQ(since(mark).find("HTTP"), std::string::npos);
    close(fd);
}

TEST_F(RequestServer, SecondBurstOnAnOpenConnectionIsANewRequest)
{
    start();
    size_t mark = server.out_seen.size();
    int fd = connect_tcp(8889);
    std::string want = announcement(fd) + "001\n[first\n]\nread ok\n";
    ASSERT_TRUE(send_all(fd, "first\nignored\n"));
    ASSERT_TRUE(await_since(mark, want)) << since(mark);
    ASSERT_TRUE(send_all(fd, "second\n"));
    want += "001\n[second\n]\nread ok\n";
    EXPECT_TRUE(await_since(mark, want)) << since(mark);
    close(fd);
}

TEST_F(RequestServer, PeerResetIsCloseOrErr)
{
    start();
    size_t mark = server.out_seen.size();
    int fd = connect_tcp(8889);
    std::string want = announcement(fd);
    ASSERT_TRUE(await_since(mark, want));
    reset_close(fd);
    EXPECT_TRUE(await_since(mark, want + "001\nclose or err\n")) << since(mark);
    EXPECT_EQ(server.err_seen, "");
}

TEST_F(RequestServer, CurlsRequestLineIsPrintedAndCurlGetsNoReply)
{
    start();
    child curl = spawn({"/usr/bin/curl", "-s", "-m", "1", "http://127.0.0.1:8889/some/path?q=1"});
    EXPECT_EQ(wait_exit(curl), 28) << "curl times out: no reply";
    EXPECT_TRUE(await_out_contains(server, "[GET /some/path?q=1 HTTP/1.1\r\n]\nread ok\n"));
    EXPECT_TRUE(await_out_contains(server, "001\nclose or err\n"));
}

// Requests long enough that, with many clients waiting, their turns are cut
// with bytes of theirs still in the line reader's one buffer: the buffer is
// dropped at every turn's end, so none of them reaches another's line.
TEST_F(RequestServer, ManyClientsAtOnceNeverMixTheirLines)
{
    start();
    std::vector<int> fds;
    const int n = 60;
    fds.reserve(n);
    for (int i = 0; i < n; i++)
        fds.push_back(connect_tcp(8889));
    auto line = [](int i) { return "GET /client/" + std::to_string(i) + " HTTP/1.1"; };
    std::string headers;
    for (int h = 0; h < 50; h++)
        headers += "X-Header-" + std::to_string(h) + ": " + std::string(150, 'h') + "\r\n";
    ASSERT_TRUE(in_one_report(server, 8889, [&] {
        for (int i = 0; i < n; i++)
            ASSERT_TRUE(send_all(fds[i], line(i) + "\r\n" + headers + "\r\n"));
    }));
    for (int i = 0; i < n; i++)
        EXPECT_TRUE(await_out_contains(server, "[" + line(i) + "\r\n]\n")) << i;
    for (int fd : fds)
        close(fd);
    EXPECT_TRUE(
        await_out(server, [](const std::string &s) { return count(s, "close or err\n") >= n; }));
    EXPECT_EQ(count(server.out_seen, "["), (size_t)n) << "only the request lines";
    EXPECT_EQ(count(server.out_seen, "read ok\n"), (size_t)n);
}

// A burst that goes on across many turns (another client floods, so turns
// are the short, shared ones) prints its request line once, nothing of its
// rest is ever taken as a new request line, and it ends with "read ok" also
// when a turn ends with all that is left of it in the line reader's buffer
// (then dropped, with the socket empty). Several bursts, since where the
// last turn ends is up to the clock.
TEST_F(RequestServer, ABurstCutIntoTurnsPrintsItsLineOnce)
{
    start();
    int flood_fd = connect_tcp(8889);
    ASSERT_TRUE(send_all(flood_fd, "FLOOD /start\n"));
    ASSERT_TRUE(await_out_contains(server, "[FLOOD /start\n]\n"));
    std::string junk;
    for (int i = 0; junk.size() < 65536; i++)
        junk += "b-junk " + std::to_string(i) + "\n";
    std::atomic<bool> stop{false};
    std::atomic<size_t> sent{0};
    std::thread flooder([&] {
        for (auto end = std::chrono::steady_clock::now() + 100s;
             !stop && std::chrono::steady_clock::now() < end;) {
            struct pollfd p = {flood_fd, POLLOUT, 0};
            if (poll(&p, 1, 100) == 1) {
                ssize_t n = send(flood_fd, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                sent += n > 0 ? (size_t)n : 0;
            }
        }
    });
    for (auto end = std::chrono::steady_clock::now() + patience;
         sent < (1u << 20) && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(sent, 1u << 20) << "the flood never got going";
    for (int round = 0; round < 10; round++) {
        SCOPED_TRACE("burst " + std::to_string(round));
        int fd = connect_tcp(8889);
        ASSERT_TRUE(await_out_contains(server, "port=" + std::to_string(local_port(fd)) + "\n"));
        const std::string printed = "[GET /burst/" + std::to_string(round) + "\n]\n";
        std::string burst = "GET /burst/" + std::to_string(round) + "\n";
        for (int i = 0; burst.size() < 100000; i++)
            burst += "a-junk " + std::to_string(i) + "\n";
        size_t mark = server.out_seen.size();
        // All of it waits in the socket before the server reads any.
        ASSERT_TRUE(in_one_report(server, 8889, [&] { ASSERT_TRUE(send_all(fd, burst)); }));
        // The flood's own bursts end only when its socket runs dry, which
        // the flooder keeps from happening: the first "read ok" is this one's.
        bool drained = await_out(server, [&](const std::string &o) {
            size_t at = o.find(printed, mark);
            return at != std::string::npos && o.find("read ok\n", at) != std::string::npos;
        });
        EXPECT_TRUE(drained) << "the burst never ended";
        const std::string &out = server.out_seen;
        size_t at = out.find(printed, mark);
        if (drained) {
            EXPECT_NE(out.compare(at + printed.size(), 8, "read ok\n"), 0)
                << "the burst was drained in one turn";
        }
        EXPECT_EQ(count(out, printed), 1u);
        close(fd);
        if (!drained)
            break;
    }
    stop = true;
    flooder.join();
    EXPECT_EQ(count(server.out_seen, "[a-junk"), 0u) << "the rest of a burst taken as a request";
    close(flood_fd);
}

// A turn that ends with all that is left of a burst in the line reader's
// buffer: the buffer is dropped and the socket is empty, so no report will
// come for the rest. The burst has ended there, and the next one is a new
// request. Every turn here is over at its first look at the clock.
TEST_F(RequestServer, ATurnEndingWithTheRestInTheLineReaderEndsTheBurst)
{
    server = spawn({REQUEST_SERVER_BIN}, {.env = every_turn_over_at_once()});
    first = connect_when_ready(8889);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(await_out_contains(server, announcement(first)));
    size_t mark = server.out_seen.size();
    // The first read takes all of it into the line reader's buffer.
    ASSERT_TRUE(in_one_report(server, 8889,
                              [&] { ASSERT_TRUE(send_all(first, "GET /x\nsecond\nthird\n")); }));
    EXPECT_TRUE(await_since(mark, "001\n[GET /x\n]\nread ok\n")) << since(mark);
    ASSERT_TRUE(send_all(first, "GET /next\n"));
    EXPECT_TRUE(await_out_contains(server, "[GET /next\n]\nread ok\n"))
        << "the next request was taken as the rest of the last:\n"
        << since(mark);
}

// An urgent byte inside the request line is part of it, also when it
// arrives with the rest before the server looks.
TEST_F(RequestServer, AnUrgentByteInTheRequestLineIsPrinted)
{
    start();
    int fd = connect_tcp(8889);
    ASSERT_TRUE(await_out_contains(server, announcement(fd)));
    ASSERT_TRUE(in_one_report(server, 8889, [&] {
        ASSERT_EQ(send(fd, "GET /a", 6, 0), 6);
        ASSERT_EQ(send(fd, "X", 1, MSG_OOB), 1);
        ASSERT_EQ(send(fd, "b HTTP/1.1\r\n", 12, 0), 12);
    }));
    EXPECT_TRUE(await_out_contains(server, "[GET /aXb HTTP/1.1\r\n]\n")) << server.out_seen;
    close(fd);
}

TEST_F(RequestServer, AFloodingClientDoesNotStarveAnotherNorLeakIntoIt)
{
    start();
    int flood = connect_tcp(8889);
    std::atomic<bool> stop{false};
    std::atomic<size_t> sent{0};
    ASSERT_TRUE(send_all(flood, "FLOOD /start\n"));
    std::string junk;
    for (int i = 0; i < 1000; i++)
        junk += "junk line " + std::to_string(i) + "\n";
    std::thread flooder([&] {
        auto end = std::chrono::steady_clock::now() + 60s;
        while (!stop && std::chrono::steady_clock::now() < end) {
            struct pollfd p = {flood, POLLOUT, 0};
            if (poll(&p, 1, 100) == 1) {
                ssize_t w = send(flood, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (w > 0)
                    sent += (size_t)w;
            }
        }
    });
    auto end = std::chrono::steady_clock::now() + patience;
    while (sent < (1u << 20) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(sent, 1u << 20) << "the flood never got going";
    int other = connect_tcp(8889);
    ASSERT_TRUE(send_all(other, "GET /other HTTP/1.1\r\n\r\n"));
    bool served = await_out_contains(server, "[GET /other HTTP/1.1\r\n]\nread ok\n");
    stop = true;
    flooder.join();
    EXPECT_TRUE(served) << "starved";
    // Where the flood paused, its next burst is a request of its own; every
    // request line still belongs whole to the one connection that sent it.
    const std::string &out = server.out_seen;
    for (size_t at = 0; (at = out.find('[', at)) != std::string::npos; at++) {
        size_t close_at = out.find("]\n", at);
        ASSERT_NE(close_at, std::string::npos);
        std::string text = out.substr(at + 1, close_at - at - 1);
        EXPECT_TRUE(text == "FLOOD /start\n" || text == "GET /other HTTP/1.1\r\n" ||
                    junk.find(text) != std::string::npos)
            << "mixed: [" << text << "]";
    }
    EXPECT_EQ(count(out, "[FLOOD /start\n]\n"), 1u);
    EXPECT_EQ(count(out, "GET /other"), 1u);
    close(other);
    close(flood);
}
