// console_client against real servers: echo_server, socat, and listeners
// of the test's own, over loopback in the test's own network.
#include <gtest/gtest.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "harness.h"

using namespace harness;

// Printed while the client is connecting, before the connection is up. A connect that fails at
// once stops after the first of the two lines, as AConnectThatFailsAtOnceIsAnError expects.
static const std::string start_lines = "001\n002\n";
static const std::string connected = "the client has connected to server\n";

// The two number lines come again before each received piece, not only at the start. A newline
// inside text is kept, so "hi\n" puts " from server" on a line of its own.
static std::string recv_line(const std::string &text)
{
    return "001\n002\nrecv " + text + " from server\n";
}

// The texts of consecutive recv lines at the start of out; the rest is left
// in out.
static std::vector<std::string> take_recv_texts(std::string &out)
{
    static const std::string head = "001\n002\nrecv ", tail = " from server\n";
    std::vector<std::string> texts;
    // Matching only at the start of out keeps the check strict: the loop stops at the first output
    // that is not a recv line. "001\n002\nrecv ab from server\nconnection closed\n" gives {"ab"}
    // and leaves "connection closed\n", which callers then compare exactly. A text must not
    // contain the tail itself, or it would be cut there.
    while (out.compare(0, head.size(), head) == 0) {
        size_t end = out.find(tail, head.size());
        // A head with no tail is an unfinished line. It stays in out, so the caller's comparison
        // of the rest fails instead of passing over it.
        if (end == std::string::npos)
            break;
        texts.push_back(out.substr(head.size(), end - head.size()));
        out.erase(0, end + tail.size());
    }
    return texts;
}

static std::string write_temp(const std::string &name, const std::string &data)
{
    // The stream is a temporary, destroyed at the end of its statement, so the data is flushed and
    // the file closed before a child can open it. Writing a std::string in binary mode keeps zero
    // bytes. The caller adds the path to files to have it removed.
    std::string path = temp_path(name);
    std::ofstream(path, std::ios::binary) << data;
    return path;
}

// Runs one client against one server at a time and holds both as members, so that TearDown ends
// them even when an ASSERT leaves a test early. A test that starts several clients or servers
// reuses the same members, and so must end the earlier process first. Paths put in files are
// unlinked after both processes are gone.
class ConsoleClient : public testing::Test
{
protected:
    void TearDown() override
    {
        kill_child(client);
        kill_child(server);
        for (const auto &f : files)
            unlink(f.c_str());
    }
    void start_echo_server()
    {
        // The server's log is discarded. The connection that follows only proves that the port
        // accepts, and costs the server one extra client, which tests that count closes must
        // include.
        server = spawn({ECHO_SERVER_BIN}, {"/dev/null"});
        close(connect_when_ready(8000));
    }
    // socat as the server: sends the file to whoever connects, then closes.
    void start_socat_sending(const std::string &data)
    {
        files.push_back(write_temp("reply", data));
        server = spawn({"/usr/bin/socat", "-u", "FILE:" + files.back(),
                        "TCP-LISTEN:8000,bind=127.0.0.1,reuseaddr"});
        // The probe connection takes socat's one reply; start it again for
        // the client.
        int probe = connect_when_ready(8000);
        // Reading to the end lets the first socat finish its transfer and exit by itself. Its exit
        // is awaited before the second one starts, since both bind port 8000.
        recv_to_eof(probe, nullptr);
        close(probe);
        wait_exit(server);
        server = spawn({"/usr/bin/socat", "-u", "FILE:" + files.back(),
                        "TCP-LISTEN:8000,bind=127.0.0.1,reuseaddr"});
        // This looks for the listening socket without connecting, because another probe would use
        // up the reply meant for the client.
        EXPECT_TRUE(await_listening(8000));
    }
    void run_client(std::vector<std::string> args, const spawn_options &opt = {})
    {
        // args is taken by value, so putting the program's path in front leaves the caller's list
        // unchanged; FewerThanTwoArgumentsSayWhatIsMissingAndTheUsage passes const elements.
        args.insert(args.begin(), CONSOLE_CLIENT_BIN);
        client = spawn(args, opt);
    }
    // Waits for the client's end; its status.
    int finish()
    {
        int status = wait_exit(client);
        EXPECT_NE(status, -1) << "the client did not end";
        return status;
    }
    child server, client;
    std::vector<std::string> files;
};

TEST_F(ConsoleClient, TypedLineGoesToEchoServerAndBack)
{
    start_echo_server();
    run_client({"127.0.0.1", "8000"}, {.stdin_pipe = true});
    ASSERT_TRUE(await_out_contains(client, connected));
    ASSERT_EQ(write(client.in, "hi\n", 3), 3);
    ASSERT_TRUE(await_out_contains(client, "from server\n"));
    // The client's input is still open, so only the server's end can finish it. The echo has been
    // seen by then, so nothing is left in transit and the connection ends as an ordinary close,
    // with status 0.
    kill_child(server);
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(client.out_seen, start_lines + connected + "001\n002\nrecv hi\n from server\n" +
                                   "connection closed\n");
    EXPECT_EQ(client.err_seen, "");
}

TEST_F(ConsoleClient, FewerThanTwoArgumentsSayWhatIsMissingAndTheUsage)
{
    for (const auto &args : std::vector<std::vector<std::string>>{{}, {"127.0.0.1"}}) {
        run_client(args);
        EXPECT_EQ(finish(), 255);
        EXPECT_EQ(client.out_seen, "please input 2 parameter\n");
        EXPECT_EQ(client.err_seen, "usage: console_client ADDRESS PORT\n");
    }
}

TEST_F(ConsoleClient, BadAddressOrPortIsNamedAndNothingIsTried)
{
    struct {
        const char *address, *port, *named;
    } cases[] = {
        {"127.0.0.1", "0", "0"},
        {"127.0.0.1", "65536", "65536"},
        {"127.0.0.1", "-1", "-1"},
        {"127.0.0.1", "80x", "80x"},
        {"127.0.0.1", "", "port: "},
        {"::1", "8000",
         "bad address: ::1: an IPv6 address (an IPv4 address or a host name; IPv6 is not "
         "supported)\n"},
    };
    for (const auto &c : cases) {
        run_client({c.address, c.port});
        EXPECT_EQ(finish(), 255) << c.address << " " << c.port;
        // Even the first start line is absent, so the client stopped before connecting. Status 255
        // marks such early failures, while a failed connection gives 1.
        EXPECT_EQ(client.out_seen, "");
        EXPECT_NE(client.err_seen.find(c.named), std::string::npos) << client.err_seen;
        EXPECT_EQ(count(client.err_seen, "\n"), 1u) << client.err_seen;
    }
}

// libevent says a failed set-up only by NULL: each is named, and ends the
// client as a bad address does, before it connects or prints.
TEST_F(ConsoleClient, ASetUpCallOfLibeventThatFailsIsNamed)
{
    start_echo_server();
    for (const char *call : {"event_config_new", "event_base_new_with_config", "event_new",
                             "bufferevent_socket_new"}) {
        SCOPED_TRACE(call);
        run_client({"127.0.0.1", "8000"}, {.env = failing_libevent(call)});
        // A working server is listening, so a client that carried on after the failed call could
        // connect and print; the empty output rules that out.
        EXPECT_EQ(finish(), 255);
        EXPECT_EQ(client.out_seen, "");
        EXPECT_EQ(client.err_seen, std::string(call) + " failed\n");
    }
}

TEST_F(ConsoleClient, HostNamesGoThroughTheResolver)
{
    if (!network_isolated())
        GTEST_SKIP() << "asks a resolver: needs a network of its own";
    start_echo_server();
    run_client({"localhost", "8000"}, {.stdin_pipe = true});
    ASSERT_TRUE(await_out_contains(client, connected));
    ASSERT_EQ(write(client.in, "x", 1), 1);
    EXPECT_TRUE(await_out_contains(client, recv_line("x")));
    // With its input pipe open and the server alive, this client would not end by itself, and the
    // next run reuses the member.
    kill_child(client);
    // No resolver answers in this network: the client gives the resolver's
    // reason, as this process gets it.
    struct addrinfo hints = {}, *found = nullptr;
    // Only IPv4 is asked for, as the client accepts nothing else. The expected reason is taken
    // from this call because its wording depends on the system's resolver.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    int rc = getaddrinfo("nosuch.invalid", nullptr, &hints, &found);
    ASSERT_NE(rc, 0);
    run_client({"nosuch.invalid", "8000"});
    EXPECT_EQ(finish(), 255);
    EXPECT_EQ(client.out_seen, "");
    EXPECT_EQ(client.err_seen, std::string("console_client: bad address: nosuch.invalid: ") +
                                   gai_strerror(rc) +
                                   " (an IPv4 address or a host name; IPv6 is not supported)\n");
}

TEST_F(ConsoleClient, AddressFormsThatAreAccepted)
{
    start_echo_server();
    for (const char *address : {"127.1", "127.0.0.1"}) {
        // "127.1" is the short numeric form of 127.0.0.1. The third argument shows that extra ones
        // do not stop the client.
        run_client({address, "8000", "ignored"}, {.stdin_pipe = true});
        ASSERT_TRUE(await_out_contains(client, connected)) << address;
        ASSERT_EQ(write(client.in, "x", 1), 1);
        EXPECT_TRUE(await_out_contains(client, recv_line("x"))) << address;
        kill_child(client);
    }
}

TEST_F(ConsoleClient, NothingListeningIsAnError)
{
    run_client({"127.0.0.1", "8000"});
    EXPECT_EQ(finish(), 1);
    // Both start lines appear because the refusal arrives after the connect has begun. In the
    // unreachable case below, the connect call itself fails and "002" is never printed.
    EXPECT_EQ(client.out_seen, start_lines + "some other error\n");
    EXPECT_EQ(client.err_seen, "connection error: Connection refused\n");
}

TEST_F(ConsoleClient, AConnectThatFailsAtOnceIsAnError)
{
    if (!network_isolated())
        GTEST_SKIP() << "sends beyond loopback: needs a network of its own";
    // This network has no route but loopback.
    run_client({"10.0.0.1", "8000"});
    EXPECT_EQ(finish(), 1);
    EXPECT_EQ(client.out_seen, "001\nsome other error\n");
    EXPECT_EQ(client.err_seen, "connection error: Network is unreachable\n");
}

TEST_F(ConsoleClient, InputTypedBeforeTheConnectionIsUpIsSent)
{
    // A full accept queue drops the client's SYN; it comes back about a
    // second later, when there is room.
    int lfd = listen_tcp(8000, 0);
    // With a backlog of 0 the queue has room for one completed connection, and the filler takes
    // it.
    int filler = connect_tcp(8000);
    run_client({"127.0.0.1", "8000"}, {.stdin_pipe = true});
    ASSERT_TRUE(await_out_contains(client, start_lines));
    ASSERT_EQ(write(client.in, "early\n", 6), 6);
    // The client has taken the line while its connect still waits.
    EXPECT_TRUE(await_pipe_empty(client.in));
    EXPECT_TRUE(await_tcp(
        [](const std::vector<tcp_socket> &all) {
            for (const auto &t : all)
                if (t.remote_port == 8000 && t.state == TCP_SYN_SENT)
                    return true;
            return false;
        },
        0ms))
        << "connected before the test could type";
    // The condition is never true and the time is zero, so this only collects what the client has
    // printed so far. Without it the next check could compare stale output.
    await_out(
        client, [](const std::string &) { return false; }, 0ms);
    EXPECT_EQ(client.out_seen, start_lines);
    // Accepting the filler first frees the queue's one place; only then can the client's repeated
    // SYN complete and the second accept return its connection.
    close(accept_within(lfd));
    close(filler);
    int conn = accept_within(lfd);
    ASSERT_GE(conn, 0);
    EXPECT_EQ(recv_n(conn, 6), "early\n");
    EXPECT_TRUE(await_out_contains(client, connected));
    close(conn);
    close(lfd);
    EXPECT_EQ(finish(), 0);
}

TEST_F(ConsoleClient, LongReplyIsPrintedWholeInPiecesOfAtMost1024)
{
    const std::string reply = letters(3000);
    start_socat_sending(reply);
    run_client({"127.0.0.1", "8000"});
    EXPECT_EQ(finish(), 0);
    // A copy, because take_recv_texts erases what it consumes.
    std::string out = client.out_seen;
    ASSERT_EQ(out.compare(0, start_lines.size() + connected.size(), start_lines + connected), 0)
        << out;
    out.erase(0, start_lines.size() + connected.size());
    std::string joined;
    for (const auto &text : take_recv_texts(out)) {
        // 3000 bytes need at least three pieces, such as 1024 + 1024 + 952. TCP may deliver them
        // in other sizes, so only the upper limit and the joined text are checked.
        EXPECT_LE(text.size(), 1024u);
        joined += text;
    }
    EXPECT_EQ(joined.size(), reply.size());
    EXPECT_TRUE(joined == reply);
    EXPECT_EQ(out, "connection closed\n");
}

TEST_F(ConsoleClient, ZeroByteEndsTheTextOfItsRecvLine)
{
    // The explicit length 5 keeps the bytes after the zero, which a plain literal would lose. The
    // client prints "ab"; "cd" does not appear, yet the line still gets its tail.
    start_socat_sending(std::string("ab\0cd", 5));
    run_client({"127.0.0.1", "8000"});
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(client.out_seen, start_lines + connected + recv_line("ab") + "connection closed\n");
}

TEST_F(ConsoleClient, EndOfInputHalfClosesAndEndsCleanly)
{
    struct {
        const char *what;
        std::string input;
    } cases[] = {
        {"a pipe", ""},
        {"a file", letters(300000) + "\n"}, // more than the client queues at once
        {"/dev/null", ""},
    };
    for (const auto &c : cases) {
        std::string server_out = temp_path("server-out");
        files.push_back(server_out);
        server = spawn({ECHO_SERVER_BIN}, {server_out});
        close(connect_when_ready(8000));
        spawn_options opt;
        if (std::string(c.what) == "a pipe") {
            opt.stdin_pipe = true;
        } else if (std::string(c.what) == "a file") {
            files.push_back(write_temp("input", c.input));
            opt.stdin_file = files.back();
        }
        run_client({"127.0.0.1", "8000"}, opt);
        if (opt.stdin_pipe) {
            ASSERT_EQ(write(client.in, "hi\n", 3), 3);
            ASSERT_TRUE(await_out_contains(client, "from server\n"));
            close(client.in);
            // The closed number may be reused by a later open, so it must not stay in the child's
            // record.
            client.in = -1;
        }
        EXPECT_EQ(finish(), 0) << c.what;
        std::string want = opt.stdin_pipe ? "hi\n" : c.input;
        std::string out = client.out_seen;
        out.erase(0, start_lines.size() + connected.size());
        std::string joined;
        for (const auto &text : take_recv_texts(out))
            joined += text;
        EXPECT_TRUE(joined == want) << c.what << ": echo differs";
        EXPECT_EQ(out, "connection closed\n") << c.what;
        // The probe's close and the client's half-close.
        EXPECT_TRUE(await_file(
            server_out, [](const std::string &o) { return count(o, "client close\n") == 2; }))
            << c.what << ": no half-close";
        // The next case starts its own server on the same port, with a new log file to count
        // closes in.
        kill_child(server);
    }
}

TEST_F(ConsoleClient, ServerResetIsAnErrorEvenWhileWriting)
{
    // 8 MiB is far more than the 65536 bytes read below, so the client still has input to send
    // when the reset comes.
    std::string big(8 << 20, 'z');
    files.push_back(write_temp("big", big));
    for (bool writing : {false, true}) {
        int lfd = listen_tcp(8000);
        spawn_options opt;
        if (writing)
            opt.stdin_file = files.back();
        else
            opt.stdin_pipe = true;
        run_client({"127.0.0.1", "8000"}, opt);
        int conn = accept_within(lfd);
        ASSERT_GE(conn, 0);
        if (writing)
            recv_n(conn, 65536);
        else
            ASSERT_TRUE(await_out_contains(client, connected));
        // In the writing case the bytes received prove that sending is under way; in the idle case
        // the connected line proves that the connection is up. The reset therefore hits an
        // established connection both times.
        reset_close(conn);
        EXPECT_EQ(finish(), 1) << (writing ? "writing" : "idle");
        EXPECT_NE(client.out_seen.find("some other error\n"), std::string::npos);
        // rfind at position 0 tests only the start of the message. The reason after it is left
        // open, since a reset may show up in a read or in a write.
        EXPECT_EQ(client.err_seen.rfind("connection error: ", 0), 0u) << client.err_seen;
        close(lfd);
    }
}

TEST_F(ConsoleClient, ReadFailureOfStandardInputEndsWithStatus1)
{
    start_echo_server();
    // A directory can be opened for reading, but read on it fails with EISDIR, so the failure
    // comes from the read and not from the open.
    run_client({"127.0.0.1", "8000"}, {.stdin_file = "/"});
    EXPECT_EQ(finish(), 1);
    EXPECT_EQ(client.err_seen, "read fail : Is a directory\n");
}

TEST_F(ConsoleClient, OutputReachesAPipeAsItComes)
{
    start_echo_server();
    run_client({"127.0.0.1", "8000"}, {.stdin_pipe = true});
    for (const char *line : {"one\n", "two\n"}) {
        ASSERT_EQ(write(client.in, line, 4), 4);
        // The client is still running with its input open, so the line cannot have come from a
        // flush at exit. Output held in a buffer until the end would fail here.
        EXPECT_TRUE(await_out_contains(client, recv_line(line))) << "held back: " << line;
    }
}

TEST_F(ConsoleClient, RequestServerPrintsTheLineAndSendsNothingBack)
{
    server = spawn({REQUEST_SERVER_BIN});
    close(connect_when_ready(8889));
    run_client({"127.0.0.1", "8889"}, {.stdin_pipe = true});
    ASSERT_TRUE(await_out_contains(client, connected));
    ASSERT_EQ(write(client.in, "hello there\n", 12), 12);
    // The server's output is awaited before the input is closed, so the line is known to have
    // arrived. Its newline is part of the data, hence the bracket on the next line.
    EXPECT_TRUE(await_out_contains(server, "[hello there\n]\nread ok\n"));
    close(client.in);
    client.in = -1;
    // End of input half-closes; the server then closes, and nothing came back.
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(client.out_seen, start_lines + connected + "connection closed\n");
}

// Bytes that arrive together go back together: each typed line, written to
// the client in one write, comes back as one recv line.
TEST_F(ConsoleClient, TypedLinesComeBackWhole)
{
    start_echo_server();
    run_client({"127.0.0.1", "8000"}, {.stdin_pipe = true});
    ASSERT_TRUE(await_out_contains(client, connected));
    // Everything before mark belongs to earlier rounds, so each comparison sees one round's output
    // only.
    size_t mark = client.out_seen.size();
    for (size_t length : {1, 2, 3, 4, 5, 8, 12, 64, 100, 257, 1000}) {
        // length includes the newline, so the first round sends a newline alone.
        std::string line = letters(length - 1) + "\n";
        ASSERT_EQ(write(client.in, line.data(), line.size()), (ssize_t)line.size());
        ASSERT_TRUE(await_out_contains(client, "from server\n")) << length;
        // A piece that came back split would show as two recv lines.
        std::string want = recv_line(line);
        // Waiting by size is what ties the wait to this round. For length 3, want is 13 + 3 + 13 =
        // 29 bytes; split in two recv lines, the same input would print 55 and differ from want
        // within the first 29.
        ASSERT_TRUE(await_out(
            client, [&](const std::string &s) { return s.size() >= mark + want.size(); }));
        EXPECT_EQ(client.out_seen.substr(mark), want) << "a line of " << length << " bytes";
        mark = client.out_seen.size();
    }
}
