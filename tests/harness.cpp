/*
 * Builds the environments that switch on faults in a preloaded shim, and gives tests their
 * terminals, stop-and-send delivery, alarm counting and pipe waits. Each fault helper passes one
 * NAME=value setting through the same function, so a child gets the shim together with it. The
 * alarm functions share one process-wide counter: a test starts the timer, a second thread watches
 * the count, and the timer is stopped afterwards.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

namespace harness
{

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

std::vector<std::string> failing_eventfd()
{
    return with_syscall_shim("FAIL_EVENTFD=1");
}

std::vector<std::string> every_turn_over_at_once()
{
    return with_syscall_shim("EVERY_TURN_OVER_AT_ONCE=1");
}

std::vector<std::string> failing_libevent(const std::string &call)
{
    return with_syscall_shim("FAIL_LIBEVENT=" + call);
}

std::vector<std::string> failing_accept(const std::string &how)
{
    return with_syscall_shim("FAIL_ACCEPT=" + how);
}

rlim_t raise_own_descriptor_limit()
{
    struct rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    return lim.rlim_max;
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
    // Close-on-exec keeps both ends out of programs executed later; a stray copy of the child's
    // end would keep ours from seeing the end.
    fcntl(t.childs, F_SETFD, FD_CLOEXEC);
    return t;
}

void read_terminal(child &c, terminal &t)
{
    // Only the child holds its end now, so ours sees the end when it ends.
    close(t.childs);
    t.childs = -1;
    c.out = t.ours;
    // Our end now belongs to the child record, so t no longer names either descriptor.
    t.ours = -1;
}

bool in_one_report(child &server, uint16_t port, const std::function<void()> &send)
{
    kill(server.pid, SIGSTOP);
    bool stopped = await_stopped(server.pid);
    if (stopped)
        send();
    bool delivered = stopped && await_delivered(port);
    // Sent even when the stop or the delivery failed, so the server is not left stopped.
    kill(server.pid, SIGCONT);
    return delivered;
}

// Atomic because the handler adds while another thread reads. Starting the timer does not reset
// it, so compare differences.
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
    // A zero value disarms the timer. The handler stays installed, so a late alarm is counted
    // instead of ending the process.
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
    // Taken once the thread is seen blocked, so earlier alarms don't count: at 7 alarms with n =
    // 3, it waits for 10.
    int until = alarms + n;
    // And it went back into it.
    return poll_until([&] { return alarms >= until; }, patience) && await_blocked_in(tid, nr);
}

// Until the pipe holds at least, or at most, bytes.
static bool await_pipe_holds(int fd, bool at_least, int bytes, millis deadline)
{
    return poll_until(
        [&] {
            int held = 0;
            // A failed ioctl counts as not yet, so the wait goes on until the deadline.
            return ioctl(fd, FIONREAD, &held) == 0 && (at_least ? held >= bytes : held <= bytes);
        },
        deadline);
}

bool await_pipe_empty(int fd, millis deadline)
{
    return await_pipe_holds(fd, false, 0, deadline);
}

} // namespace harness
