// Bytes from a peer must not drive the terminal a program writes to: each
// program with a pseudo-terminal as its standard output gets a hostile
// sequence, and the exact bytes that reach the terminal are checked; off a
// terminal, the same bytes must pass unchanged.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "escape_cases.h"
#include "harness.h"

using namespace harness;

class TerminalOutput : public testing::Test
{
protected:
    void SetUp() override { tty = open_raw_terminal(); }
    void TearDown() override
    {
        kill_child(client);
        kill_child(server);
        for (int fd : {tty.ours, tty.childs})
            if (fd >= 0)
                close(fd);
    }
    child start(const std::vector<std::string> &argv, const std::vector<std::string> &env = {})
    {
        child c = spawn(argv, {.stdout_fd = tty.childs, .env = env});
        read_terminal(c, tty);
        return c;
    }
    terminal tty;
    child server, client;
};

TEST_F(TerminalOutput, EchoServerShowsControlsAsHexAndEchoesThemUnchanged)
{
    server = start({ECHO_SERVER_BIN});
    int fd = connect_when_ready(8000);
    ASSERT_TRUE(await_out_contains(server, "port ="));
    // Chunks: ESC [ 2 J | C2 9B a b | x y z C2 | 85 BEL SO DEL | TAB C3 A9 CR | LF.
    // The third chunk ends in 0xC2, which is held until the C1 byte that
    // follows it in the next chunk shows the pair for what it is.
    const std::string sent = "\x1b[2J\xc2\x9b"
                             "abxyz\xc2\x85\x07\x0e\x7f\t\xc3\xa9\r\n";
    ASSERT_TRUE(send_all(fd, sent));
    EXPECT_EQ(recv_n(fd, sent.size()), sent) << "the echo is the bytes sent";
    const std::string shown = "\\x1B[2J\\xC2\\x9Bab"
                              "xyz\\xC2\\x85\\x07\\x0E\\x7F\t\xc3\xa9\r\n" +
                              std::string(3, '\0');
    EXPECT_TRUE(await_out_contains(server, shown)) << server.out_seen;
    close(fd);
}

TEST_F(TerminalOutput, RequestServerShowsControlsInTheRequestLineAsHex)
{
    server = start({REQUEST_SERVER_BIN});
    int fd = connect_when_ready(8889);
    ASSERT_TRUE(await_out_contains(server, "port="));
    ASSERT_TRUE(send_all(fd, "GET /a\x1b]0;owned\x07\x1b[2J\x0e\xc2\x9b\xc3\xa9 HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(await_out_contains(
        server, "001\n[GET /a\\x1B]0;owned\\x07\\x1B[2J\\x0E\\xC2\\x9B\xc3\xa9 HTTP/1.1\r\n]\n"
                "read ok\n"))
        << server.out_seen;
    close(fd);
}

TEST_F(TerminalOutput, ConsoleClientShowsControlsInItsRecvLinesAsHex)
{
    int lfd = listen_tcp(8000);
    client = start({CONSOLE_CLIENT_BIN, "127.0.0.1", "8000"});
    int conn = accept_within(lfd);
    ASSERT_GE(conn, 0);
    struct {
        std::string sent, shown;
    } pieces[] = {
        {"hi\x1b]0;owned\x07\x1b[2J\x0e\x7f", "hi\\x1B]0;owned\\x07\\x1B[2J\\x0E\\x7F"},
        {"\xc2\x9b\xc3\xa9\t\r", "\\xC2\\x9B\xc3\xa9\t\r"},
        // A C1 pair split across two pieces: each piece is ended on its own,
        // so 0xC2 is shown with the first.
        {"ab\xc2", "ab\\xC2"},
        {"\x85"
         "cd",
         "\\x85cd"},
        // Bytes 0x80-0xFF pass only in well-formed UTF-8.
        {"\x9b"
         "a",
         "\\x9Ba"}, // a C1 control alone: CSI on an 8-bit terminal
        {"\xa9"
         "b",
         "\\xA9b"},                                   // a continuation with no lead
        {"\xc0\x80", "\\xC0\\x80"},                   // an overlong form
        {"\xe0\x80\x80", "\\xE0\\x80\\x80"},          // an overlong form
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"},          // a surrogate
        {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"}, // above U+10FFFF
        {"\xe2\x9b\x32\x4a", "\\xE2\\x9B2J"},         // a lead whose sequence breaks
        {"\xf5"
         "c",
         "\\xF5c"},
        {"\xe2\x80\x94 \xf0\x9f\x98\x80", "\xe2\x80\x94 \xf0\x9f\x98\x80"}, // an em dash, an emoji
        // A backslash is doubled, so that text like \x1B is not an escape.
        {"a\\x1Bb", "a\\\\x1Bb"},
        // A prefix left open does not carry over the client's own bytes.
        {"ab\xe2", "ab\\xE2"},
        {"\x80\x94"
         "cd",
         "\\x80\\x94cd"},
    };
    for (const auto &p : pieces) {
        ASSERT_TRUE(send_all(conn, p.sent));
        EXPECT_TRUE(await_out_contains(client, "001\n002\nrecv " + p.shown + " from server\n"))
            << client.out_seen;
    }
    close(conn);
    close(lfd);
}

// Every C1 control in its UTF-8 form, and the first pair past them.
TEST_F(TerminalOutput, ConsoleClientShowsEveryC1ControlAsHex)
{
    int lfd = listen_tcp(8000);
    client = start({CONSOLE_CLIENT_BIN, "127.0.0.1", "8000"});
    int conn = accept_within(lfd);
    ASSERT_GE(conn, 0);
    for (const auto &c : c1_cases()) {
        ASSERT_TRUE(send_all(conn, c.sent));
        EXPECT_TRUE(await_out_contains(client, "001\n002\nrecv " + c.shown + " from server\n"))
            << client.out_seen;
    }
    close(conn);
    close(lfd);
}

// UTF-8 split across 4-byte chunks is one text, but what a peer sent
// before the server's own trace line does not carry over it.
TEST_F(TerminalOutput, EchoServerJudgesUtf8AcrossChunksNotAcrossItsOwnLines)
{
    server = start({ECHO_SERVER_BIN});
    int fd = connect_when_ready(8000);
    ASSERT_TRUE(await_out_contains(server, "port ="));
    const std::string whole = "ab\xe2\x80\x94"
                              "cd"; // chunks: a b E2 80 | 94 c d
    ASSERT_TRUE(send_all(fd, whole));
    EXPECT_EQ(recv_n(fd, whole.size()), whole);
    EXPECT_TRUE(await_out_contains(server, whole + std::string(1, '\0'))) << server.out_seen;
    ASSERT_TRUE(send_all(fd, "xyz\xe2"));
    EXPECT_EQ(recv_n(fd, 4), "xyz\xe2");
    ASSERT_TRUE(await_out_contains(server, "xyz\\xE2"));
    ASSERT_TRUE(send_all(fd, "\x80\x94"));
    EXPECT_EQ(recv_n(fd, 2), "\x80\x94");
    EXPECT_TRUE(await_out_contains(server, "xyz\\xE2"
                                           "epoll wait _________________\n"
                                           "\\x80\\x94" +
                                               std::string(2, '\0')))
        << server.out_seen;
    close(fd);
}

// A long write of one character, its turns cut at their first look at the
// clock (64 bytes in): each cut waits for the character's end, so none is
// shown as escapes, however the characters fall on the 4-byte chunks. An
// ASCII byte first puts every chunk's end inside a character.
struct cut_case {
    const char *what;
    std::string first, character;
};

static void PrintTo(const cut_case &c, std::ostream *os)
{
    *os << c.what;
}

class CutTurn : public TerminalOutput, public testing::WithParamInterface<cut_case>
{
};

TEST_P(CutTurn, EchoServerEndsACutTurnBetweenCharacters)
{
    const cut_case &c = GetParam();
    server = start({ECHO_SERVER_BIN}, every_turn_over_at_once());
    int fd = connect_when_ready(8000);
    ASSERT_TRUE(await_out_contains(server, "port ="));
    const size_t times = 40960 / c.character.size();
    std::string text = c.first;
    for (size_t i = 0; i < times; i++)
        text += c.character;
    ASSERT_TRUE(in_one_report(server, 8000, [&] { ASSERT_TRUE(send_all(fd, text)); }));
    const std::string trace = "epoll wait _________________\n";
    auto shown = [&](const std::string &o) { return strip(o.substr(o.find("port =")), {trace}); };
    EXPECT_TRUE(await_out(server, [&](const std::string &o) {
        return count(shown(o), c.character) == times || o.find("\\x") != std::string::npos;
    }));
    EXPECT_EQ(count(server.out_seen, "\\x"), 0u) << "a cut showed part of a character escaped";
    EXPECT_GT(count(server.out_seen, trace), 10u) << "the turns were cut";
    EXPECT_TRUE(recv_n(fd, text.size()) == text) << "the echo is the text sent";
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Characters, CutTurn,
    testing::Values(cut_case{"three bytes, from a chunk's start", "", "\xe2\x82\xac"},
                    cut_case{"three bytes, one byte in", "x", "\xe2\x82\xac"},
                    cut_case{"two bytes, one byte in", "x", "\xc3\xa9"},
                    cut_case{"four bytes, one byte in", "x", "\xf0\x9f\x98\x80"}),
    [](const testing::TestParamInfo<cut_case> &p) { return std::to_string(p.index); });

// Lead bytes that never end a character: the turn still ends within a few
// chunks of its time, and another client is served beside the flood.
TEST_F(TerminalOutput, EchoServerLetsNoFloodOfLeadBytesStretchItsTurn)
{
    server = start({ECHO_SERVER_BIN});
    int fd = connect_when_ready(8000);
    ASSERT_TRUE(await_out_contains(server, "port ="));
    // The terminal is read all along, so that the flood is served.
    reader drain;
    start_reading(drain, server.out);
    flooders f;
    start_flooders(f, 8000, 1, std::string(65536, '\xe2'));
    EXPECT_TRUE(await_flood(f, 1 << 20, true));
    EXPECT_TRUE(send_all(fd, "x"));
    EXPECT_EQ(recv_n(fd, 1), "x") << "the other client was not served beside the flood";
    stop_flooders(f);
    stop_reading(drain);
    close(fd);
}

// Off a terminal every byte goes as it came, for all three programs: a log
// in a file or a pipe is byte-exact.
TEST(PeerBytesOffATerminal, PassUnchanged)
{
    const std::string hostile = "\x1b[2J\x07\x0e\x7f\xc2\x9b\x9b\xa9\\x1B";
    {
        SCOPED_TRACE("echo_server");
        child server = spawn({ECHO_SERVER_BIN});
        int fd = connect_when_ready(8000);
        ASSERT_TRUE(send_all(fd, hostile));
        EXPECT_EQ(recv_n(fd, hostile.size()), hostile);
        EXPECT_TRUE(await_out(server, [&](const std::string &o) {
            std::string bytes = o;
            bytes.erase(std::remove(bytes.begin(), bytes.end(), '\0'), bytes.end());
            return bytes.find(hostile) != std::string::npos;
        })) << server.out_seen;
        close(fd);
        kill_child(server);
    }
    {
        SCOPED_TRACE("request_server");
        child server = spawn({REQUEST_SERVER_BIN});
        int fd = connect_when_ready(8889);
        ASSERT_TRUE(send_all(fd, "GET /" + hostile + "\n"));
        EXPECT_TRUE(await_out_contains(server, "[GET /" + hostile + "\n]\nread ok\n"))
            << server.out_seen;
        close(fd);
        kill_child(server);
    }
    {
        SCOPED_TRACE("console_client");
        int lfd = listen_tcp(8000);
        child client = spawn({CONSOLE_CLIENT_BIN, "127.0.0.1", "8000"}, {.stdin_pipe = true});
        int conn = accept_within(lfd);
        ASSERT_GE(conn, 0);
        ASSERT_TRUE(send_all(conn, hostile));
        EXPECT_TRUE(await_out_contains(client, "recv " + hostile + " from server\n"))
            << client.out_seen;
        close(conn);
        close(lfd);
        kill_child(client);
    }
}
