// scripts/experiment.sh held to the programs' standard: run as the docs
// print it, interrupted at each program it starts, under a caller that
// ignores SIGTERM, and twice side by side. Nothing a run starts may outlive
// it, and every wait it makes has a deadline. This process is a subreaper,
// so that whatever a run leaves behind becomes its child and is seen.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "experiment_runs.h"
#include "harness.h"

using namespace harness;

struct process {
    pid_t pid = 0, ppid = 0;
    char state = 0;
    std::string program; // its command name, as ps shows it
    std::string pid_ns;  // the PID namespace it is in
};

static std::vector<process> processes()
{
    std::vector<process> all;
    DIR *proc = opendir("/proc");
    while (struct dirent *e = readdir(proc)) {
        if (!isdigit((unsigned char)e->d_name[0]))
            continue;
        std::string dir = std::string("/proc/") + e->d_name;
        std::string stat = file_contents(dir + "/stat");
        size_t open = stat.find('('), close = stat.rfind(')');
        // "PID (PROGRAM) STATE PPID ..."
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size())
            continue;
        process p;
        p.pid = (pid_t)strtol(e->d_name, nullptr, 10);
        p.state = stat[close + 2];
        p.ppid = (pid_t)strtol(stat.c_str() + close + 4, nullptr, 10);
        p.program = stat.substr(open + 1, close - open - 1);
        char ns[64];
        ssize_t n = readlink((dir + "/ns/pid").c_str(), ns, sizeof ns);
        p.pid_ns = n > 0 ? std::string(ns, (size_t)n) : "";
        all.push_back(p);
    }
    closedir(proc);
    return all;
}

// The processes below root, however deep.
static std::vector<process> descendants(pid_t root)
{
    std::vector<process> all = processes(), found;
    std::set<pid_t> below{root};
    for (bool more = true; more;) {
        more = false;
        for (const auto &p : all) {
            if (below.count(p.ppid) != 0 && below.count(p.pid) == 0) {
                below.insert(p.pid);
                found.push_back(p);
                more = true;
            }
        }
    }
    return found;
}

static bool ended(pid_t pid)
{
    for (const auto &p : processes())
        if (p.pid == pid)
            return p.state == 'Z';
    return true;
}

// What is still running below this process once a run is over, awaited
// (an interrupted run's namespace takes a moment to end), then killed.
static std::string left_behind()
{
    std::vector<process> left;
    for (auto end = std::chrono::steady_clock::now() + patience;;) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        left = descendants(getpid());
        if (left.empty() || std::chrono::steady_clock::now() >= end)
            break;
        std::this_thread::sleep_for(10ms);
    }
    std::string names;
    for (const auto &p : left) {
        names += " " + p.program;
        kill(p.pid, SIGKILL);
    }
    while (!left.empty() && waitpid(-1, nullptr, 0) > 0) {
    }
    return names;
}

class Experiments : public testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
};

// Watches a run until it ends, or until the program stop_at is first seen
// among its processes, when the run is sent sig. The programs seen, in the
// order first seen, go to seen; the servers and strace must run in the
// run's own PID namespace.
static void watch(child &run, const std::string &stop_at, int sig, std::vector<std::string> *seen)
{
    char own_ns[64] = {0};
    EXPECT_GT(readlink("/proc/self/ns/pid", own_ns, sizeof own_ns - 1), 0);
    for (auto end = std::chrono::steady_clock::now() + 60s;
         !ended(run.pid) && std::chrono::steady_clock::now() < end;) {
        for (const auto &p : descendants(run.pid)) {
            if (std::find(seen->begin(), seen->end(), p.program) == seen->end())
                seen->push_back(p.program);
            if (p.program == "echo_server" || p.program == "strace") {
                EXPECT_NE(p.pid_ns, own_ns) << p.program << " runs outside the run's namespace";
            }
            if (p.program == stop_at) {
                kill(run.pid, sig);
                return;
            }
        }
        std::this_thread::sleep_for(1ms);
    }
}

// A whole run, watched, names the programs a run starts (those seen: the
// briefest may pass unseen); then each program in turn is the moment a
// run is interrupted, by the signals a user would send in turn: TERM, INT,
// KILL. Nothing may be left running, and the run must end.
TEST_F(Experiments, NothingARunStartsOutlivesItWhereverItIsInterrupted)
{
    std::vector<std::string> programs;
    child whole = run_as_printed("scripts/experiment.sh drain");
    watch(whole, "", 0, &programs);
    int status = wait_exit(whole, patience);
    if (status == experiment_cannot_run) {
        GTEST_SKIP() << whole.err_seen;
    }
    EXPECT_EQ(status, 0) << whole.err_seen;
    EXPECT_EQ(left_behind(), "") << "left running after a whole run";
    remove_run_folders(whole.err_seen);
    for (const char *needed : {"strace", "echo_server"})
        EXPECT_NE(std::find(programs.begin(), programs.end(), needed), programs.end()) << needed;

    const int signals[] = {SIGTERM, SIGINT, SIGKILL};
    for (size_t i = 0; i < programs.size(); i++) {
        int sig = signals[i % 3];
        SCOPED_TRACE(std::string(strsignal(sig)) + " once " + programs[i] + " ran");
        child run = run_as_printed("scripts/experiment.sh drain");
        std::vector<std::string> seen;
        watch(run, programs[i], sig, &seen);
        EXPECT_NE(wait_exit(run, patience), -1) << "the run did not end";
        kill_child(run);
        EXPECT_EQ(left_behind(), "") << "left running";
        remove_run_folders(run.err_seen);
    }
}

// A caller that ignores SIGTERM (nohup, some service managers) passes that
// on to the servers, which the experiments end with SIGTERM.
TEST_F(Experiments, ARunEndsWithinItsDeadlineWhenItsCallerIgnoresSigterm)
{
    for (const char *name : {"drain", "shedding", "sigterm"}) {
        SCOPED_TRACE(name);
        child run =
            run_as_printed(std::string("scripts/experiment.sh ") + name, {.ignored = {SIGTERM}});
        int status = wait_exit(run, 40s);
        if (status == experiment_cannot_run) {
            GTEST_SKIP() << run.err_seen;
        }
        EXPECT_EQ(status, 0) << run.err_seen;
        kill_child(run);
        EXPECT_EQ(left_behind(), "") << "left running";
        remove_run_folders(run.err_seen);
    }
}

TEST_F(Experiments, TwoRunsOfAllSideBySideBothPass)
{
    child runs[2] = {run_as_printed("scripts/experiment.sh all"),
                     run_as_printed("scripts/experiment.sh all")};
    for (child &run : runs) {
        int status = wait_exit(run, 100s);
        EXPECT_EQ(status, 0) << run.err_seen;
        EXPECT_EQ(count(run.out_seen, "\n=== "), 7u) << run.out_seen;
        kill_child(run);
        remove_run_folders(run.err_seen);
    }
    EXPECT_EQ(left_behind(), "") << "left running";
}
