// The stream operations and the line reader, over pipes and socket pairs.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <thread>

#include "harness.h"
#include "wrap.h"

using namespace harness;

// One expected call of Readline: the capacity given, the value returned and the bytes found in the
// buffer.
struct line_step {
    size_t capacity;
    ssize_t result;
    std::string stored; // the bytes stored before the NUL (without it on -1)
};

struct line_case {
    const char *what;
    std::string sent;
    bool closed; // the writer closes after sending; otherwise the reader is non-blocking
    std::vector<line_step> steps;
};

// Makes the calls in order on one descriptor, since what one call leaves unread is what the next
// should return. Capacities must stay within the 2048 bytes of buf.
static void expect_steps(int fd, const line_case &c)
{
    for (size_t i = 0; i < c.steps.size(); i++) {
        const line_step &s = c.steps[i];
        char buf[2048];
        // The filler shows up a missing NUL or a write that should not have happened; zeros would
        // hide both.
        memset(buf, 'X', sizeof buf);
        ssize_t r = Readline(fd, buf, s.capacity);
        EXPECT_EQ(r, s.result) << c.what << ", call " << i + 1;
        // Compared by length, not as a C string, so that a NUL inside a line counts as a byte.
        EXPECT_EQ(std::string(buf, s.stored.size()), s.stored) << c.what << ", call " << i + 1;
        if (r >= 0 && s.capacity > 0) {
            EXPECT_EQ(buf[s.stored.size()], '\0') << c.what << ": not terminated";
        }
        // The cases that expect -1 leave the writer open and the pipe non-blocking, so the only
        // cause is an empty pipe.
        if (r < 0) {
            EXPECT_EQ(errno, EAGAIN) << c.what;
        }
        if (s.capacity == 0) {
            EXPECT_EQ(buf[0], 'X') << c.what << ": capacity 0 wrote";
        }
    }
}

// The line reader's buffer outlives a descriptor, so each case reads on until 0 or -1: bytes left
// over would turn up in the next case. "abcdef\n" at capacity 4 shows the room kept for the NUL: 3
// bytes, 3 more, then the newline alone, then 0.
TEST(LineReader, TableOfStreams)
{
    const std::string long_line = std::string(250, 'q') + "\n";
    // The case with a NUL gives its length, 6, because a string built from the literal alone would
    // stop after "a\r".
    const line_case cases[] = {
        {"a line", "ab\n", true, {{100, 3, "ab\n"}, {100, 0, ""}}},
        {"end without newline", "ab", true, {{100, 2, "ab"}, {100, 0, ""}}},
        {"end before any byte", "", true, {{100, 0, ""}, {100, 0, ""}}},
        {"two lines from one read, the second without reading",
         "abc\ndef\n",
         false,
         {{100, 4, "abc\n"}, {100, 4, "def\n"}, {100, -1, ""}}},
        {"cut at capacity",
         "abcdef\n",
         true,
         {{4, 3, "abc"}, {4, 3, "def"}, {4, 1, "\n"}, {4, 0, ""}}},
        {"capacity 1 and 0 consume nothing",
         "ab\n",
         true,
         {{1, 0, ""}, {0, 0, ""}, {100, 3, "ab\n"}, {100, 0, ""}}},
        {"CR and NUL are bytes like others",
         std::string("a\r\0b\r\n", 6),
         true,
         {{100, 6, std::string("a\r\0b\r\n", 6)}, {100, 0, ""}}},
        {"runs dry mid-line", "abc", false, {{100, -1, "abc"}}},
        {"longer than one buffer fill", long_line, true, {{1024, 251, long_line}, {1024, 0, ""}}},
    };
    for (const auto &c : cases) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        // Written whole before anything reads, which works in one thread because the longest case,
        // 251 bytes, fits in a pipe.
        ASSERT_EQ(write(p[1], c.sent.data(), c.sent.size()), (ssize_t)c.sent.size());
        if (c.closed)
            close(p[1]);
        else
            fcntl(p[0], F_SETFL, O_NONBLOCK);
        expect_steps(p[0], c);
        close(p[0]);
        if (!c.closed)
            close(p[1]);
    }
}

TEST(LineReader, AfterRunningDryTheNextCallStartsANewLine)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    char buf[100];
    ASSERT_EQ(write(sv[1], "abc", 3), 3);
    // "abc" is taken from the socket and stored in buf, but -1 gives no count of it.
    EXPECT_EQ(Readline(sv[0], buf, sizeof buf), -1);
    ASSERT_EQ(write(sv[1], "d\n", 2), 2);
    // Returns 2, not 5: the "abc" of the failed call is not kept for this one.
    EXPECT_EQ(Readline(sv[0], buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "d\n");
    close(sv[1]);
    EXPECT_EQ(Readline(sv[0], buf, sizeof buf), 0);
    close(sv[0]);
}

TEST(LineReader, BytesLeftInTheBufferGoToTheNextCallWhateverTheDescriptor)
{
    int a[2], b[2];
    ASSERT_EQ(pipe(a), 0);
    ASSERT_EQ(pipe(b), 0);
    ASSERT_EQ(write(a[1], "one\ntwo\n", 8), 8);
    ASSERT_EQ(write(b[1], "three\n", 6), 6);
    close(a[1]);
    close(b[1]);
    char buf[100];
    // The first read takes all 8 bytes from a, returns "one\n" and leaves "two\n" in the buffer.
    EXPECT_EQ(Readline(a[0], buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "one\n");
    // Asked for b, it still returns a's "two\n", because the buffer is not tied to a descriptor.
    // Only once that is used up does the next call read b.
    EXPECT_EQ(Readline(b[0], buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "two\n") << "the rest of the first descriptor's read";
    EXPECT_EQ(Readline(b[0], buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "three\n");

    // Dropping the buffer forgets what it held.
    int c[2];
    ASSERT_EQ(pipe(c), 0);
    ASSERT_EQ(write(c[1], "x\ny\n", 4), 4);
    close(c[1]);
    EXPECT_EQ(Readline(c[0], buf, sizeof buf), 2);
    drop_read_buffer();
    // "y\n" had already left the pipe for the buffer, so with the buffer dropped and the writer
    // closed there is only the end of the stream.
    EXPECT_EQ(Readline(c[0], buf, sizeof buf), 0);
    for (int fd : {a[0], b[0], c[0]})
        close(fd);
}

TEST(StreamOps, ReadsAndWritesGoOnAfterASignal)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    start_alarms();
    // Taken here because this is the thread that will block in read; inside the lambda it would
    // name the other one.
    pid_t reader = gettid();
    bool interrupted = false;
    std::thread late([&] {
        interrupted = await_alarms_while_blocked(reader, SYS_read, 3);
        // Sent even if the wait failed, or the main thread would block in Read for good. The 12
        // bytes serve the three calls in turn: "abc", "def\n" and "line\n".
        write(p[1], "abcdef\nline\n", 12);
    });
    char buf[100];
    ssize_t r1 = Read(p[0], buf, 3);
    ssize_t r2 = Readn(p[0], buf, 4);
    ssize_t r3 = Readline(p[0], buf, sizeof buf);
    stop_alarms();
    late.join();
    // Checked after the join, since interrupted is a plain bool written by the other thread.
    EXPECT_TRUE(interrupted) << "no alarm met the blocked read";
    EXPECT_EQ(r1, 3);
    EXPECT_EQ(r2, 4);
    EXPECT_EQ(r3, 5);
    close(p[0]);
    close(p[1]);
}

TEST(StreamOps, ReadnAndWritenMoveFullCountsOrSayWhy)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    char buf[64];
    EXPECT_EQ(Writen(p[1], "hello", 0), 0);
    EXPECT_EQ(Readn(p[0], buf, 0), 0);
    // Each piece is taken before the next is written: a short read each.
    std::thread pieces([&] {
        for (const char *piece : {"ab", "cd", "ef"}) {
            Write(p[1], piece, 2);
            // Without this wait "ab" and "cd" could merge in the pipe, and one read would satisfy
            // Readn without any gathering.
            await_pipe_empty(p[1]);
        }
        close(p[1]);
    });
    EXPECT_EQ(Readn(p[0], buf, 4), 4) << "short reads are gathered";
    EXPECT_EQ(std::string(buf, 4), "abcd");
    // Only "ef" is left before the writer closes, so the count falls short of 10 without being an
    // error.
    EXPECT_EQ(Readn(p[0], buf, 10), 2) << "the stream ended first";
    pieces.join();
    close(p[0]);

    ASSERT_EQ(pipe(p), 0);
    fcntl(p[1], F_SETFL, O_NONBLOCK);
    // 1 MiB is more than a pipe holds by default and nobody reads, so the write is sure to run out
    // of room partway.
    std::string big(1 << 20, 'w');
    EXPECT_EQ(Writen(p[1], big.data(), big.size()), -1) << "a full non-blocking pipe";
    EXPECT_EQ(errno, EAGAIN);
    close(p[0]);
    close(p[1]);

    ASSERT_EQ(pipe(p), 0);
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    // Empty with the writer open is -1 and EAGAIN; the same pipe gives 0 once the writer has
    // closed.
    EXPECT_EQ(Read(p[0], buf, sizeof buf), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(Readn(p[0], buf, sizeof buf), -1);
    close(p[1]);
    EXPECT_EQ(Read(p[0], buf, sizeof buf), 0);
    close(p[0]);
}
