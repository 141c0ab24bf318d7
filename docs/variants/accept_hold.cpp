// Preloaded into a copy by the experiments on more than one process
// (docs/cores.md), it holds each accept until the run says go, so that
// which process takes a connection, and what the others' accepts then do,
// is the run's choice and not the scheduler's. ACCEPT_HOLD=DIR: while
// DIR/on exists, each accept first appends "PID held" to DIR/events,
// then waits for a writer to open the FIFO DIR/go.PID (": >DIR/go.PID"
// is the go), and after the accept appends "PID accept FD" or
// "PID accept -1 ERRNO-NAME". Unset, or without DIR/on, accept runs as is.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// One line, in one write, so that the processes' lines never interleave.
static void said(const char *dir, const char *line)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/events", dir);
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t n = write(fd, line, strlen(line));
    (void)n;
    close(fd);
}

static const char *holding()
{
    const char *dir = getenv("ACCEPT_HOLD");
    char on[4096];
    if (dir == nullptr)
        return nullptr;
    snprintf(on, sizeof on, "%s/on", dir);
    return access(on, F_OK) == 0 ? dir : nullptr;
}

// Announces the accept and waits for its go: the FIFO opened for reading
// returns once the run opens it for writing.
static void hold(const char *dir)
{
    char go[4096], line[64];
    snprintf(go, sizeof go, "%s/go.%d", dir, (int)getpid());
    mkfifo(go, 0600);
    snprintf(line, sizeof line, "%d held\n", (int)getpid());
    said(dir, line);
    int fd = open(go, O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
        close(fd);
    unlink(go);
}

static void accepted(const char *dir, int r, int err)
{
    char line[96];
    if (r >= 0)
        snprintf(line, sizeof line, "%d accept %d\n", (int)getpid(), r);
    else
        snprintf(line, sizeof line, "%d accept -1 %s\n", (int)getpid(),
                 err == EAGAIN ? "EAGAIN" : strerror(err));
    said(dir, line);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc's are reserved names
extern "C" int accept(int fd, struct sockaddr *sa, socklen_t *len)
{
    using real_fn = int (*)(int, struct sockaddr *, socklen_t *);
    static real_fn real = (real_fn)dlsym(RTLD_NEXT, "accept");
    const char *dir = holding();
    if (dir == nullptr)
        return real(fd, sa, len);
    hold(dir);
    int r = real(fd, sa, len);
    int err = errno;
    accepted(dir, r, err);
    errno = err;
    return r;
}
