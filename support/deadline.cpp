#include "deadline.h"

#include <thread>

namespace support
{

int remaining_ms(clock::time_point end)
{
    auto left = std::chrono::duration_cast<millis>(end - clock::now()).count();
    return left > 0 ? (int)left : 0;
}

// Checks done every step until it holds (true) or the deadline passes
// (false, after a last look).
bool poll_until(const std::function<bool()> &done, millis deadline, millis step)
{
    for (auto end = clock::now() + deadline; !done();) {
        if (clock::now() >= end)
            return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

} // namespace support
