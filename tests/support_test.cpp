// The suite's own tools, where a slip would let a fault through unseen:
// the reader of a child's output, and the CPU time read from /proc.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proc.h"
#include "reader.h"

using namespace support;

// A line cut across two reads is one line; lines that come whole in one
// read are each one.
TEST(OutputReader, ALineCutAcrossReadsComesWhole)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::mutex m;
    std::vector<std::string> lines;
    output_reader r;
    start_reading(r, p[0], [&](std::string_view line) {
        std::lock_guard<std::mutex> hold(m);
        lines.emplace_back(line);
    });
    // The reader takes each piece before the next is written.
    for (const char *piece : {"abc\nde", "f\n", "g\nh\n"}) {
        ASSERT_EQ(write(p[1], piece, strlen(piece)), (ssize_t)strlen(piece));
        for (;;) {
            int unread = 0;
            ASSERT_EQ(ioctl(p[0], FIONREAD, &unread), 0);
            if (unread == 0)
                break;
            std::this_thread::yield();
        }
    }
    close(p[1]);
    r.thread.join();
    close(p[0]);
    EXPECT_EQ(lines, (std::vector<std::string>{"abc", "def", "g", "h"}));
}

// The CPU time of a process counts the time it spends in the kernel as
// well as its own: a loop of system calls is nearly all kernel time.
TEST(CpuSeconds, CountsTimeInSystemCalls)
{
    auto spent = [] {
        struct rusage u;
        getrusage(RUSAGE_SELF, &u);
        return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    double before = spent(), seen_before = cpu_seconds(getpid());
    while (spent() - before < 0.5)
        for (int i = 0; i < 1000; i++)
            getppid();
    double own = spent() - before, seen = cpu_seconds(getpid()) - seen_before;
    // Clock ticks of 10 ms on each side of the reading.
    EXPECT_NEAR(seen, own, 0.05);
}
