#include "reader.h"

#include <poll.h>
#include <unistd.h>

#include <string>

namespace support
{

void start_reading(output_reader &r, int fd, std::function<void(std::string_view line)> on_line)
{
    r.thread = std::thread([&r, fd, on_line = std::move(on_line)] {
        std::string tail;
        char buf[65536];
        while (!r.stop) {
            // A short poll, so that a stop is seen soon.
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 20) != 1)
                continue;
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                return;
            if (!on_line)
                continue;
            // Line by line; the last, unfinished, waits for the next read.
            tail.append(buf, (size_t)n);
            size_t from = 0;
            for (size_t nl; (nl = tail.find('\n', from)) != std::string::npos; from = nl + 1)
                on_line(std::string_view(tail).substr(from, nl - from));
            tail.erase(0, from);
        }
    });
}

void stop_reading(output_reader &r)
{
    r.stop = true;
    if (r.thread.joinable())
        r.thread.join();
}

} // namespace support
