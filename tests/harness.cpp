#include "harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace harness
{

using clock = std::chrono::steady_clock;

static int remaining_ms(clock::time_point end)
{
    auto left = std::chrono::duration_cast<millis>(end - clock::now()).count();
    return left > 0 ? (int)left : 0;
}

// Checks done every step until it holds (true) or the deadline passes
// (false, after a last look).
static bool poll_until(const std::function<bool()> &done, millis deadline, millis step = 1ms)
{
    for (auto end = clock::now() + deadline; !done();) {
        if (clock::now() >= end)
            return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

static bool bring_loopback_up()
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    struct ifreq ifr = {};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return ok;
}

static void write_file(const char *path, const std::string &text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (write(fd, text.data(), text.size()) < 0) {
        }
        close(fd);
    }
}

// Inside the new user namespace this process keeps its own uid and gid, so
// that tools which check who owns their files (tmux) still work.
static void keep_identity(uid_t uid, gid_t gid)
{
    write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
    write_file("/proc/self/setgroups", "deny");
    write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

static bool isolated = false;

void isolate_network()
{
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (getenv("EPOLL_TRIO_HOST_NETWORK") == nullptr) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
            keep_identity(uid, gid);
            isolated = bring_loopback_up();
        } else if (unshare(CLONE_NEWNET) == 0) {
            // No user namespace (a chroot, many containers), but privileged.
            isolated = bring_loopback_up();
        }
        if (isolated)
            return;
    }
    // Host loopback: one test at a time, held until this process ends.
    int lock = open("/tmp/epoll_trio-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock < 0 || flock(lock, LOCK_EX) != 0)
        fprintf(stderr, "harness: no namespace and no lock; tests may collide\n");
}

bool network_isolated()
{
    return isolated;
}

// A TCP socket with address reuse bound to address and port; -1 with errno
// as bind left it.
static int bound_tcp(uint32_t address, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

bool port_taken(uint16_t port)
{
    int fd = bound_tcp(INADDR_ANY, port);
    if (fd >= 0)
        close(fd);
    return fd < 0 && errno == EADDRINUSE;
}

child spawn(const std::vector<std::string> &argv, const spawn_options &opt)
{
    int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1};
    bool out_pipe = opt.stdout_file.empty() && opt.stdout_fd < 0;
    if (out_pipe && pipe2(out, O_CLOEXEC | (opt.stdout_nonblocking ? O_NONBLOCK : 0)) != 0)
        abort();
    if (out_pipe && opt.stdout_broken) {
        close(out[0]);
        out[0] = -1;
    }
    bool err_pipe = opt.stderr_file.empty() && opt.stderr_fd < 0;
    if ((err_pipe && pipe2(err, O_CLOEXEC) != 0) || (opt.stdin_pipe && pipe2(in, O_CLOEXEC) != 0))
        abort();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int o = out_pipe ? out[1]
                : opt.stdout_fd >= 0
                    ? opt.stdout_fd
                    : open(opt.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int i = opt.stdin_pipe ? in[0] : open(opt.stdin_file.c_str(), O_RDONLY);
        dup2(i, 0);
        dup2(o, 1);
        dup2(err_pipe ? err[1]
             : opt.stderr_fd >= 0
                 ? opt.stderr_fd
                 : open(opt.stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644),
             2);
        // Nothing inherited beyond the three, so descriptor counts are known.
        close_range(3, ~0U, 0);
        for (int fd : opt.closed)
            close(fd);
        for (const auto &e : opt.env)
            putenv(const_cast<char *>(e.c_str()));
        if (opt.nofile) {
            struct rlimit lim = {opt.nofile, opt.nofile};
            setrlimit(RLIMIT_NOFILE, &lim);
        }
        if (opt.fsize) {
            struct rlimit lim = {opt.fsize, opt.fsize};
            setrlimit(RLIMIT_FSIZE, &lim);
        }
        for (int sig : opt.ignored)
            signal(sig, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int sig : opt.blocked)
            sigaddset(&blocked, sig);
        sigprocmask(SIG_BLOCK, &blocked, nullptr);
        std::vector<char *> args;
        args.reserve(argv.size() + 1);
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    child c;
    c.pid = pid;
    if (out_pipe) {
        close(out[1]);
        c.out = out[0];
    }

    if (err_pipe) {
        close(err[1]);
        c.err = err[0];
    }
    if (opt.stdin_pipe) {
        close(in[0]);
        c.in = in[1];
    }
    return c;
}

terminal open_raw_terminal()
{
    terminal t;
    if (openpty(&t.ours, &t.childs, nullptr, nullptr, nullptr) != 0)
        abort();
    struct termios raw;
    tcgetattr(t.childs, &raw);
    cfmakeraw(&raw);
    tcsetattr(t.childs, TCSANOW, &raw);
    fcntl(t.ours, F_SETFD, FD_CLOEXEC);
    fcntl(t.childs, F_SETFD, FD_CLOEXEC);
    return t;
}

void read_terminal(child &c, terminal &t)
{
    // Only the child holds its end now, so ours sees the end when it ends.
    close(t.childs);
    t.childs = -1;
    c.out = t.ours;
    t.ours = -1;
}

std::string asan_options_with(const std::string &more)
{
    const char *asan = getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":" + more;
}

// A sanitized child wants its runtime first among the libraries.
static std::vector<std::string> with_syscall_shim(const std::string &setting)
{
    return {"LD_PRELOAD=" SYSCALL_SHIM_LIB, setting, asan_options_with("verify_asan_link_order=0")};
}

std::vector<std::string> failing_epoll_add(int nth)
{
    return with_syscall_shim("FAIL_EPOLL_ADD=" + std::to_string(nth));
}

std::vector<std::string> epollin_stripped_on_hangup()
{
    return with_syscall_shim("STRIP_EPOLLIN_ON_HANGUP=1");
}

std::vector<std::string> counting_empty_corked_reads(const std::string &path)
{
    return with_syscall_shim("COUNT_EMPTY_CORKED_READS=" + path);
}

std::vector<std::string> every_turn_over_at_once()
{
    return with_syscall_shim("EVERY_TURN_OVER_AT_ONCE=1");
}

std::vector<std::string> failing_accept(const std::string &how)
{
    return with_syscall_shim("FAIL_ACCEPT=" + how);
}

bool await_stopped(pid_t pid, millis deadline)
{
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    return poll_until(
        [&] {
            std::string stat = file_contents(path);
            size_t at = stat.rfind(')');
            return at != std::string::npos && at + 2 < stat.size() && stat[at + 2] == 'T';
        },
        deadline);
}

bool in_one_report(child &server, uint16_t port, const std::function<void()> &send)
{
    kill(server.pid, SIGSTOP);
    bool stopped = await_stopped(server.pid);
    if (stopped)
        send();
    bool delivered = stopped && await_delivered(port);
    kill(server.pid, SIGCONT);
    return delivered;
}

std::vector<tcp_socket> tcp_sockets()
{
    std::vector<tcp_socket> all;
    std::ifstream f("/proc/net/tcp");
    std::string line;
    std::getline(f, line); // the heading
    while (std::getline(f, line)) {
        // "  0: 0100007F:1F40 0100007F:C350 01 00000000:00000000 00:00000000 ...":
        // the fields in hexadecimal, split at blanks and colons.
        std::vector<unsigned long> field;
        for (char *at = line.data(), *end = at; *at != '\0'; at = end) {
            field.push_back(strtoul(at, &end, 16));
            if (end == at)
                break;
            end += strspn(end, ": ");
        }
        // slot, local address and port, remote address and port, state,
        // tx_queue, rx_queue, timer
        if (field.size() >= 9)
            all.push_back({(uint16_t)field[2], (uint16_t)field[4], (int)field[5], (long)field[6],
                           (long)field[7], (int)field[8]});
    }
    return all;
}

bool await_tcp(const std::function<bool(const std::vector<tcp_socket> &)> &done, millis deadline)
{
    return poll_until([&] { return done(tcp_sockets()); }, deadline);
}

bool await_listening(uint16_t port, millis deadline)
{
    return await_tcp(
        [port](const std::vector<tcp_socket> &all) {
            for (const auto &s : all)
                if (s.local_port == port && s.state == TCP_LISTEN)
                    return true;
            return false;
        },
        deadline);
}

bool await_delivered(uint16_t port, millis deadline)
{
    return await_tcp(
        [port](const std::vector<tcp_socket> &all) {
            for (const auto &s : all) {
                if (s.local_port != port && s.remote_port != port)
                    continue;
                if (s.state == TCP_SYN_SENT || s.state == TCP_SYN_RECV)
                    return false;
                // Bytes that wait for the receiver's window to open have
                // gone as far as they can.
                if (s.state != TCP_LISTEN && s.tx_queue > 0 && s.timer != zero_window_probe)
                    return false;
            }
            return true;
        },
        deadline);
}

bool await_accepted(uint16_t port, millis deadline)
{
    return await_tcp(
        [port](const std::vector<tcp_socket> &all) {
            for (const auto &s : all)
                if (s.local_port == port &&
                    (s.state == TCP_SYN_RECV || (s.state == TCP_LISTEN && s.rx_queue > 0)))
                    return false;
            return true;
        },
        deadline);
}

// Until the pipe holds at least, or at most, bytes.
static bool await_pipe_holds(int fd, bool at_least, int bytes, millis deadline)
{
    return poll_until(
        [&] {
            int held = 0;
            return ioctl(fd, FIONREAD, &held) == 0 && (at_least ? held >= bytes : held <= bytes);
        },
        deadline);
}

bool await_pipe_empty(int fd, millis deadline)
{
    return await_pipe_holds(fd, false, 0, deadline);
}

static void close_fds(child &c)
{
    for (int *fd : {&c.in, &c.out, &c.err}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

int wait_exit(child &c, millis deadline)
{
    auto end = clock::now() + deadline;
    for (;;) {
        int status;
        pid_t r = waitpid(c.pid, &status, WNOHANG);
        if (r == c.pid) {
            drain_err(c);
            if (c.out >= 0)
                await_out(
                    c, [](const std::string &) { return false; }, 0ms);
            close_fds(c);
            c.pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (clock::now() >= end)
            return -1;
        // Keep its pipes flowing, or a child with much to say never ends.
        drain_err(c);
        if (c.out >= 0)
            await_out(
                c, [](const std::string &) { return false; }, 5ms);
        else
            std::this_thread::sleep_for(5ms);
    }
}

bool running(const child &c)
{
    if (c.pid <= 0)
        return false;
    int status;
    return waitpid(c.pid, &status, WNOHANG) == 0;
}

void kill_child(child &c)
{
    if (c.pid > 0) {
        kill(c.pid, SIGKILL);
        wait_exit(c, 5s);
    }
    close_fds(c);
}

// Appends what fd has now to seen; false once it has ended.
static bool read_available(int fd, std::string &seen)
{
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0)
        seen.append(buf, (size_t)n);
    return n > 0 || (n < 0 && errno == EINTR);
}

bool await_out(child &c, const std::function<bool(const std::string &)> &done, millis deadline)
{
    auto end = clock::now() + deadline;
    for (;;) {
        if (done(c.out_seen))
            return true;
        struct pollfd p = {c.out, POLLIN, 0};
        int r = poll(&p, 1, remaining_ms(end));
        if (r <= 0 || !read_available(c.out, c.out_seen))
            return done(c.out_seen);
    }
}

bool await_out_contains(child &c, const std::string &text, millis deadline)
{
    return await_out(
        c, [&](const std::string &s) { return s.find(text) != std::string::npos; }, deadline);
}

bool await_err_contains(child &c, const std::string &text, millis deadline)
{
    return poll_until(
        [&] {
            drain_err(c);
            return c.err_seen.find(text) != std::string::npos;
        },
        deadline, 10ms);
}

void drain_err(child &c)
{
    struct pollfd p = {c.err, POLLIN, 0};
    while (c.err >= 0 && poll(&p, 1, 0) == 1 && read_available(c.err, c.err_seen)) {
    }
}

int connect_tcp(uint16_t port, uint16_t local_port, int rcvbuf, bool nonblocking,
                uint16_t *bound_port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    if (rcvbuf)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (local_port || bound_port) {
        int one = 1;
        if (local_port)
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        a.sin_port = htons(local_port);
        if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0) {
            close(fd);
            return -1;
        }
        if (bound_port)
            *bound_port = harness::local_port(fd);
    }
    a.sin_port = htons(port);
    if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0 &&
        !(nonblocking && errno == EINPROGRESS)) {
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t local_port(int fd)
{
    struct sockaddr_in a = {};
    socklen_t len = sizeof a;
    getsockname(fd, (struct sockaddr *)&a, &len);
    return ntohs(a.sin_port);
}

int listen_tcp(uint16_t port, int backlog)
{
    int fd = bound_tcp(INADDR_LOOPBACK, port);
    if (fd >= 0 && listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int accept_within(int lfd, millis deadline)
{
    struct pollfd p = {lfd, POLLIN, 0};
    if (poll(&p, 1, (int)deadline.count()) != 1)
        return -1;
    return accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
}

int connect_when_ready(uint16_t port, uint16_t local_port, millis deadline)
{
    auto end = clock::now() + deadline;
    for (;;) {
        int fd = connect_tcp(port, local_port);
        if (fd >= 0 || clock::now() >= end)
            return fd;
        std::this_thread::sleep_for(10ms);
    }
}

int connect_from_high_port(uint16_t port)
{
    auto end = clock::now() + patience;
    for (uint16_t local = 61000;; local = local < 61999 ? local + 1 : 61000) {
        int fd = connect_tcp(port, local);
        if (fd >= 0 || clock::now() >= end)
            return fd;
        if (errno == ECONNREFUSED) // not listening yet
            std::this_thread::sleep_for(10ms);
    }
}

bool send_all(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

std::string recv_n(int fd, size_t n, millis deadline)
{
    auto end = clock::now() + deadline;
    std::string got;
    char buf[65536];
    while (got.size() < n) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, remaining_ms(end)) <= 0)
            break;
        ssize_t r = recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
        if (r <= 0)
            break;
        got.append(buf, (size_t)r);
    }
    return got;
}

bool recv_to_eof(int fd, std::string *got, millis deadline)
{
    auto end = clock::now() + deadline;
    char buf[65536];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, remaining_ms(end)) <= 0)
            return false;
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0)
            return true;
        if (got)
            got->append(buf, (size_t)r);
    }
}

void reset_close(int fd)
{
    struct linger l = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

void start_flooders(flooders &f, uint16_t port, int clients, const std::string &block)
{
    std::vector<struct pollfd> fds((size_t)clients);
    for (auto &q : fds)
        q = {connect_tcp(port), POLLIN | POLLOUT, 0};
    f.thread = std::thread([&f, fds, block] {
        std::vector<struct pollfd> p = fds;
        std::vector<char> buf(65536);
        for (auto end = clock::now() + 120s; !f.stop && clock::now() < end;) {
            poll(p.data(), p.size(), 100);
            for (auto &q : p) {
                if (q.revents & POLLOUT) {
                    ssize_t n = send(q.fd, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                    f.sent += n > 0 ? (size_t)n : 0;
                }
                if (q.revents & POLLIN) {
                    ssize_t n = recv(q.fd, buf.data(), buf.size(), MSG_DONTWAIT);
                    f.received += n > 0 ? (size_t)n : 0;
                }
            }
        }
        for (const auto &q : p)
            close(q.fd);
    });
}

void start_reading(reader &r, int fd)
{
    r.thread = std::thread([&r, fd] {
        char buf[65536];
        struct pollfd p = {fd, POLLIN, 0};
        while (!r.stop)
            if (poll(&p, 1, 100) > 0 && read(fd, buf, sizeof buf) <= 0)
                break;
    });
}

void stop_reading(reader &r)
{
    r.stop = true;
    r.thread.join();
}

// Until the task whose /proc/.../syscall this is sits in a call that
// satisfies in(number, first argument); "running" or a bad read is none.
static bool await_call(const std::string &path, const std::function<bool(long, long)> &in,
                       millis deadline)
{
    return poll_until(
        [&] {
            // "NR 0xARG ..." in a call, "running" or "-1 ..." out of one.
            std::string text = file_contents(path);
            char *past = nullptr;
            long nr = strtol(text.c_str(), &past, 10);
            long arg = (long)strtoul(past, nullptr, 16);
            return past != text.c_str() && in(nr, arg);
        },
        deadline);
}

bool await_blocked_in(pid_t tid, long nr, millis deadline)
{
    return await_call(
        "/proc/" + std::to_string(tid) + "/syscall", [nr](long in, long) { return in == nr; },
        deadline);
}

bool await_output_full(pid_t pid, millis deadline, int fd)
{
    return await_call(
        "/proc/" + std::to_string(pid) + "/syscall",
        [fd](long nr, long arg) { return (nr == SYS_write && arg == fd) || nr == SYS_poll; },
        deadline);
}

static std::atomic<int> alarms{0};

static void count_alarm(int)
{
    alarms++;
}

void start_alarms()
{
    struct sigaction sa = {};
    sa.sa_handler = count_alarm; // no SA_RESTART
    sigaction(SIGALRM, &sa, nullptr);
    struct itimerval every_10ms = {{0, 10000}, {0, 10000}};
    setitimer(ITIMER_REAL, &every_10ms, nullptr);
}

void stop_alarms()
{
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
}

int alarms_taken()
{
    return alarms;
}

bool await_alarms_while_blocked(pid_t tid, long nr, int n)
{
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr);
    // Blocked there, it leaves the call only for an alarm.
    if (!await_blocked_in(tid, nr))
        return false;
    int until = alarms + n;
    // And it went back into it.
    return poll_until([&] { return alarms >= until; }, patience) && await_blocked_in(tid, nr);
}

bool await_flood(flooders &f, size_t bytes, bool echoed, millis deadline)
{
    return poll_until([&] { return (echoed ? f.received : f.sent) >= bytes; }, deadline);
}

void stop_flooders(flooders &f)
{
    f.stop = true;
    f.thread.join();
}

storm_result storm(uint16_t port, int connections, const std::function<std::string(int)> &payload,
                   const std::function<std::string(int)> &expected)
{
    storm_result r;
    size_t n = (size_t)connections;
    r.got.resize(n);
    r.whole_after_us.assign(n, -1);
    std::vector<struct pollfd> p(n);
    std::vector<clock::time_point> began(n);
    std::vector<bool> sent(n, false);
    for (size_t i = 0; i < n; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        began[i] = clock::now();
        // Non-blocking: it completes later, or fails, as poll reports.
        (void)connect(fd, (struct sockaddr *)&a, sizeof a);
        p[i] = {fd, POLLOUT, 0};
    }
    int open_count = connections;
    for (auto end = clock::now() + 60s; open_count > 0 && clock::now() < end;) {
        poll(p.data(), p.size(), 100);
        for (size_t i = 0; i < n; i++) {
            struct pollfd &q = p[i];
            if (q.fd < 0 || q.revents == 0)
                continue;
            if (!sent[i] && (q.revents & POLLOUT)) {
                std::string text = payload((int)i);
                if (send(q.fd, text.data(), text.size(), MSG_NOSIGNAL) == (ssize_t)text.size()) {
                    shutdown(q.fd, SHUT_WR);
                    sent[i] = true;
                    q.events = POLLIN;
                    continue;
                }
            }
            char buf[64];
            ssize_t got = recv(q.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (got > 0) {
                r.got[i].append(buf, (size_t)got);
                if (expected && r.got[i] == expected((int)i))
                    r.whole_after_us[i] =
                        std::chrono::duration<double, std::micro>(clock::now() - began[i]).count();
                continue;
            }
            if (got < 0 && errno == EAGAIN)
                continue;
            r.resets += got < 0 || !sent[i];
            close(q.fd);
            q.fd = -1;
            open_count--;
        }
    }
    for (auto &q : p)
        if (q.fd >= 0)
            close(q.fd);
    r.left_open = open_count;
    return r;
}

long resident_kib(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = -1;
    while (f >> key) {
        if (key == "VmRSS:") {
            f >> value;
            break;
        }
    }
    return value;
}

double cpu_seconds(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The fields after the command name, which may hold blanks, in brackets.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; rest >> field && i <= 15; i++)
        if (i == 14 || i == 15)
            ticks += std::stod(field);
    return ticks / (double)sysconf(_SC_CLK_TCK);
}

int open_descriptors(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(path.c_str());
    if (!d)
        return -1;
    int n = 0;
    while (struct dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

std::string file_contents(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool await_file(const std::string &path, const std::function<bool(const std::string &)> &done,
                millis deadline)
{
    return poll_until([&] { return done(file_contents(path)); }, deadline, 10ms);
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        n++;
    return n;
}

bool await_file_stalls(const std::string &path, millis quiet, millis deadline)
{
    for (auto end = clock::now() + deadline; clock::now() < end;) {
        size_t before = file_contents(path).size();
        std::this_thread::sleep_for(quiet);
        if (before > 0 && file_contents(path).size() == before)
            return true;
    }
    return false;
}

std::string letters(size_t n, unsigned seed)
{
    std::string s(n, 'a');
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        s[i] = (char)('a' + (seed >> 16) % 26);
    }
    return s;
}

bool await_descriptors(pid_t pid, int n, millis deadline)
{
    return poll_until([&] { return open_descriptors(pid) == n; }, deadline, 20ms);
}

std::string temp_path(const std::string &name)
{
    const char *dir = getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/epoll_trio-" + std::to_string(getpid()) + "-" + name;
}

std::string strip(const std::string &text, const std::vector<std::string> &lines)
{
    std::string kept;
    for (size_t at = 0; at < text.size();) {
        size_t skip = 0;
        for (const auto &line : lines)
            if (!line.empty() && text.compare(at, line.size(), line) == 0)
                skip = line.size();
        if (skip) {
            at += skip;
        } else {
            kept += text[at];
            at++;
        }
    }
    return kept;
}

} // namespace harness
