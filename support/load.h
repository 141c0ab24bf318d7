// Load on a server from threads of the caller's: flooders that send as fast
// as it takes, and storms of connections opened all at once; each bounded
// in time.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "deadline.h"

namespace support
{

// Clients that send as fast as the server takes it, from a thread of
// their own, reading and dropping what comes back; bounded in time.
struct flooders {
    std::atomic<bool> stop{false};
    std::atomic<size_t> sent{0}, received{0};
    std::thread thread;
};
void start_flooders(flooders &f, uint16_t port, int clients, const std::string &block);
// Until the flooders have sent, or been sent back, at least bytes.
bool await_flood(flooders &f, size_t bytes, bool echoed, millis deadline = patience);
void stop_flooders(flooders &f);

// Connections opened all at once, each sending its payload as soon as it
// is connected, then half-closing and reading until the server closes; no
// more than a minute. What each got back, and how long after its connect
// began its reply was whole (when expected, the reply wanted, is given).
struct storm_result {
    int resets = 0;    // reset, or ended before it could send
    int left_open = 0; // still open after the minute
    std::vector<std::string> got;
    std::vector<double> whole_after_us; // -1: never whole
};
storm_result storm(uint16_t port, int connections, const std::function<std::string(int)> &payload,
                   const std::function<std::string(int)> &expected = {});

} // namespace support
