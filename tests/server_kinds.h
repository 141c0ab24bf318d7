// The two servers as the tests that hold both to one promise see them: what
// each prints, and how a test proves one still serves a client.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "harness.h"

namespace harness
{

struct server_kind {
    const char *name;
    const char *bin;
    uint16_t port;
    bool echoes;           // sends back what it reads
    const char *announced; // the announcement up to the port number
    const char *report;    // what the server prints for a report
    const char *ended;     // a client's orderly end
    // After a client's reset: on standard output, then on standard error.
    const char *reset_out, *reset_err;
};

inline const server_kind echo_server = {
    "echo_server",
    ECHO_SERVER_BIN,
    8000,
    true,
    "new client ip=127.0.0.1 port =",
    "epoll wait _________________\n",
    "client close\n",
    "epoll wait _________________\n",
    "Connection reset by peer\n",
};
inline const server_kind request_server = {
    "request_server", REQUEST_SERVER_BIN,    8889, false, "new client ip=127.0.0.1 port=", "001\n",
    "close or err\n", "001\nclose or err\n", "",
};

inline void PrintTo(const server_kind &s, std::ostream *os)
{
    *os << s.name;
}

inline std::string announcement(const server_kind &s, uint16_t port)
{
    return s.announced + std::to_string(port) + "\n";
}

inline std::string announcement(const server_kind &s, int fd)
{
    return announcement(s, local_port(fd));
}

// What the server prints, beside its reports, for a client that
// expect_served serves and that then closes.
inline std::string served_output(const server_kind &s, const std::string &tag)
{
    return (s.echoes ? tag : "[GET /" + tag + "\n]\nread ok\n") + s.ended;
}

// Proves the server still serves the client: echo_server echoes,
// request_server takes a request line and closes at the client's end. Where
// the server's output is read, the request line must be there.
inline void expect_served(const server_kind &s, child &server, int fd, const std::string &tag)
{
    if (s.echoes) {
        ASSERT_TRUE(send_all(fd, tag));
        EXPECT_EQ(recv_n(fd, tag.size()), tag);
        return;
    }
    ASSERT_TRUE(send_all(fd, "GET /" + tag + "\n"));
    shutdown(fd, SHUT_WR);
    EXPECT_TRUE(recv_to_eof(fd, nullptr)) << "closed at the client's end";
    if (server.out >= 0) {
        EXPECT_TRUE(await_out_contains(server, "[GET /" + tag + "\n]\nread ok\n"));
    }
}

// A test run once for each server, as s, which it may start as server.
class EachServer : public testing::TestWithParam<server_kind>
{
protected:
    void TearDown() override { kill_child(server); }
    const server_kind &s = GetParam();
    child server;
};

// Each instance is named for its server.
inline std::string server_named(const testing::TestParamInfo<server_kind> &p)
{
    return p.param.name;
}

} // namespace harness
