/*
 * Reads whole files into strings and builds its waits on repeated reads, one testing a predicate
 * through poll_until, the other comparing sizes across a quiet spell. The text helpers work on
 * strings in memory alone. Nothing here creates or writes a file.
 */
#include "files.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace support
{

std::string file_contents(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    // A file that cannot be opened yields an empty string, so a wait may start before the writer
    // has created it.
    ss << f.rdbuf();
    return ss.str();
}

bool await_file(const std::string &path, const std::function<bool(const std::string &)> &done,
                millis deadline)
{
    return poll_until([&] { return done(file_contents(path)); }, deadline, 10ms);
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        n++;
    return n;
}

bool await_file_stalls(const std::string &path, millis quiet, millis deadline)
{
    for (auto end = clock::now() + deadline; clock::now() < end;) {
        size_t before = file_contents(path).size();
        std::this_thread::sleep_for(quiet);
        if (before > 0 && file_contents(path).size() == before)
            return true;
    }
    return false;
}

std::string letters(size_t n, unsigned seed)
{
    std::string s(n, 'a');
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        // Taken from the upper half, since the low bits of such a generator repeat after short
        // periods.
        s[i] = (char)('a' + (seed >> 16) % 26);
    }
    return s;
}

std::string temp_path(const std::string &name)
{
    const char *dir = getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/epoll_trio-" + std::to_string(getpid()) + "-" + name;
}

std::string strip(const std::string &text, const std::vector<std::string> &lines)
{
    std::string kept;
    // One pass: text joined by a removal is not looked at again, so "ab" stripped from "aabb"
    // leaves "ab".
    for (size_t at = 0; at < text.size();) {
        size_t skip = 0;
        for (const auto &line : lines)
            if (!line.empty() && text.compare(at, line.size(), line) == 0)
                skip = line.size();
        if (skip) {
            at += skip;
        } else {
            kept += text[at];
            at++;
        }
    }
    return kept;
}

} // namespace support
