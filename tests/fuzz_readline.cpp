// Fuzzes the line reader: arbitrary bytes, in arbitrary pieces, read back
// with arbitrary capacities. A SOCK_SEQPACKET pair keeps the pieces apart,
// so each read of the reader sees one piece, as from a slow peer.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "wrap.h"

static const size_t max_piece = 100; // one read of the line reader

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond))                                                                               \
            abort();                                                                               \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    std::vector<size_t> capacities;
    for (int i = in.ConsumeIntegralInRange(1, 8); i > 0; i--)
        capacities.push_back(in.ConsumeIntegralInRange<size_t>(0, 300));
    capacities.push_back(in.ConsumeIntegralInRange<size_t>(2, 300)); // one that makes progress

    std::vector<std::string> pieces;
    std::string sent;
    while (in.remaining_bytes() > 0 && sent.size() < 8192) {
        pieces.push_back(in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(1, max_piece)));
        sent += pieces.back();
    }
    int sv[2];
    CHECK(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) == 0);
    // A writer of its own: the pair queues only a few pieces at a time.
    std::thread writer([&] {
        for (const auto &piece : pieces)
            if (!piece.empty())
                CHECK(write(sv[1], piece.data(), piece.size()) == (ssize_t)piece.size());
        shutdown(sv[1], SHUT_WR);
    });

    std::string joined;
    char buf[301];
    for (size_t call = 0;; call++) {
        size_t cap = capacities[call % capacities.size()];
        memset(buf, 'X', sizeof buf);
        ssize_t r = Readline(sv[0], buf, cap);
        CHECK(r >= 0);
        if (cap == 0) {
            CHECK(r == 0 && buf[0] == 'X');
            continue;
        }
        CHECK((size_t)r <= cap - 1);
        CHECK(buf[r] == '\0');
        if (cap == 1)
            continue;
        if (r == 0)
            break; // end of stream: the line reader is empty again
        std::string line(buf, (size_t)r);
        size_t nl = line.find('\n');
        CHECK(nl == std::string::npos || nl == line.size() - 1);
        joined += line;
    }
    writer.join();
    CHECK(joined == sent);
    close(sv[0]);
    close(sv[1]);
    return 0;
}
