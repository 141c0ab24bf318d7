// The README's run command, tried as a person would: in a real terminal
// (tmux), typing into it and reading the screen.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "harness.h"

using namespace harness;

static std::string tmux_socket()
{
    return temp_path("tmux");
}

static int tmux(const std::vector<std::string> &args, std::string *out = nullptr)
{
    std::vector<std::string> argv = {"/usr/bin/tmux", "-S", tmux_socket(), "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    child c = spawn(argv);
    int status = wait_exit(c);
    if (out)
        *out = c.out_seen;
    return status;
}

static std::string screen()
{
    std::string shown;
    tmux({"capture-pane", "-p", "-t", "run"}, &shown);
    return shown;
}

static bool await_screen(const std::string &text)
{
    for (auto end = std::chrono::steady_clock::now() + patience;
         std::chrono::steady_clock::now() < end;) {
        if (screen().find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Processes of this network namespace running the given binary, known by
// the file itself: the path /proc shows for a process in another mount
// namespace (run.sh's own) need not be the one this process would use.
static int running_in_this_network(const std::string &binary)
{
    struct stat mine, wanted;
    stat("/proc/self/ns/net", &mine);
    if (stat(binary.c_str(), &wanted) != 0)
        return -1;
    int n = 0;
    DIR *d = opendir("/proc");
    while (struct dirent *e = readdir(d)) {
        std::string pid = e->d_name;
        struct stat ns, exe;
        if (stat(("/proc/" + pid + "/exe").c_str(), &exe) != 0 ||
            stat(("/proc/" + pid + "/ns/net").c_str(), &ns) != 0 || ns.st_ino != mine.st_ino)
            continue;
        n += exe.st_dev == wanted.st_dev && exe.st_ino == wanted.st_ino;
    }
    closedir(d);
    return n;
}

TEST(Terminal, TypedLineComesBackAndCtrlDEndsBothPrograms)
{
    // A log of this test's own: tests run side by side.
    std::string log = temp_path("echo_server.log");
    std::string run = "BUILD_DIR=" BUILD_DIR " NO_BUILD=1 ECHO_SERVER_LOG=" + log +
                      " bash " SOURCE_DIR "/scripts/run.sh";
    ASSERT_EQ(tmux({"new-session", "-d", "-s", "run", "-x", "100", "-y", "30", run}), 0);
    ASSERT_TRUE(await_screen("the client has connected to server")) << screen();
    EXPECT_EQ(running_in_this_network(ECHO_SERVER_BIN), 1);

    tmux({"send-keys", "-t", "run", "hi", "Enter"});
    ASSERT_TRUE(await_screen(" from server")) << screen();
    std::string shown = screen();
    shown.erase(shown.find_last_not_of('\n') + 1);
    EXPECT_EQ(shown,
              "001\n002\nthe client has connected to server\nhi\n001\n002\nrecv hi\n from server");

    tmux({"send-keys", "-t", "run", "C-d"});
    bool ended = false;
    for (auto end = std::chrono::steady_clock::now() + patience;
         !ended && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(50ms);
        ended = tmux({"has-session", "-t", "run"}) != 0;
    }
    EXPECT_TRUE(ended) << "the run command did not end: " << screen();
    EXPECT_EQ(running_in_this_network(ECHO_SERVER_BIN), 0) << "echo_server left running";
    EXPECT_EQ(running_in_this_network(CONSOLE_CLIENT_BIN), 0) << "console_client left running";
    // The log holds the session alone: one client, which sent hi and left.
    std::string held = file_contents(log);
    EXPECT_EQ(count(held, "new client"), 1u) << held;
    EXPECT_EQ(count(held, "client close\n"), 1u) << held;
    EXPECT_NE(held.find(std::string("hi\n\0", 4)), std::string::npos) << held;
    unlink(log.c_str());
    tmux({"kill-server"});
    unlink(tmux_socket().c_str());
}

// With port 8000 taken, the run command talks to nothing but its own server:
// it ends with that server's bind error, and the other listener sees no one.
TEST(Terminal, ATakenPortEndsTheRunWithTheBindError)
{
    int other = listen_tcp(8000);
    ASSERT_GE(other, 0);
    std::string log = temp_path("echo_server.log");
    child run = spawn({"/bin/bash", SOURCE_DIR "/scripts/run.sh"},
                      {.env = {"BUILD_DIR=" BUILD_DIR, "NO_BUILD=1", "ECHO_SERVER_LOG=" + log}});
    EXPECT_NE(wait_exit(run), 0);
    EXPECT_NE(run.err_seen.find("bind error: Address already in use\n"), std::string::npos)
        << run.err_seen;
    EXPECT_EQ(run.out_seen.find("connected"), std::string::npos) << run.out_seen;
    EXPECT_LT(accept_within(other, 0ms), 0) << "the run command connected to the other server";
    close(other);
    unlink(log.c_str());
}
