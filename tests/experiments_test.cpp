// scripts/experiment.sh held to the programs' standard: run as the docs
// print it, interrupted at each step it announces (its build, its servers
// running or stopped), under a caller that ignores SIGTERM, on machines
// that refuse it, and twice side by side. Nothing a run starts may outlive
// it, and every wait it makes has a deadline. This process is a subreaper,
// so that whatever a run leaves behind becomes its child and is seen.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

// A run that stops at each of its steps (EXPERIMENT_STEPS) until told to go
// on. The test holds both FIFOs open for reading and writing, so that
// neither side's open ever waits for the other.
struct stepped_run {
    std::string dir;
    int steps = -1, go = -1;
    std::string pending; // read from steps, not yet a whole line
    child run;
};

static void start_stepped(stepped_run &r, const std::string &command,
                          std::vector<std::string> env = {})
{
    r.dir = temp_path("experiment-steps");
    ASSERT_EQ(mkdir(r.dir.c_str(), 0700), 0);
    ASSERT_EQ(mkfifo((r.dir + "/steps").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((r.dir + "/go").c_str(), 0600), 0);
    r.steps = open((r.dir + "/steps").c_str(), O_RDWR | O_CLOEXEC);
    r.go = open((r.dir + "/go").c_str(), O_RDWR | O_CLOEXEC);
    env.push_back("EXPERIMENT_STEPS=" + r.dir);
    r.run = run_as_printed(command, {.env = env});
}

// The next step the run has reached, or "" once the run has ended first.
static std::string next_step(stepped_run &r)
{
    for (auto end = clock::now() + 60s; clock::now() < end;) {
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

static void go_on(stepped_run &r)
{
    EXPECT_EQ(write(r.go, "go\n", 3), 3);
}

static void end_stepped(stepped_run &r)
{
    kill_child(r.run);
    close(r.steps);
    close(r.go);
    std::filesystem::remove_all(r.dir);
    remove_run_folders(r.run.err_seen);
}

// The steps of a whole run, each gone on from at once.
static std::vector<std::string> all_steps(const std::string &command, int *status)
{
    stepped_run r;
    start_stepped(r, command);
    std::vector<std::string> steps;
    for (std::string s; !(s = next_step(r)).empty(); go_on(r))
        steps.push_back(s);
    *status = wait_exit(r.run, patience);
    end_stepped(r);
    return steps;
}

// A run interrupted at its step number k by sig, sent to the script's own
// PID as a user or a time-out would: it ends with sig's status, and nothing
// it started is left running, a stopped server included. An orphan would
// wait at its step, so none can end by itself first. Where expected names
// a step, that is the one step k must be.
static void interrupt_at(const std::string &command, size_t k, int sig,
                         std::vector<std::string> env = {}, const std::string &expected = "")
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
    EXPECT_EQ(wait_exit(r.run, patience), 128 + sig) << r.run.err_seen;
    EXPECT_EQ(left_behind(), "") << "left running";
    end_stepped(r);
}

static const int interrupts[] = {SIGTERM, SIGINT, SIGKILL};

// A single experiment: at each of its steps, by each signal in turn.
TEST_F(Experiments, NothingARunStartsOutlivesItWhereverItIsInterrupted)
{
    int status;
    std::vector<std::string> steps = all_steps("scripts/experiment.sh drain", &status);
    if (status == experiment_cannot_run) {
        GTEST_SKIP() << "no namespaces here";
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(left_behind(), "") << "left running after a whole run";
    EXPECT_EQ(steps, (std::vector<std::string>{"namespace", "echo_server serving"}));
    for (size_t k = 0; k < steps.size(); k++)
        for (int sig : interrupts)
            interrupt_at("scripts/experiment.sh drain", k, sig);
}

// all, while its second experiment holds its server stopped, and a first
// build (in a build folder of its own, nothing built yet).
TEST_F(Experiments, AllAndTheBuildLeaveNothingWhereverTheyAreInterrupted)
{
    int status;
    std::vector<std::string> steps = all_steps("scripts/experiment.sh all", &status);
    if (status == experiment_cannot_run) {
        GTEST_SKIP() << "no namespaces here";
    }
    EXPECT_EQ(status, 0);
    auto stopped = std::find(steps.begin(), steps.end(), "request_server stopped");
    ASSERT_NE(stopped, steps.end()) << "no step holds a server stopped";
    for (int sig : interrupts)
        interrupt_at("scripts/experiment.sh all", (size_t)(stopped - steps.begin()), sig);

    std::string fresh = temp_path("experiment-build");
    ASSERT_EQ(mkdir(fresh.c_str(), 0700), 0);
    for (int sig : interrupts)
        interrupt_at("scripts/experiment.sh drain", 0, sig, {"BUILD_DIR=" + fresh}, "build");
    std::filesystem::remove_all(fresh);
}

// A mistake interrupted while its copy builds leaves nothing running, and
// no half-built copy where a later run would take it for a whole one. A
// build folder of its own holds the programs (linked) and no copy yet.
TEST_F(Experiments, AMistakeInterruptedWhileItsCopyBuildsLeavesNoCopy)
{
    std::string fresh = temp_path("experiment-copies");
    ASSERT_EQ(mkdir(fresh.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((fresh + "/bench").c_str(), 0700), 0);
    for (const char *p : {"echo_server", "request_server", "bench/yardstick_poll"})
        ASSERT_EQ(symlink((std::string(BUILD_DIR) + "/" + p).c_str(), (fresh + "/" + p).c_str()),
                  0);
    for (int sig : interrupts) {
        interrupt_at("scripts/experiment.sh read-once", 1, sig, {"BUILD_DIR=" + fresh},
                     "copy build");
        std::vector<std::string> kept;
        for (const auto &entry : std::filesystem::directory_iterator(fresh + "/copies"))
            kept.push_back(entry.path().filename());
        EXPECT_EQ(kept, std::vector<std::string>{".lock"})
            << "a copy kept after " << strsignal(sig);
    }
    std::filesystem::remove_all(fresh);
}

// Every script of the project runs as the docs print it: its run bit set
// and its interpreter named on its first line. An experiment's own file,
// run by itself, runs as scripts/experiment.sh NAME does.
TEST(Scripts, EachRunsAsPrinted)
{
    for (const char *folder : {"scripts", "scripts/experiments", "bench"}) {
        for (const auto &entry :
             std::filesystem::directory_iterator(std::string(SOURCE_DIR) + "/" + folder)) {
            if (entry.path().extension() != ".sh")
                continue;
            SCOPED_TRACE(entry.path().string());
            EXPECT_EQ(access(entry.path().c_str(), X_OK), 0) << "no run bit";
            std::string first;
            std::getline(std::ifstream(entry.path()), first);
            EXPECT_EQ(first.rfind("#!", 0), 0u) << "no interpreter named: " << first;
        }
    }
    child run = run_as_printed("scripts/experiments/cork.sh");
    int status = wait_exit(run, 100s);
    remove_run_folders(run.err_seen);
    if (status == experiment_cannot_run)
        GTEST_SKIP() << run.err_seen;
    EXPECT_EQ(status, 0) << run.err_seen;
    EXPECT_NE(run.out_seen.find("\nbytes_sent:4000\n"), std::string::npos) << run.out_seen;
}

static void write_script(const std::string &path, const std::string &body)
{
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
}

// all says which experiments could not run here: with no network
// namespace none can, and it ends with 77; with ptrace refused, those that
// need strace cannot, the others run, and it ends with 0. Stand-ins on
// PATH refuse as such a machine's tools do.
TEST_F(Experiments, AllNamesTheExperimentsThatCouldNotRun)
{
    const char *inherited = getenv("PATH");
    const std::string path = inherited != nullptr ? inherited : "/usr/bin:/bin";
    struct {
        const char *what, *tool, *body;
        int status;
        const char *said;
    } cases[] = {
        {"no network namespace", "unshare",
         "case \" $* \" in *\" -n \"*|*\" -rn \"*) exit 1 ;; esac; exec /usr/bin/unshare \"$@\"",
         experiment_cannot_run, "none of the experiments could run here"},
        {"ptrace refused", "strace", "exit 1", 0,
         "these could not run here: drain arrival level-edge backpressure"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = temp_path("experiment-tools");
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        write_script(dir + "/" + c.tool, c.body);
        std::string search = "PATH=";
        search += dir;
        search += ':';
        search += path;
        child run = run_as_printed("scripts/experiment.sh all", {.env = {search}});
        int status = wait_exit(run, 100s);
        kill_child(run);
        EXPECT_EQ(left_behind(), "") << "left running";
        remove_run_folders(run.err_seen);
        std::filesystem::remove_all(dir);
        if (run.err_seen.find("gives no namespace") != std::string::npos) {
            GTEST_SKIP() << "no namespaces here at all";
        }
        EXPECT_EQ(status, c.status) << run.err_seen;
        EXPECT_NE(run.err_seen.find(c.said), std::string::npos) << run.err_seen;
    }
}

// A server that never answers holds a run no longer than its patience:
// stand-in programs in a build folder of their own, whose echo_server takes
// bytes and sends nothing back.
TEST_F(Experiments, AServerThatNeverAnswersFailsTheRunWithinItsPatience)
{
    std::string fresh = temp_path("experiment-mute");
    std::filesystem::create_directories(fresh + "/bench");
    for (const char *program : {"echo_server", "request_server", "bench/yardstick_poll"})
        write_script(fresh + "/" + program, "exec nc -lk 8000 >/dev/null");
    child run = run_as_printed("scripts/experiment.sh cork",
                               {.env = {"BUILD_DIR=" + fresh, "EXPERIMENT_PATIENCE=2"}});
    int status = wait_exit(run, 20s);
    kill_child(run);
    EXPECT_EQ(left_behind(), "") << "left running";
    std::filesystem::remove_all(fresh);
    if (status == experiment_cannot_run) {
        GTEST_SKIP() << run.err_seen;
    }
    EXPECT_NE(status, -1) << "the run waited past its patience";
    EXPECT_NE(status, 0) << run.err_seen;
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

// Each run heads every experiment that list names before its mistakes with
// a line of its own.
TEST_F(Experiments, TwoRunsOfAllSideBySideBothPass)
{
    child list = run_as_printed("scripts/experiment.sh list");
    ASSERT_EQ(wait_exit(list), 0) << list.err_seen;
    size_t experiments = count(list.out_seen.substr(0, list.out_seen.find("\n\n") + 1), "\n");
    ASSERT_GE(experiments, 8u) << list.out_seen;
    child runs[2] = {run_as_printed("scripts/experiment.sh all"),
                     run_as_printed("scripts/experiment.sh all")};
    for (child &run : runs) {
        int status = wait_exit(run, 100s);
        EXPECT_EQ(status, 0) << run.err_seen;
        EXPECT_EQ(count(run.out_seen, "=== "), experiments) << run.out_seen;
        kill_child(run);
        remove_run_folders(run.err_seen);
    }
    EXPECT_EQ(left_behind(), "") << "left running";
}

// The scripts that start programs for a while, killed at their own PID
// once that program runs (it runs for seconds, so it cannot be missed): the
// benchmark scripts, and run.sh with its client waiting for input. Nothing
// they started is left, nor the temporary files client_bench.sh writes.
TEST_F(Experiments, ScriptsKilledAtTheirPidLeaveNothing)
{
    struct {
        std::string command, program;
    } scripts[] = {
        {std::string("bench/client_bench.sh ") + BUILD_DIR + " 1", "yardstick_echo"},
        {"bench/run_benchmarks.sh 1", "echo_bench"},
        {"scripts/run.sh", "console_client"},
    };
    // The scripts' temporary files go to a folder of this test's own, so
    // that another suite's beside it cannot be taken for theirs.
    std::string tmp = temp_path("script-tmp");
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    auto temp_files = [&] {
        std::set<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(tmp))
            names.insert(e.path().filename());
        return names;
    };
    std::string results = temp_path("bench-results");
    for (const auto &s : scripts) {
        for (int sig : interrupts) {
            SCOPED_TRACE(s.command + ", " + strsignal(sig));
            std::set<std::string> before = temp_files();
            child run =
                run_as_printed(s.command, {.stdin_pipe = true,
                                           .env = {"BENCH_RESULTS=" + results, "TMPDIR=" + tmp}});
            bool seen = poll_until(
                [&] {
                    for (const auto &p : descendants(run.pid))
                        if (p.program == s.program)
                            return true;
                    return false;
                },
                60s, 10ms);
            ASSERT_TRUE(seen) << s.program << " never ran";
            kill(run.pid, sig);
            EXPECT_EQ(wait_exit(run, patience), 128 + sig) << run.err_seen;
            EXPECT_EQ(left_behind(), "") << "left running";
            std::set<std::string> after = temp_files();
            for (const auto &name : after)
                EXPECT_TRUE(before.count(name) != 0) << "left in " << tmp << ": " << name;
            kill_child(run);
        }
    }
    std::filesystem::remove_all(results);
    std::filesystem::remove_all(tmp);
}

// Where the run cannot have what an experiment needs, it says what it met,
// in the experiment's own words: idle under a descriptor limit too small
// for a thousand idle connections refuses (77) and names the limit.
TEST_F(Experiments, AnExperimentUnderASmallLimitSaysSo)
{
    child run = run_as_printed("scripts/experiment.sh idle", {.nofile = 60});
    EXPECT_EQ(wait_exit(run, 60s), experiment_cannot_run) << run.err_seen;
    EXPECT_NE(run.err_seen.find("idle needs 1000 idle connections"), std::string::npos)
        << run.err_seen;
    EXPECT_NE(run.err_seen.find("limit, 60,"), std::string::npos) << run.err_seen;
    EXPECT_EQ((run.out_seen + run.err_seen).find("-40"), std::string::npos) << run.out_seen;
    kill_child(run);
    EXPECT_EQ(left_behind(), "");
}

// sigterm on a full disk says so, where its log could only stop growing.
TEST_F(Experiments, AnExperimentOnAFullDiskSaysSo)
{
    // A build folder of 64 KiB in memory, too small for the log the
    // experiment awaits, in a mount namespace of its own, the programs
    // linked into it.
    std::string dir = temp_path("experiment-full");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::string links;
    for (const char *p : {"echo_server", "request_server", "bench/yardstick_poll"})
        links += std::string(" && ln -s ") + BUILD_DIR + "/" + p + " \"$1\"/" + p;
    const std::string inside = "mount -t tmpfs -o size=64k tmpfs \"$1\" && mkdir \"$1/bench\"" +
                               links + " && BUILD_DIR=\"$1\" exec scripts/experiment.sh sigterm";
    child probe = spawn({"/usr/bin/unshare", "-rm", "true"});
    if (wait_exit(probe) != 0) {
        rmdir(dir.c_str());
        GTEST_SKIP() << "no mount namespace here";
    }
    child run = run_as_printed("unshare -rm sh -c '" + inside + "' sh " + dir,
                               {.env = {"EXPERIMENT_PATIENCE=3"}});
    EXPECT_NE(wait_exit(run, 60s), 0) << run.err_seen;
    EXPECT_NE(run.err_seen.find("experiment: the disk that holds"), std::string::npos)
        << run.err_seen;
    EXPECT_NE(run.err_seen.find("is full"), std::string::npos) << run.err_seen;
    kill_child(run);
    EXPECT_EQ(left_behind(), "");
    rmdir(dir.c_str());
}
