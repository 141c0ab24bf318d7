// A reader of a child's output, on a thread of its own, for as long as the
// child runs: a full pipe would otherwise stop the child.
#pragma once

#include <atomic>
#include <functional>
#include <string_view>
#include <thread>

namespace support
{

// Reads all that reaches fd until stopped or the output ends. Each whole
// line, without its line feed, goes to on_line when one is given; else the
// bytes are dropped. The handler runs on the reader's thread.
struct output_reader {
    std::atomic<bool> stop{false};
    std::thread thread;
};
void start_reading(output_reader &r, int fd,
                   std::function<void(std::string_view line)> on_line = nullptr);
// Stops it and waits for its thread; harmless on one never started.
void stop_reading(output_reader &r);

} // namespace support
