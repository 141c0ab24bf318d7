#include "signals.h"

#include "bound.h"

#include <signal.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <unistd.h>

static const int ending[] = {SIGTERM, SIGINT, SIGHUP};
// The one record of the ending signal: 0 until the first one comes.
static volatile sig_atomic_t first_signal;
static int wake = -1;

// Ends the process by sig, with the status its default action gives;
// nothing more is written. Safe in a signal handler.
[[noreturn]] static void end_by_signal(int sig)
{
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    _exit(128 + sig); // not reached: the default action ends the process
}

// The end the output's bound asks for: by the first signal, which started it.
static void end_by_first_signal()
{
    end_by_signal(first_signal);
}

static void on_ending_signal(int sig)
{
    // A second one does not wait for the pass.
    if (first_signal != 0)
        end_by_signal(sig);
    first_signal = sig;
    uint64_t one = 1;
    ssize_t w = write(wake, &one, sizeof one);
    (void)w;
    start_output_bound();
}

static void install(int sig, void (*handler)(int))
{
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    for (int other : ending)
        sigaddset(&sa.sa_mask, other);
    sigaction(sig, &sa, nullptr);
}

int catch_ending_signals()
{
    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0)
        return -1;
    // First, so that the alarm an ending signal arms never ends the process.
    catch_bound_alarm(end_by_first_signal);
    sigset_t unblock;
    sigemptyset(&unblock);
    for (int sig : ending) {
        struct sigaction was;
        if (sigaction(sig, nullptr, &was) != 0 || was.sa_handler == SIG_IGN)
            continue;
        install(sig, on_ending_signal);
        sigaddset(&unblock, sig);
    }
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    return wake;
}

uint64_t wake_word(int wake_fd)
{
    return (uint32_t)wake_fd;
}

void end_if_signalled()
{
    if (first_signal != 0)
        end_by_signal(first_signal);
}
