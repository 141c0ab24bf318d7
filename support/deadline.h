// Deadlines for tests and benchmarks: each wait ends by one, so that a hang
// becomes a failure, never a stuck run.
#pragma once

#include <chrono>
#include <functional>

namespace support
{

using namespace std::chrono_literals;
using millis = std::chrono::milliseconds;
using clock = std::chrono::steady_clock;

// Generous: a deadline is there only to turn a hang into a failure.
constexpr millis patience = 15s;

// What is left until end, for poll(2); 0 once it has passed.
int remaining_ms(clock::time_point end);
// Checks done every step until it holds (true) or the deadline passes
// (false, after a last look).
bool poll_until(const std::function<bool()> &done, millis deadline, millis step = 1ms);

} // namespace support
