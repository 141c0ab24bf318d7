// The socket wrappers, and the listener that takes connections with them,
// against the real kernel.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "harness.h"
#include "listener.h"
#include "wrap.h"

using namespace harness;
using testing::ExitedWithCode;

// Checks the wrappers' results, messages and exit statuses on live sockets. Calls expected to end
// the process run inside EXPECT_EXIT, which gives each a child process, while the others run in
// the test itself. For a shortage of descriptors, a test queues a connection, runs the call
// through out_of_descriptors, then compares the result and the captured stderr and asks pending
// whether the connection is still queued. That helper changes the descriptor limit and stderr for
// the whole process, so it puts both back before it returns.
static struct sockaddr_in bound_address(int fd)
{
    // Zeroed first because the result of getsockname is not checked: after a failure the caller
    // reads port 0 and address 0.0.0.0.
    struct sockaddr_in a = {};
    socklen_t len = sizeof a;
    getsockname(fd, (struct sockaddr *)&a, &len);
    return a;
}

static struct sockaddr_in loopback(uint16_t port)
{
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

TEST(Wrappers, FailuresEndTheProcessWithTheirTextAndStatus255)
{
    int held = tcp4bind(8000, nullptr);
    // The listen matters: with SO_REUSEADDR on both sockets, Linux lets a second bind to the same
    // port succeed unless a socket is already listening there.
    Listen(held, 128);
    // Never bound or listening, which is why accept on it gives EINVAL. The connect case uses it
    // too, and needs port 1 on loopback to have no listener.
    int unbound = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in nobody = loopback(1);
    struct sockaddr_in peer;
    socklen_t len = sizeof peer;
    struct {
        const char *what;
        std::function<void()> call;
        const char *stderr_line;
    } cases[] = {
        {"bind a held port", [] { tcp4bind(8000, nullptr); },
         "^bind error: Address already in use\n$"},
        {"socket", [] { Socket(-1, SOCK_STREAM, 0); },
         "^socket error: Address family not supported"},
        {"listen", [] { Listen(-1, 128); }, "^listen error: Bad file descriptor\n$"},
        {"accept", [&] { Accept(unbound, (struct sockaddr *)&peer, &len); },
         "^accept error: Invalid argument\n$"},
        {"connect", [&] { Connect(unbound, (struct sockaddr *)&nobody, sizeof nobody); },
         "^connect error: Connection refused\n$"},
        {"close", [] { Close(-1); }, "^close error: Bad file descriptor\n$"},
    };
    for (const auto &c : cases)
        EXPECT_EXIT(c.call(), ExitedWithCode(255), c.stderr_line) << c.what;
    close(unbound);
    close(held);
}

TEST(Wrappers, AddressTextThatDoesNotConvertEndsWithStatus1)
{
    struct {
        const char *text;
        const char *stderr_line;
    } cases[] = {
        {"localhost", "^localhost: "},
        {"127.0.0.1:8000", "^127\\.0\\.0\\.1:8000: "},
        {"::1", "^::1: "},
        {"1.2.3", "^1\\.2\\.3: "},
        {"", "^[^:]+\n$"}, // an empty text: the message alone
    };
    for (const auto &c : cases)
        EXPECT_EXIT(tcp4bind(8000, c.text), ExitedWithCode(1), c.stderr_line) << c.text;
}

TEST(Wrappers, Tcp4bindBindsTheAddressAndPortGiven)
{
    struct {
        uint16_t port;
        const char *ip;
        // In host byte order, like the INADDR_ constants, so the kernel's answer goes through
        // ntohl before the comparison.
        in_addr_t want_addr;
    } cases[] = {
        {8000, nullptr, INADDR_ANY},
        {65535, "127.0.0.1", INADDR_LOOPBACK},
        {0, "127.0.0.1", INADDR_LOOPBACK},
    };
    for (const auto &c : cases) {
        int fd = tcp4bind(c.port, c.ip);
        struct sockaddr_in a = bound_address(fd);
        EXPECT_EQ(ntohl(a.sin_addr.s_addr), c.want_addr);
        if (c.port)
            EXPECT_EQ(ntohs(a.sin_port), c.port);
        else
            EXPECT_NE(a.sin_port, 0) << "port 0 lets the system choose";
        // Starts at 0 so that a failed getsockopt cannot pass for the option being set.
        int reuse = 0;
        socklen_t len = sizeof reuse;
        getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
        EXPECT_EQ(reuse, 1);
        close(fd);
    }
}

TEST(Wrappers, AcceptGoesOnAfterASignalInterruptsIt)
{
    int lfd = tcp4bind(0, "127.0.0.1");
    Listen(lfd, 128);
    uint16_t port = local_port(lfd);

    // Without SA_RESTART, each alarm makes the blocked accept fail with EINTR.
    start_alarms();
    // Taken before the thread starts: inside the lambda, gettid would name the client's thread,
    // not the one that blocks in accept.
    pid_t acceptor = gettid();
    bool interrupted = false;
    std::thread late_client([&] {
        // The connection is made whatever this returns; otherwise a wait that failed would leave
        // Accept blocked for good.
        interrupted = await_alarms_while_blocked(acceptor, SYS_accept, 3);
        close(connect_tcp(port));
    });

    struct sockaddr_in peer = {};
    socklen_t len = sizeof peer;
    int fd = Accept(lfd, (struct sockaddr *)&peer, &len);

    stop_alarms();
    // The join must come before interrupted is read, since the other thread writes it.
    late_client.join();
    EXPECT_TRUE(interrupted) << "no alarm met the blocked accept";
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);
    close(fd);
    close(lfd);
}

// Runs take with every descriptor below a limit of 64 in use (then the
// limit lowered to below_limit, when given), and gives its result and what
// it printed on stderr.
static int out_of_descriptors(const std::function<int()> &take, std::string *said,
                              rlim_t below_limit = 0)
{
    // The pipe and the saved stderr need descriptors of their own, so they are made before the
    // table is filled.
    int pipefd[2];
    pipe(pipefd);
    int saved_stderr = dup(2);
    dup2(pipefd[1], 2);
    struct rlimit old;
    getrlimit(RLIMIT_NOFILE, &old);
    // Just the soft limit drops. The hard limit stays as it was, so the old soft limit can be
    // restored without privilege.
    struct rlimit low = {64, old.rlim_max};
    setrlimit(RLIMIT_NOFILE, &low);
    std::vector<int> filler;
    for (int fd; (fd = dup(0)) >= 0;)
        filler.push_back(fd);
    // Kept at once, before later calls can overwrite errno, and checked at the end, when stderr is
    // back in place.
    int out_of_fds = errno;
    // Lowering the limit closes nothing already open; it bounds the numbers new descriptors may
    // get. With a limit of 3 and 0, 1 and 2 in use, closing descriptor 7 still leaves accept
    // failing with EMFILE.
    if (below_limit) {
        low.rlim_cur = below_limit;
        setrlimit(RLIMIT_NOFILE, &low);
    }

    int r = take();

    for (int fd : filler)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
    dup2(saved_stderr, 2);
    close(saved_stderr);
    // The last write end here, after dup2 replaced the one on 2. Were either left open, the read
    // below would block when take printed nothing; now it returns 0 and said becomes empty.
    close(pipefd[1]);
    char buf[256];
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    close(pipefd[0]);
    said->assign(buf, n > 0 ? (size_t)n : 0);
    EXPECT_EQ(out_of_fds, EMFILE);
    return r;
}

static bool pending(int lfd)
{
    // A zero timeout makes this a look, not a wait. A listening socket is readable when a
    // connection is ready to accept.
    struct pollfd p = {lfd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// Accept says the shortage and leaves the connection queued: shedding it
// is the listener's.
TEST(Wrappers, AcceptOutOfDescriptorsSaysSoAndLeavesTheConnectionQueued)
{
    int lfd = tcp4bind(0, "127.0.0.1");
    Listen(lfd, 128);
    // The kernel completes the handshake from the backlog, so this returns with no accept made. It
    // comes before the shortage because the client's socket needs a descriptor too.
    int waiting = connect_tcp(local_port(lfd));
    struct sockaddr_in peer;
    socklen_t len = sizeof peer;
    std::string said;
    auto accept = [&] { return Accept(lfd, (struct sockaddr *)&peer, &len); };
    EXPECT_EQ(out_of_descriptors(accept, &said), accept_short);
    EXPECT_EQ(said, "accept error: Too many open files\n");
    EXPECT_TRUE(pending(lfd)) << "the connection is still pending";
    for (int fd : {waiting, lfd})
        close(fd);
}

TEST(Listener, OutOfDescriptorsItShedsThePendingConnection)
{
    struct listener l = start_listener(0, 128);
    uint16_t port = local_port(l.fd);
    struct accepted peer;
    int first = connect_tcp(port);
    int taken = next_connection(&l, &peer);
    ASSERT_GE(taken, 0);

    // Twice: the spare descriptor must be back after the first shortage.
    for (int round = 0; round < 2; round++) {
        int shed = connect_tcp(port);
        std::string said;
        auto next = [&] { return next_connection(&l, &peer); };
        EXPECT_EQ(out_of_descriptors(next, &said), connection_shed);
        EXPECT_EQ(said, "accept error: Too many open files\n");
        EXPECT_TRUE(recv_to_eof(shed, nullptr)) << "the shed connection is closed";
        EXPECT_FALSE(pending(l.fd)) << "nothing left pending on the listener";
        close(shed);
    }
    for (int fd : {first, taken, l.fd})
        close(fd);
}

// With the limit below every free descriptor, freeing the spare makes no
// room: the connection stays pending, and the listener says it is stuck.
TEST(Listener, OneThatCannotShedSaysItIsStuck)
{
    struct listener l = start_listener(0, 128);
    int waiting = connect_tcp(local_port(l.fd));
    struct accepted peer;
    std::string said;
    auto next = [&] { return next_connection(&l, &peer); };
    EXPECT_EQ(out_of_descriptors(next, &said, 3), listener_stuck);
    EXPECT_EQ(said, "accept error: Too many open files\n");
    EXPECT_TRUE(pending(l.fd)) << "the connection is still pending";
    EXPECT_GT(pause_timeout(&l), 0) << "the pause has begun";
    // With room again, the spare is taken back and the connection served.
    int taken = next_connection(&l, &peer);
    // The limit is already restored here, and the connection taken is the one that waited through
    // the failed call.
    EXPECT_GE(taken, 0);
    for (int fd : {waiting, taken, l.fd})
        close(fd);
}
