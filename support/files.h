// Files and texts for tests and benchmarks: reading and awaiting a file,
// temporary paths, counting and stripping lines, repeatable letters.
#pragma once

#include <stddef.h>

#include <functional>
#include <string>
#include <vector>

#include "deadline.h"

namespace support
{

std::string file_contents(const std::string &path);
// Polls the file until its contents satisfy done.
bool await_file(const std::string &path, const std::function<bool(const std::string &)> &done,
                millis deadline = patience);
// Polls the file until it has grown and then not grown for quiet: its
// writer has stopped (a server waiting for a client to read, say).
bool await_file_stalls(const std::string &path, millis quiet = 300ms, millis deadline = 60s);
size_t count(const std::string &text, const std::string &what);
// n pseudo-random lower-case letters, the same for the same seed.
std::string letters(size_t n, unsigned seed = 0);
std::string temp_path(const std::string &name);
// Removes every occurrence of each of the lines from text.
std::string strip(const std::string &text, const std::vector<std::string> &lines);

} // namespace support
