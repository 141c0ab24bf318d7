// A soak of both servers at once: a few hundred clients with a seeded,
// random mix of behaviours for about a minute, then checks that nothing was
// lost, mixed or leaked. SOAK_SEED replays a run; SOAK_SECONDS sets its length.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "harness.h"

using namespace harness;
using clock_type = std::chrono::steady_clock;

namespace
{

// stalled: an echo client with a small receive buffer that sends more than
// the server's send buffer and its own receive buffer hold before it reads
// at all, so that the server's sends meet a full socket.
enum class reading { fast, slow, late, stalled };
// How long the stalled clients may run alone, until the server is seen to
// stop taking their bytes, before the rest of the mix starts; and how long
// into the mix they begin to read.
constexpr auto stalled_alone = std::chrono::seconds(15);
constexpr auto stalled_into_mix = std::chrono::seconds(2);
enum class ending { half_close, reset, at_once };

struct agent {
    bool echo = true;
    int fd = -1;
    int id = 0;
    reading mode = reading::fast;
    ending end = ending::half_close;
    int sends_left = 0;
    std::string out, carry; // queued to send; the rest of a split burst
    std::string sent;       // everything sent on this connection
    size_t received = 0;
    bool half_closed = false;
    clock_type::time_point next_send, read_from;
    long probed_taken = -1; // stalled: what the server had taken at the last probe
    bool backpressured = false;
    clock_type::time_point next_probe;
};

struct tally {
    long connections = 0, echoed = 0, resets = 0, lost = 0, mismatched = 0, echo_errors = 0;
    long stalled = 0,
         backpressured = 0; // and of those, the server stopped reading, its sends blocked
};

// Seeded from SOAK_SEED or the clock: a run must be replayable.
std::mt19937_64 rng; // NOLINT(cert-msc32-c,cert-msc51-cpp)

size_t uniform(size_t lo, size_t hi)
{
    return std::uniform_int_distribution<size_t>(lo, hi)(rng);
}

bool chance(double p)
{
    return std::uniform_real_distribution<double>(0, 1)(rng) < p;
}

// Sends of 1 byte to 64 KiB, mostly small.
size_t send_size()
{
    double r = std::uniform_real_distribution<double>(0, 1)(rng);
    return r < 0.8 ? uniform(1, 1024) : r < 0.95 ? uniform(1, 8192) : uniform(1, 65536);
}

std::string echo_bytes(size_t n)
{
    std::string s(n, '\0');
    for (auto &c : s)
        c = (char)uniform(0, 255);
    return s;
}

// Lines tagged with the connection's id at both ends, so any printed
// request line, or the tail of one, names the one connection it must
// belong to.
std::string tagged_line(int id, size_t payload)
{
    char tag[16];
    snprintf(tag, sizeof tag, "%07d", id);
    std::string body(payload, 'a');
    for (auto &c : body)
        c = (char)('a' + uniform(0, 25));
    return std::string(tag) + ":" + body + ":" + tag + "\n";
}

std::string request_burst(int id)
{
    std::string burst = tagged_line(id, uniform(0, 60));
    // Now and then a burst longer than the server drains in one turn.
    size_t target = chance(0.05) ? uniform(65536, 262144) : send_size();
    while (burst.size() < target)
        burst += tagged_line(id, uniform(0, 180));
    return burst;
}

void start(agent &a, int id, bool echo, tally &t)
{
    a = agent();
    a.echo = echo;
    a.id = id;
    // The first two echo clients: they start alone (see stalled_start), so
    // that the server takes their bytes fast enough to fill its send buffer,
    // and read under the whole mix.
    bool stalled = echo && t.stalled < 2;
    t.stalled += stalled;
    a.fd = connect_tcp(echo ? 8000 : 8889, 0, stalled ? 4096 : 0);
    if (a.fd < 0)
        return;
    fcntl(a.fd, F_SETFL, O_NONBLOCK);
    t.connections++;
    double r = std::uniform_real_distribution<double>(0, 1)(rng);
    a.end = r < 0.1 ? ending::at_once : r < 0.3 ? ending::reset : ending::half_close;
    r = std::uniform_real_distribution<double>(0, 1)(rng);
    a.mode = r < 0.6 ? reading::fast : r < 0.8 ? reading::slow : reading::late;
    a.sends_left = (int)uniform(1, 12);
    auto now = clock_type::now();
    a.next_send = now;
    a.read_from =
        a.mode == reading::late ? now + std::chrono::milliseconds(uniform(500, 2000)) : now;
    if (stalled) {
        a.mode = reading::stalled;
        a.end = ending::half_close;
        a.sends_left = 0;
        // More than the server's largest send buffer (tcp_wmem, 4 MiB) and
        // the client's receive buffer hold together.
        a.out = echo_bytes(5 << 20);
        a.read_from = clock_type::time_point::max(); // set when the mix starts
    }
}

// The server's side of an echo client's connection, from the kernel's
// table: bytes it has not read, and bytes it sent that the client has not
// taken. False when the connection is not found.
bool server_queues(uint16_t client_port, long *unread, long *untaken)
{
    std::istringstream table(file_contents("/proc/net/tcp"));
    std::string line;
    std::getline(table, line); // the heading
    char want[16];
    snprintf(want, sizeof want, ":%04X", client_port);
    while (std::getline(table, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, state, queues;
        f >> sl >> local >> remote >> state >> queues;
        if (local.size() < 5 || local.compare(local.size() - 5, 5, ":1F40") != 0 ||
            remote.compare(remote.size() - 5, 5, want) != 0)
            continue;
        size_t colon = queues.find(':');
        *untaken = strtol(queues.substr(0, colon).c_str(), nullptr, 16);
        *unread = strtol(queues.substr(colon + 1).c_str(), nullptr, 16);
        return true;
    }
    return false;
}

// A stalled client, probed every 300 ms: backpressured once the bytes the
// server has taken from it (sent, less what waits in the client's send
// queue and in the server's receive queue) did not grow between two probes
// though bytes were waiting for it. A server that can send reads a client's
// bytes at every report; it leaves them only while its sends meet a full
// socket.
void probe_backpressure(agent &a, clock_type::time_point now, tally &t)
{
    if (a.mode != reading::stalled || a.backpressured || now < a.next_probe)
        return;
    a.next_probe = now + 300ms;
    long unread = 0, untaken = 0;
    int queued = 0;
    if (!server_queues(local_port(a.fd), &unread, &untaken) || ioctl(a.fd, SIOCOUTQ, &queued) != 0)
        return;
    long taken = (long)a.sent.size() - queued - unread;
    if (queued + unread > 0 && taken == a.probed_taken) {
        a.backpressured = true;
        t.backpressured++;
    }
    a.probed_taken = taken;
}

void finish(agent &a, std::map<int, std::string> &requests)
{
    if (!a.echo)
        requests[a.id] += a.sent;
    close(a.fd);
    a.fd = -1;
}

void step_sending(agent &a, clock_type::time_point now, tally &t,
                  std::map<int, std::string> &requests)
{
    if (!a.out.empty()) {
        ssize_t n = send(a.fd, a.out.data(), a.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            a.sent.append(a.out, 0, (size_t)n);
            a.out.erase(0, (size_t)n);
        }
        return;
    }
    if (!a.carry.empty() && now >= a.next_send) {
        a.out.swap(a.carry);
        return;
    }
    if (a.sends_left > 0 && now >= a.next_send) {
        a.sends_left--;
        a.out = a.echo ? echo_bytes(send_size()) : request_burst(a.id);
        if (!a.echo && chance(0.1)) { // a burst in two sends, the second a little later
            size_t cut = uniform(1, a.out.size());
            a.carry = a.out.substr(cut);
            a.out.resize(cut);
            a.next_send = now + std::chrono::milliseconds(20);
        } else {
            a.next_send = now + std::chrono::milliseconds(uniform(0, a.echo ? 50 : 300));
        }
        return;
    }
    if (a.sends_left == 0 && a.carry.empty() && !a.half_closed) {
        if (a.end == ending::reset) {
            t.resets++;
            reset_close(a.fd);
            a.fd = -1;
            if (!a.echo)
                requests[a.id] += a.sent;
            return;
        }
        shutdown(a.fd, SHUT_WR);
        a.half_closed = true;
    }
}

void step_reading(agent &a, tally &t, std::map<int, std::string> &requests)
{
    char buf[65536];
    size_t want = a.mode == reading::slow ? 512 : sizeof buf;
    ssize_t n = recv(a.fd, buf, want, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n > 0 && a.echo) {
        if (a.sent.compare(a.received, (size_t)n, buf, (size_t)n) != 0)
            t.mismatched++;
        a.received += (size_t)n;
        t.echoed += n;
        return;
    }
    if (n > 0)
        return; // request_server never sends
    if (a.echo && n < 0)
        t.echo_errors++;
    if (a.echo && n == 0 && a.received != a.sent.size())
        t.lost++;
    finish(a, requests);
}

// Every printed request line, or the tail of one, must stand whole in what
// the connection named by its tag sent.
long foreign_request_lines(const std::string &out, std::map<int, std::string> &requests,
                           long *printed)
{
    long bad = 0;
    for (size_t at = 0; (at = out.find('[', at)) != std::string::npos; at++) {
        size_t close_at = out.find("]\n", at);
        if (close_at == std::string::npos)
            break;
        std::string text = out.substr(at + 1, close_at - at - 1);
        (*printed)++;
        if (text.size() < 9)
            continue; // too short a tail to carry its tag
        int id = (int)strtol(text.substr(text.size() - 8, 7).c_str(), nullptr, 10);
        if (requests[id].find(text) == std::string::npos) {
            if (bad++ < 5)
                fprintf(stderr, "not from connection %d: [%s]\n", id, text.c_str());
        }
    }
    return bad;
}

bool settle(pid_t pid, int fds)
{
    for (auto end = clock_type::now() + patience; clock_type::now() < end;) {
        if (open_descriptors(pid) == fds)
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

} // namespace

TEST(Soak, BothServersUnderAMinuteOfMixedClients)
{
    const char *seed_text = getenv("SOAK_SEED");
    uint64_t seed = seed_text ? strtoull(seed_text, nullptr, 10) : (uint64_t)time(nullptr);
    const char *seconds_text = getenv("SOAK_SECONDS");
    int seconds = seconds_text ? (int)strtol(seconds_text, nullptr, 10) : 60;
    rng.seed(seed);
    printf("soak seed %llu (replay with SOAK_SEED=%llu)\n", (unsigned long long)seed,
           (unsigned long long)seed);
    fflush(stdout);

    std::string request_out = temp_path("soak-requests");
    // Every reset is a line on echo_server's standard error: a pipe nobody
    // reads would fill and, by design, stop the server until it is read.
    std::string echo_err = temp_path("soak-echo-err");
    child echo = spawn({ECHO_SERVER_BIN}, {.stdout_file = "/dev/null", .stderr_file = echo_err});
    child requests_server = spawn({REQUEST_SERVER_BIN}, {request_out});
    close(connect_when_ready(8000));
    close(connect_when_ready(8889));
    // Both servers have closed their probe: only the listeners are theirs.
    // A socket a server has closed (TIME_WAIT, FIN_WAIT2, LAST_ACK) is no
    // descriptor of its; on the host's loopback, earlier tests leave those.
    ASSERT_TRUE(await_tcp([](const std::vector<tcp_socket> &all) {
        for (const auto &t : all)
            if ((t.local_port == 8000 || t.local_port == 8889) &&
                (t.state == TCP_ESTABLISHED || t.state == TCP_CLOSE_WAIT ||
                 t.state == TCP_SYN_RECV))
                return false;
        return true;
    }));
    int echo_fds = open_descriptors(echo.pid), request_fds = open_descriptors(requests_server.pid);
    long echo_rss = resident_kib(echo.pid), request_rss = resident_kib(requests_server.pid);

    tally t;
    std::map<int, std::string> requests;
    std::vector<agent> agents(300);
    int next_id = 1;
    auto alone_until = clock_type::now() + stalled_alone;
    auto stop_at = alone_until + std::chrono::seconds(seconds);
    bool mixing = false;
    for (bool active = true; active && clock_type::now() < stop_at + 60s;) {
        auto now = clock_type::now();
        active = now < stop_at;
        if (!mixing && (t.backpressured == 2 || now >= alone_until)) {
            mixing = true;
            stop_at = now + std::chrono::seconds(seconds);
            for (size_t i : {0, 2})
                agents[i].read_from = now + stalled_into_mix;
        }
        std::vector<struct pollfd> polled;
        std::vector<size_t> who;
        for (size_t i = 0; i < agents.size(); i++) {
            agent &a = agents[i];
            if (a.fd < 0) {
                // Slots 0 and 2 hold the first two echo clients, the stalled ones.
                if (now < stop_at && (mixing || i == 0 || i == 2))
                    start(a, next_id++, i % 2 == 0, t);
                continue;
            }
            active = true;
            if (a.end == ending::at_once) {
                finish(a, requests);
                continue;
            }
            step_sending(a, now, t, requests);
            if (a.fd >= 0)
                probe_backpressure(a, now, t);
            if (a.fd >= 0 && now >= a.read_from) {
                polled.push_back({a.fd, POLLIN, 0});
                who.push_back(i);
            }
        }
        poll(polled.data(), polled.size(), 2);
        for (size_t k = 0; k < polled.size(); k++)
            if (polled[k].revents)
                step_reading(agents[who[k]], t, requests);
    }
    for (agent &a : agents)
        if (a.fd >= 0)
            finish(a, requests);

    printf("soak: %ld connections, %ld bytes echoed, %ld resets, %ld clients backpressured\n",
           t.connections, t.echoed, t.resets, t.backpressured);
    EXPECT_EQ(t.lost, 0) << "echo connections that got back fewer bytes than they sent";
    EXPECT_EQ(t.mismatched, 0) << "echo reads that differ from what was sent";
    EXPECT_EQ(t.echo_errors, 0) << "echo connections that failed without a reset of ours";
    // Their exact echoes above then cover the server's resends.
    EXPECT_GT(t.backpressured, 0) << "stalled clients whose echo met a full socket";
    ASSERT_TRUE(running(echo)) << "seed " << seed;
    ASSERT_TRUE(running(requests_server)) << "seed " << seed;

    int probe = connect_tcp(8000);
    EXPECT_TRUE(send_all(probe, "fresh"));
    EXPECT_EQ(recv_n(probe, 5), "fresh");
    close(probe);
    probe = connect_tcp(8889);
    requests[0] = tagged_line(0, 5);
    EXPECT_TRUE(send_all(probe, requests[0]));
    close(probe);
    std::string fresh = "[" + requests[0] + "]\n";
    EXPECT_TRUE(await_file(
        request_out, [&](const std::string &s) { return s.find(fresh) != std::string::npos; }));

    EXPECT_TRUE(settle(echo.pid, echo_fds))
        << "echo_server holds " << open_descriptors(echo.pid) << " descriptors, had " << echo_fds;
    EXPECT_TRUE(settle(requests_server.pid, request_fds))
        << "request_server holds " << open_descriptors(requests_server.pid) << " descriptors, had "
        << request_fds;
    // A leak grows without end; 32 MiB is far above noise.
    EXPECT_LT(resident_kib(echo.pid) - echo_rss, 32 * 1024);
    EXPECT_LT(resident_kib(requests_server.pid) - request_rss, 32 * 1024);

    long printed = 0;
    EXPECT_EQ(foreign_request_lines(file_contents(request_out), requests, &printed), 0)
        << "seed " << seed;
    EXPECT_GT(printed, 0);
    printf("soak: %ld request lines printed\n", printed);
    kill_child(echo);
    kill_child(requests_server);
    unlink(request_out.c_str());
    unlink(echo_err.c_str());
}
