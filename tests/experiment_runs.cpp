/*
 * Starts the project's scripts as child processes, walks them from step to step over two FIFOs,
 * and searches /proc for processes that outlive them. A stepped run is started, then alternates
 * between reading a step and going on from it, and is ended last, which also frees its files;
 * interrupt_at puts that whole sequence together around one signal. The search for survivors reaps
 * any child of this process, so a run's own status has to be collected before it. The folders to
 * remove are learned from the standard error that the run has collected.
 */
#include "experiment_runs.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

using namespace harness;

std::vector<std::string> listed_experiments(const std::string &section)
{
    child list = spawn({"/bin/bash", SOURCE_DIR "/scripts/experiment.sh", "list"});
    if (wait_exit(list) != 0)
        return {};
    // Each section after the first begins with a blank line, then its
    // heading, whose first word is its name.
    std::vector<std::string> names;
    // The first section has no heading, so its lines are matched under the empty name. A blank
    // line makes the next non-empty line a heading, cut at its first comma.
    std::string in;
    bool heading = false;
    std::istringstream lines(list.out_seen);
    for (std::string l; std::getline(lines, l);) {
        if (l.empty()) {
            heading = true;
        } else if (heading) {
            in = l.substr(0, l.find(','));
            heading = false;
        } else if (in == section) {
            names.push_back(l.substr(0, l.find(' ')));
        }
    }
    return names;
}

// The folder travels as $0, so spaces in it need no quoting, while the command is pasted in as
// shell text and its own quotes are parsed. exec puts the command in sh's place, so the child's
// PID is the script's and a signal sent to it reaches the script itself.
child run_from(const std::string &folder, const std::string &command, spawn_options opt)
{
    bool own_build = false;
    for (const auto &e : opt.env)
        own_build = own_build || e.rfind("BUILD_DIR=", 0) == 0;
    // With a build folder of the caller's own, NO_BUILD is not added either, so the script may
    // build there, as the tests that interrupt a build need.
    if (!own_build) {
        opt.env.push_back(std::string("BUILD_DIR=") + BUILD_DIR);
        opt.env.push_back("NO_BUILD=1");
    }
    return spawn({"/bin/sh", "-c", "cd \"$0\" && exec " + command, folder}, opt);
}

child run_as_printed(const std::string &command, spawn_options opt)
{
    return run_from(SOURCE_DIR, command, std::move(opt));
}

std::string mount_namespace()
{
    for (const char *as : {"-rm", "-m"}) {
        child probe = spawn({"/usr/bin/unshare", as, "true"});
        if (wait_exit(probe) == 0)
            return std::string("unshare ") + as;
    }
    return "";
}

std::string linked_build(const std::string &name)
{
    std::string fresh = temp_path(name);
    std::filesystem::create_directories(fresh + "/bench");
    // create_symlink throws if the link already exists, so a folder left at this path must be
    // removed before the name is used again.
    for (const char *p : {"echo_server", "request_server", "bench/yardstick_poll"})
        std::filesystem::create_symlink(std::string(BUILD_DIR) + "/" + p, fresh + "/" + p);
    return fresh;
}

void remove_run_folders(const std::string &err)
{
    // "experiment: NAME's files go to FOLDER/", FOLDER relative to the
    // project's folder when it lies inside it.
    static const std::string said = "'s files go to ";
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find(said);
        if (line.rfind("experiment: ", 0) != 0 || at == std::string::npos)
            continue;
        std::string named = line.substr(at + said.size());
        // With its slash kept, "build/experiments/x/" would have "build/experiments/x" as its
        // parent path, and the test for a parent named experiments would refuse it.
        if (!named.empty() && named.back() == '/')
            named.pop_back();
        std::filesystem::path folder = named;
        if (folder.is_relative())
            folder = std::filesystem::path(SOURCE_DIR) / folder;
        if (folder.parent_path().filename() == "experiments")
            std::filesystem::remove_all(folder);
    }
}

static std::vector<process> processes()
{
    std::vector<process> all;
    DIR *proc = opendir("/proc");
    while (struct dirent *e = readdir(proc)) {
        if (!isdigit((unsigned char)e->d_name[0]))
            continue;
        std::string dir = std::string("/proc/") + e->d_name;
        std::string stat = file_contents(dir + "/stat");
        // A program's name may itself hold spaces and parentheses, so it ends at the last one: "42
        // (a) b) S 7" gives the program "a) b", the state S and the parent 7.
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
        // readlink writes no terminating NUL, so the string is built from the length returned. A
        // link that cannot be read leaves the namespace empty.
        ssize_t n = readlink((dir + "/ns/pid").c_str(), ns, sizeof ns);
        p.pid_ns = n > 0 ? std::string(ns, (size_t)n) : "";
        all.push_back(p);
    }
    closedir(proc);
    return all;
}

// A child may be listed before its parent, so the passes repeat until one adds nothing. With 30
// (parent 20) listed before 20 (parent 10), root 10 gains 20 in the first pass and 30 in the
// second. The root itself is not in the result.
std::vector<process> descendants(pid_t root)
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

bool has_descendant(pid_t root, const std::string &program)
{
    // The kernel cuts the command name to 15 characters, so a longer program name would not match
    // here.
    for (const auto &p : descendants(root))
        if (p.program == program)
            return true;
    return false;
}

std::string left_behind()
{
    std::vector<process> left;
    for (auto end = std::chrono::steady_clock::now() + patience;;) {
        // Children that have ended stay in /proc as zombies until reaped, and would be counted as
        // still running.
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
    // Waits until no child remains. The killed processes' orphans pass to this subreaper and are
    // reaped here too, so the next search starts with none of them.
    while (!left.empty() && waitpid(-1, nullptr, 0) > 0) {
    }
    return names;
}

void start_stepped(stepped_run &r, const std::string &command, std::vector<std::string> env,
                   const std::string &steps_var, spawn_options opt)
{
    r.dir = temp_path("experiment-steps");
    ASSERT_EQ(mkdir(r.dir.c_str(), 0700), 0);
    ASSERT_EQ(mkfifo((r.dir + "/steps").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((r.dir + "/go").c_str(), 0600), 0);
    // Holding a write end itself, this side never reads end of file from steps, so the run's end
    // has to be noticed by asking after the process.
    r.steps = open((r.dir + "/steps").c_str(), O_RDWR | O_CLOEXEC);
    r.go = open((r.dir + "/go").c_str(), O_RDWR | O_CLOEXEC);
    env.push_back(steps_var + "=" + r.dir);
    opt.env.insert(opt.env.end(), env.begin(), env.end());
    r.run = run_as_printed(command, opt);
}

std::string next_step(stepped_run &r)
{
    for (auto end = clock::now() + 60s; clock::now() < end;) {
        // One read may bring several lines: from "a\nb\n" this call returns a, and the next
        // returns b without reading.
        size_t nl = r.pending.find('\n');
        if (nl != std::string::npos) {
            std::string step = r.pending.substr(0, nl);
            r.pending.erase(0, nl + 1);
            return step;
        }
        // Its output kept flowing, or a run with much to say would block.
        drain_err(r.run);
        await_out(
            r.run, [](const std::string &) { return false; }, 0ms);
        struct pollfd p = {r.steps, POLLIN, 0};
        // The run's end is asked about only when the FIFO has nothing to read, so a step written
        // just before the run ended is still returned.
        if (poll(&p, 1, 10) > 0) {
            char buf[256];
            ssize_t n = read(r.steps, buf, sizeof buf);
            if (n > 0)
                r.pending.append(buf, (size_t)n);
        } else if (has_ended(r.run)) {
            return "";
        }
    }
    ADD_FAILURE() << "the run reached no step within a minute";
    return "";
}

// To be called once for each step returned: a surplus line would stay in the FIFO and let a later
// step pass without being held.
void go_on(stepped_run &r)
{
    EXPECT_EQ(write(r.go, "go\n", 3), 3);
}

void end_stepped(stepped_run &r)
{
    kill_child(r.run);
    close(r.steps);
    close(r.go);
    std::filesystem::remove_all(r.dir);
    remove_run_folders(r.run.err_seen);
}

// Steps count from 0: with k = 1 the run is let go from step 0 and signalled while held at step 1,
// which gets no go.
void interrupt_at(const std::string &command, size_t k, int sig, std::vector<std::string> env,
                  const std::string &expected)
{
    stepped_run r;
    start_stepped(r, command, std::move(env));
    for (size_t i = 0; i < k; i++) {
        ASSERT_FALSE(next_step(r).empty()) << "the run ended before step " << k;
        go_on(r);
    }
    std::string at = next_step(r);
    ASSERT_FALSE(at.empty()) << "the run ended before step " << k;
    if (!expected.empty()) {
        EXPECT_EQ(at, expected);
    }
    SCOPED_TRACE(std::string(strsignal(sig)) + " at step " + at);
    kill(r.run.pid, sig);
    // The status is taken before left_behind, whose waitpid(-1) could reap the run first. The
    // search in turn comes before end_stepped closes the FIFOs, as an orphan waiting at its step
    // could then read end of file and end unseen.
    EXPECT_EQ(wait_exit(r.run, patience), script_status_after(sig)) << r.run.err_seen;
    EXPECT_EQ(left_behind(), "") << "left running";
    end_stepped(r);
}
