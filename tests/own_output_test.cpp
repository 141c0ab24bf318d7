// The programs' own descriptors: closed at start, a reader that has gone, a
// full device, and running out of descriptors. None may kill, hang or spin
// a program, and a failed write is said.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "harness.h"

using namespace harness;

struct server_kind {
    const char *name;
    const char *bin;
    uint16_t port;
};

static const server_kind servers[] = {
    {"echo_server", ECHO_SERVER_BIN, 8000},
    {"request_server", REQUEST_SERVER_BIN, 8889},
};

// Proves the server still serves: echo_server echoes, request_server takes
// a request line (and closes at the client's end).
static void expect_served(const server_kind &s, int fd)
{
    if (s.port == 8000) {
        ASSERT_TRUE(send_all(fd, "ping"));
        EXPECT_EQ(recv_n(fd, 4), "ping");
    } else {
        ASSERT_TRUE(send_all(fd, "GET /ping\n"));
        shutdown(fd, SHUT_WR);
        EXPECT_TRUE(recv_to_eof(fd, nullptr)) << "closed at the client's end";
    }
}

// One client held and served, a connection shed for want of descriptors
// (echo_server and request_server then write to stderr), a client reset
// (echo_server writes to stderr), and the held client served again.
static void exercise(const server_kind &s, child &server)
{
    int held = connect_when_ready(s.port);
    ASSERT_GE(held, 0);
    int shed = connect_tcp(s.port);
    EXPECT_TRUE(recv_to_eof(shed, nullptr)) << "the connection beyond the limit is closed";
    close(shed);
    if (s.port == 8000)
        expect_served(s, held);
    // The held client goes, and a new one takes its place.
    reset_close(held);
    std::this_thread::sleep_for(100ms);
    int next = connect_tcp(s.port);
    expect_served(s, next);
    close(next);
    EXPECT_TRUE(running(server));
}

// The start-up descriptors (0-2, listener, epoll, spare) and one client.
// One fewer starts but serves no one; two fewer does not start.
static const rlim_t one_client = 7;

TEST(OwnOutput, ServersWithAClosedStandardDescriptorKeepServing)
{
    for (const auto &s : servers) {
        for (int fd : {1, 2}) {
            SCOPED_TRACE(std::string(s.name) + " without descriptor " + std::to_string(fd));
            child server = spawn({s.bin}, {.nofile = one_client, .closed = {fd}});
            exercise(s, server);
            kill_child(server);
        }
    }
}

TEST(OwnOutput, ServersSayAFailedWriteOnceAndKeepServing)
{
    for (const auto &s : servers) {
        for (const char *to : {"a pipe whose reader has gone", "/dev/full"}) {
            SCOPED_TRACE(std::string(s.name) + " writing to " + to);
            bool full = std::string(to) == "/dev/full";
            child server =
                spawn({s.bin}, {.stdout_file = full ? "/dev/full" : "", .nofile = one_client});
            if (!full) {
                close(server.out);
                server.out = -1;
            }
            exercise(s, server);
            exercise(s, server);
            drain_err(server);
            std::string said = full ? "stdout: No space left on device\n" : "stdout: Broken pipe\n";
            EXPECT_EQ(server.err_seen.find(said), 0u) << server.err_seen;
            EXPECT_EQ(count(server.err_seen, "stdout: "), 1u) << server.err_seen;
            kill_child(server);
        }
    }
}

TEST(OwnOutput, ServersWithoutRoomForTheirStartUpDescriptorsEndAtStart)
{
    for (const auto &s : servers) {
        SCOPED_TRACE(s.name);
        // The leak check at exit wants descriptors of its own.
        child server = spawn(
            {s.bin}, {.nofile = one_client - 2, .env = {asan_options_with("detect_leaks=0")}});
        EXPECT_EQ(wait_exit(server), 255);
        EXPECT_EQ(server.err_seen, "open error: Too many open files\n");
    }
}

// A pending connection that not even the spare descriptor makes room for:
// the server stops watching its listener for a while instead of spinning,
// serves its other clients meanwhile, and takes the connection once there
// is room.
TEST(OwnOutput, ServersPauseAcceptingWhenAConnectionCannotBeShed)
{
    for (const auto &s : servers) {
        SCOPED_TRACE(s.name);
        child server = spawn({s.bin}, {.stdout_file = "/dev/null"});
        int held = connect_when_ready(s.port);
        ASSERT_GE(held, 0);
        std::this_thread::sleep_for(100ms);
        struct rlimit room, none = {3, 0};
        ASSERT_EQ(prlimit(server.pid, RLIMIT_NOFILE, nullptr, &room), 0);
        none.rlim_max = room.rlim_max;
        ASSERT_EQ(prlimit(server.pid, RLIMIT_NOFILE, &none, nullptr), 0);
        int pending = connect_tcp(s.port);
        ASSERT_GE(pending, 0);
        std::this_thread::sleep_for(300ms);
        double cpu_before = cpu_seconds(server.pid);
        drain_err(server);
        size_t said_before = count(server.err_seen, "accept error: ");
        EXPECT_GE(said_before, 1u);
        std::this_thread::sleep_for(2s);
        if (s.port == 8000)
            expect_served(s, held);
        drain_err(server);
        double cpu = cpu_seconds(server.pid) - cpu_before;
        size_t said = count(server.err_seen, "accept error: ") - said_before;
        EXPECT_LT(cpu, 0.4) << "CPU seconds in 2 s of pause";
        EXPECT_LE(said, 10u) << "error lines in 2 s of pause";
        ASSERT_EQ(prlimit(server.pid, RLIMIT_NOFILE, &room, nullptr), 0);
        expect_served(s, pending);
        EXPECT_TRUE(running(server));
        close(pending);
        close(held);
        kill_child(server);
    }
}

class ConsoleClientOutput : public testing::Test
{
protected:
    void TearDown() override
    {
        kill_child(client);
        kill_child(server);
    }
    child server, client;
};

TEST_F(ConsoleClientOutput, AClosedStandardDescriptorIsAFailureBeforeAnything)
{
    server = spawn({ECHO_SERVER_BIN}, {"/dev/null"});
    close(connect_when_ready(8000));
    struct {
        int fd;
        const char *said;
    } cases[] = {
        {0, "read fail : Bad file descriptor\n"},
        {1, "write fail : Bad file descriptor\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.said);
        client = spawn({CONSOLE_CLIENT_BIN, "127.0.0.1", "8000"}, {.closed = {c.fd}});
        EXPECT_EQ(wait_exit(client), 1);
        EXPECT_EQ(client.err_seen, c.said);
        EXPECT_EQ(client.out_seen, "");
    }
    // Argument errors still come first, with their status.
    client = spawn({CONSOLE_CLIENT_BIN, "127.0.0.1", "0"}, {.closed = {0}});
    EXPECT_EQ(wait_exit(client), 255);
}

TEST_F(ConsoleClientOutput, AFullDeviceEndsItWithTheMessage)
{
    server = spawn({ECHO_SERVER_BIN}, {"/dev/null"});
    close(connect_when_ready(8000));
    client = spawn({CONSOLE_CLIENT_BIN, "127.0.0.1", "8000"},
                   {.stdout_file = "/dev/full", .stdin_pipe = true});
    EXPECT_EQ(wait_exit(client), 1);
    EXPECT_EQ(client.err_seen, "write fail : No space left on device\n");
}

// As `console_client ... | head -1`: once the reader has gone, the client
// ends quietly instead of reading the rest of an endless stream.
TEST_F(ConsoleClientOutput, AReaderThatHasGoneEndsItQuietly)
{
    int lfd = listen_tcp(8000);
    std::atomic<bool> stop{false};
    std::thread streamer([&] {
        int conn = accept_within(lfd);
        std::string block(65536, 's');
        auto end = std::chrono::steady_clock::now() + 60s;
        while (!stop && std::chrono::steady_clock::now() < end && send_all(conn, block)) {
        }
        close(conn);
    });
    client = spawn({CONSOLE_CLIENT_BIN, "127.0.0.1", "8000"}, {.stdin_pipe = true});
    ASSERT_TRUE(await_out_contains(client, "recv "));
    close(client.out);
    client.out = -1;
    EXPECT_EQ(wait_exit(client), 1);
    EXPECT_EQ(client.err_seen, "");
    stop = true;
    streamer.join();
    close(lfd);
}

// A server that accepts, sends and closes while the client is stopped: the
// client then sees data, the end and the connect's completion in one
// report, and still says it connected first.
TEST_F(ConsoleClientOutput, TheConnectedLineAlwaysComesFirst)
{
    for (const std::string reply : {"hello", ""}) {
        SCOPED_TRACE("reply '" + reply + "'");
        // A full accept queue drops the client's SYN, so its connect cannot
        // complete before it is stopped; the SYN comes again a second later.
        int lfd = listen_tcp(8000, 0);
        int filler = connect_tcp(8000);
        client = spawn({CONSOLE_CLIENT_BIN, "127.0.0.1", "8000"}, {.stdin_pipe = true});
        ASSERT_TRUE(await_out_contains(client, "001\n002\n"));
        kill(client.pid, SIGSTOP);
        close(accept_within(lfd));
        close(filler);
        int conn = accept_within(lfd);
        ASSERT_GE(conn, 0);
        ASSERT_TRUE(send_all(conn, reply));
        close(conn);
        std::this_thread::sleep_for(50ms);
        kill(client.pid, SIGCONT);
        EXPECT_EQ(wait_exit(client), 0);
        std::string received = reply.empty() ? "" : "001\n002\nrecv " + reply + " from server\n";
        EXPECT_EQ(client.out_seen, "001\n002\nthe client has connected to server\n" + received +
                                       "connection closed\n");
        close(lfd);
    }
}
