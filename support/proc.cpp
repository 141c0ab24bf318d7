#include "proc.h"

#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace support
{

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

// A number from a file of /proc/PID of keys and values ("status", "io"),
// by its key ("VmRSS:"); -1 if missing.
static long proc_field(pid_t pid, const char *file, const std::string &wanted)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/" + file);
    std::string key;
    long value = -1;
    while (f >> key) {
        if (key == wanted) {
            f >> value;
            break;
        }
    }
    return value;
}

long resident_kib(pid_t pid)
{
    return proc_field(pid, "status", "VmRSS:");
}

struct switches context_switches(pid_t pid)
{
    return {proc_field(pid, "status", "voluntary_ctxt_switches:"),
            proc_field(pid, "status", "nonvoluntary_ctxt_switches:")};
}

long read_calls(pid_t pid)
{
    return proc_field(pid, "io", "syscr:");
}

long long cpu_ns(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat");
    long long ns = -1;
    f >> ns;
    return ns;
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

bool await_descriptors(pid_t pid, int n, millis deadline)
{
    return poll_until([&] { return open_descriptors(pid) == n; }, deadline, 20ms);
}

} // namespace support
