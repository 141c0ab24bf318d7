// console_client's own descriptors: closed at start, a reader that has
// gone, a full device. None may kill or hang it, and a failed write is said.
// The servers' are in servers_test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "harness.h"

using namespace harness;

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

TEST_F(ConsoleClientOutput, AFailedWriteEndsItWithTheMessage)
{
    server = spawn({ECHO_SERVER_BIN}, {"/dev/null"});
    close(connect_when_ready(8000));
    std::string limited = temp_path("client-out");
    struct {
        const char *to;
        spawn_options opt;
        const char *said;
    } cases[] = {
        {"/dev/full",
         {.stdout_file = "/dev/full", .stdin_pipe = true},
         "write fail : No space left on device\n"},
        // Past the limit a write fails with EFBIG, where SIGXFSZ would kill.
        {"a file at its size limit",
         {.stdout_file = limited, .stdin_pipe = true, .fsize = 1},
         "write fail : File too large\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.to);
        client = spawn({CONSOLE_CLIENT_BIN, "127.0.0.1", "8000"}, c.opt);
        EXPECT_EQ(wait_exit(client), 1);
        EXPECT_EQ(client.err_seen, c.said);
        kill_child(client);
    }
    unlink(limited.c_str());
}

// Too few arguments, and standard output a pipe whose reader has gone: the
// usage status, not death by SIGPIPE.
TEST_F(ConsoleClientOutput, TooFewArgumentsToAClosedPipeStillEndWith255)
{
    client = spawn({CONSOLE_CLIENT_BIN}, {.stdout_broken = true});
    EXPECT_EQ(wait_exit(client), 255);
}

// A pipe that another process made non-blocking: full, it is waited for,
// and every byte that came back is printed.
TEST_F(ConsoleClientOutput, ANonBlockingOutputIsWaitedFor)
{
    server = spawn({ECHO_SERVER_BIN}, {"/dev/null"});
    close(connect_when_ready(8000));
    std::string input_file = temp_path("client-in");
    const std::string input = letters(200000) + "\n";
    {
        std::ofstream(input_file, std::ios::binary) << input;
    }
    client = spawn({CONSOLE_CLIENT_BIN, "127.0.0.1", "8000"},
                   {.stdin_file = input_file, .stdout_nonblocking = true});
    // Nobody reads until the client's output has filled its pipe.
    EXPECT_TRUE(await_output_full(client.pid)) << "the output never filled its pipe";
    EXPECT_EQ(wait_exit(client), 0);
    std::string joined;
    static const std::string head = "001\n002\nrecv ", tail = " from server\n";
    for (size_t at = 0; (at = client.out_seen.find(head, at)) != std::string::npos;) {
        size_t end = client.out_seen.find(tail, at);
        ASSERT_NE(end, std::string::npos);
        joined += client.out_seen.substr(at + head.size(), end - at - head.size());
        at = end;
    }
    EXPECT_EQ(joined.size(), input.size());
    EXPECT_TRUE(joined == input) << "the echo printed differs from the input";
    EXPECT_EQ(client.err_seen, "");
    unlink(input_file.c_str());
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
        ASSERT_TRUE(await_stopped(client.pid));
        close(accept_within(lfd));
        close(filler);
        int conn = accept_within(lfd);
        ASSERT_GE(conn, 0);
        ASSERT_TRUE(send_all(conn, reply));
        close(conn);
        EXPECT_TRUE(await_delivered(8000)) << "the reply and its end never reached the client";
        kill(client.pid, SIGCONT);
        EXPECT_EQ(wait_exit(client), 0);
        std::string received = reply.empty() ? "" : "001\n002\nrecv " + reply + " from server\n";
        EXPECT_EQ(client.out_seen, "001\n002\nthe client has connected to server\n" + received +
                                       "connection closed\n");
        close(lfd);
    }
}
