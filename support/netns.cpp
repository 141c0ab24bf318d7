#include "netns.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace support
{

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
    // Host loopback: one test at a time, held until this process ends. The
    // lock is that network namespace's, since the ports it guards are too.
    struct stat ns = {};
    if (stat("/proc/self/ns/net", &ns) != 0)
        ns.st_ino = 0;
    std::string path = "/tmp/epoll_trio-tests." + std::to_string(ns.st_ino) + ".lock";
    // A benchmark a test starts would wait for ever on the lock its test
    // holds: the holder names it, and its children go on under it.
    static const char *held = "EPOLL_TRIO_HOST_LOCK_HELD";
    if (getenv(held) != nullptr && path == getenv(held))
        return;
    int lock = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock < 0 || flock(lock, LOCK_EX) != 0)
        fprintf(stderr, "support: no namespace and no lock; tests may collide\n");
    else
        setenv(held, path.c_str(), 1);
}

bool network_isolated()
{
    return isolated;
}

} // namespace support
