#include "spawn.h"

#include "files.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace support
{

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
        if (opt.own_group)
            setpgid(0, 0);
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

// The result is one NAME=VALUE entry for spawn_options::env. With a=1 set here and b=2 passed, it
// reads ASAN_OPTIONS=a=1:b=2.
std::string asan_options_with(const std::string &more)
{
    const char *asan = getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":" + more;
}

bool await_stopped(pid_t pid, millis deadline)
{
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    return poll_until(
        [&] {
            std::string stat = file_contents(path);
            // The line looks like "123 (name) T ...", and the name may itself contain a
            // parenthesis, so the last one marks its end; the state letter stands two places on.
            size_t at = stat.rfind(')');
            return at != std::string::npos && at + 2 < stat.size() && stat[at + 2] == 'T';
        },
        deadline);
}

// Setting each descriptor to -1 lets this run twice, as it does when kill_child follows wait_exit,
// without closing a number that has since been reused.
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
            return WIFEXITED(status) ? WEXITSTATUS(status) : killed_by(WTERMSIG(status));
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
    // waitpid takes -1 to mean any child, so a child already collected is answered here.
    if (c.pid <= 0)
        return false;
    int status;
    return waitpid(c.pid, &status, WNOHANG) == 0;
}

bool has_ended(const child &c)
{
    siginfo_t info = {};
    return waitid(P_PID, (id_t)c.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

void kill_child(child &c)
{
    // kill with -1 would signal every process it may reach, hence the guard. The wait afterwards
    // reaps the child and takes its last output.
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
        // Asked before the first poll, so output read by an earlier call can satisfy the condition
        // without waiting.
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
    // Only stderr is read while this waits; stdout stays in its pipe.
    return poll_until(
        [&] {
            drain_err(c);
            return c.err_seen.find(text) != std::string::npos;
        },
        deadline, 10ms);
}

void drain_err(child &c)
{
    // A poll timeout of zero makes this take what is there and return; at end of file
    // read_available gives false and stops the loop.
    struct pollfd p = {c.err, POLLIN, 0};
    while (c.err >= 0 && poll(&p, 1, 0) == 1 && read_available(c.err, c.err_seen)) {
    }
}

} // namespace support
