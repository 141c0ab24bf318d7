// scripts/experiment.sh held to the programs' standard: run as the docs
// print it, interrupted at each step it announces (its build, its servers
// running or stopped), under a caller that ignores SIGTERM, on machines
// that refuse it, and twice side by side. Nothing a run starts may outlive
// it, and every wait it makes has a deadline. This process is a subreaper,
// so that whatever a run leaves behind becomes its child and is seen.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "experiment_runs.h"
#include "harness.h"

using namespace harness;

class Experiments : public testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
};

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

// A variant of several processes, at each of its steps (while every
// process that woke is held in accept, among them), by each signal in
// turn: none of its processes outlives it. Two runs side by side both pass.
TEST_F(Experiments, AVariantOfSeveralProcessesLeavesNoneOfThemWhereverItIsInterrupted)
{
    const std::string herd = "scripts/experiment.sh herd";
    int status;
    std::vector<std::string> steps = all_steps(herd, &status);
    if (status == experiment_cannot_run)
        GTEST_SKIP() << "no namespaces, or fewer than 2 cores, here";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(left_behind(), "") << "left running after a whole run";
    // The copies, once built, are built no more.
    steps.erase(std::remove(steps.begin(), steps.end(), "copy build"), steps.end());
    EXPECT_EQ(steps,
              (std::vector<std::string>{"namespace", "echo_server serving", "every accept held",
                                        "echo_server serving", "every accept held"}));
    for (size_t k = 0; k < steps.size(); k++)
        for (int sig : interrupts)
            interrupt_at(herd, k, sig, {}, steps[k]);
    child runs[2] = {run_as_printed(herd), run_as_printed(herd)};
    for (child &run : runs) {
        EXPECT_EQ(wait_exit(run, 100s), 0) << run.err_seen;
        kill_child(run);
        remove_run_folders(run.err_seen);
    }
    EXPECT_EQ(left_behind(), "") << "left running";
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
    std::string fresh = linked_build("experiment-copies");
    // The cache's own names: its lock, and the temporary folder of a build
    // cut short, which the next build removes.
    auto copies = [&] {
        std::vector<std::string> kept;
        for (const auto &entry : std::filesystem::directory_iterator(fresh + "/copies")) {
            std::string name = entry.path().filename();
            if (name != ".lock" && name.rfind(".new.", 0) != 0)
                kept.push_back(name);
        }
        return kept;
    };
    for (int sig : interrupts) {
        interrupt_at("scripts/experiment.sh read-once", 1, sig, {"BUILD_DIR=" + fresh},
                     "copy build");
        EXPECT_EQ(copies(), std::vector<std::string>{}) << "a copy kept after " << strsignal(sig);
    }
    child run = run_as_printed("scripts/experiment.sh read-once", {.env = {"BUILD_DIR=" + fresh}});
    EXPECT_EQ(wait_exit(run, 100s), 0) << run.err_seen;
    remove_run_folders(run.err_seen);
    EXPECT_EQ(copies().size(), 2u) << "the broken copy and the unbroken one";
    for (const auto &entry : std::filesystem::directory_iterator(fresh + "/copies"))
        EXPECT_NE(entry.path().filename().string().rfind(".new.", 0), 0u)
            << "a cut build's folder kept: " << entry.path();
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

// A name that is none of the experiments', an empty one among them, a
// count of names other than one, or serve for what is no copy, gives the
// usage and 2, and runs nothing.
TEST_F(Experiments, ABadNameGivesTheUsage)
{
    for (const char *command :
         {"scripts/experiment.sh \"\"", "scripts/experiment.sh nosuch", "scripts/experiment.sh",
          "scripts/experiment.sh drain cork", "scripts/experiment.sh 'drain '",
          "scripts/experiment.sh drain serve", "scripts/experiment.sh list serve",
          "scripts/experiment.sh read-once serve now"}) {
        SCOPED_TRACE(command);
        child run = run_as_printed(command);
        EXPECT_EQ(wait_exit(run), 2) << run.err_seen;
        EXPECT_EQ(run.err_seen.rfind(
                      "usage: scripts/experiment.sh NAME|all|mistakes|variants|cores|list, "
                      "or NAME serve for a mistake or a variant\n",
                      0),
                  0u)
            << run.err_seen;
        EXPECT_EQ(run.out_seen, "");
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
    std::string unshare = mount_namespace();
    if (unshare.empty()) {
        rmdir(dir.c_str());
        GTEST_SKIP() << "no mount namespace here";
    }
    child run = run_as_printed(unshare + " sh -c '" + inside + "' sh " + dir,
                               {.env = {"EXPERIMENT_PATIENCE=3"}});
    EXPECT_NE(wait_exit(run, 60s), 0) << run.err_seen;
    EXPECT_NE(run.err_seen.find("experiment: the disk that holds"), std::string::npos)
        << run.err_seen;
    EXPECT_NE(run.err_seen.find("is full"), std::string::npos) << run.err_seen;
    kill_child(run);
    EXPECT_EQ(left_behind(), "");
    rmdir(dir.c_str());
}

// --- The mistakes' copies: built_copy, called as the mistakes call it, on
// a copy of the project's files that the test may change. Its compiler is a
// stand-in first on the PATH that writes, as its program, the sources it
// was given (and $COPY_PADDING bytes more), so that what a copy was built
// from can be read back and a build takes no time.

struct source_copy {
    std::string source, build, work, tools;
};

static void make_source_copy(source_copy &s, const std::string &name)
{
    s.source = temp_path(name + "-source");
    std::filesystem::create_directories(s.source);
    for (const char *folder : {"scripts", "docs", "common", "echo_server", "request_server"})
        std::filesystem::copy(std::string(SOURCE_DIR) + "/" + folder, s.source + "/" + folder,
                              std::filesystem::copy_options::recursive);
    s.build = temp_path(name + "-build");
    s.work = s.build + "/experiments/" + name;
    std::filesystem::create_directories(s.work);
    s.tools = temp_path(name + "-tools");
    std::filesystem::create_directories(s.tools);
    std::ofstream(s.tools + "/g++")
        << "#!/bin/sh\n"
           "out= sources=\n"
           "while [ $# -gt 0 ]; do\n"
           "  case $1 in -o) out=$2; shift ;; *.cpp) sources=\"$sources $1\" ;; esac\n"
           "  shift\n"
           "done\n"
           "cat $sources >\"$out\" && head -c \"${COPY_PADDING:-0}\" /dev/zero >>\"$out\" &&\n"
           "  chmod +x \"$out\"\n";
    chmod((s.tools + "/g++").c_str(), 0755);
}

static void remove_source_copy(source_copy &s)
{
    for (const auto &f : {s.source, s.build, s.tools})
        std::filesystem::remove_all(f);
}

// built_copy with the patch named (a path in the copy, or "" for none):
// run by bash, its folder on standard output, what it says on standard
// error. Where wrap is given, sh runs it with inner as $0, and inner runs
// the rest ("$@"; the build folder is $6): in a mount namespace, say.
static child built_copy(const source_copy &s, const std::string &patch, spawn_options opt = {},
                        const std::string &wrap = "", const std::string &inner = "")
{
    const char *inherited = getenv("PATH");
    opt.env.push_back("PATH=" + s.tools + ":" + (inherited ? inherited : "/usr/bin:/bin"));
    const std::string call = "source_dir=$1 build=$2 patience=5 name=copies cannot_run=77 && "
                             "source \"$1/scripts/experiments/helpers.sh\" && cd \"$3\" && "
                             "built_copy ${4:+\"$1/$4\"}";
    std::vector<std::string> argv = {"/bin/bash", "-c",    call,   "bash",
                                     s.source,    s.build, s.work, patch};
    if (!wrap.empty())
        argv = {"/bin/sh", "-c",   wrap,     inner,   "/bin/bash", "-c",
                call,      "bash", s.source, s.build, s.work,      patch};
    return spawn(argv, opt);
}

// The folder a call of built_copy printed, once it has ended with 0.
static std::string copy_folder(child run)
{
    EXPECT_EQ(wait_exit(run, 60s), 0) << run.err_seen;
    std::string dir = run.out_seen;
    if (!dir.empty() && dir.back() == '\n')
        dir.pop_back();
    return dir;
}

static void replace_in(const std::string &path, const std::string &from, const std::string &to)
{
    std::string text = file_contents(path);
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from << " in " << path;
    text.replace(at, from.size(), to);
    std::ofstream(path, std::ios::trunc) << text;
}

// A source changed while its run waits for the cache's lock: what is built
// is what the key was taken from, and a later run on the source as it
// first was finds that copy.
TEST_F(Experiments, ACopyIsBuiltFromTheSourceItsKeyNames)
{
    source_copy s;
    make_source_copy(s, "copy-key");
    std::filesystem::create_directories(s.build + "/copies");
    int lock = open((s.build + "/copies/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    child run = built_copy(s, "");
    bool waiting = poll_until([&] { return has_descendant(run.pid, "flock"); }, patience, 10ms);
    ASSERT_TRUE(waiting) << "the run never waited for the lock: " << run.err_seen;
    const std::string server = s.source + "/echo_server/02_epoll_server.cpp";
    replace_in(server, "puts(\"client close\")", "puts(\"client CLOSE\")");
    ::flock(lock, LOCK_UN);
    close(lock);
    std::string dir = copy_folder(run);
    replace_in(server, "puts(\"client CLOSE\")", "puts(\"client close\")");
    std::string built = file_contents(dir + "/bin/echo_server");
    EXPECT_NE(built.find("client close"), std::string::npos);
    EXPECT_EQ(built.find("client CLOSE"), std::string::npos)
        << "the changed source was built under the key of the source as it was";
    EXPECT_EQ(copy_folder(built_copy(s, "")), dir);
    remove_source_copy(s);
}

// Each of the folders built from, and the patch, is in the key: a change to
// any one of them makes a copy of its own, and the same source finds the
// same copy.
TEST_F(Experiments, EveryFileACopyIsBuiltFromIsInItsKey)
{
    source_copy s;
    make_source_copy(s, "copy-files");
    const std::string patch = "docs/mistakes/read-once.patch";
    std::string unpatched = copy_folder(built_copy(s, ""));
    EXPECT_EQ(copy_folder(built_copy(s, "")), unpatched);
    std::set<std::string> folders = {unpatched, copy_folder(built_copy(s, patch))};
    EXPECT_EQ(folders.size(), 2u) << "the patch is not in the key";
    for (const char *file : {"common/wrap.cpp", "common/wrap.h", "echo_server/02_epoll_server.cpp",
                             "request_server/epoll_web.cpp"}) {
        SCOPED_TRACE(file);
        std::ofstream(s.source + "/" + file, std::ios::app) << "// changed\n";
        std::string dir = copy_folder(built_copy(s, ""));
        EXPECT_TRUE(folders.insert(dir).second) << "a change to " << file << " found " << dir;
    }
    remove_source_copy(s);
}

// A patch applies exactly or not at all: one whose first line of context no
// longer stands as it was (a patch would still apply it, with fuzz) ends
// the run, and names the patch.
TEST_F(Experiments, APatchWhoseContextMovedEndsTheRun)
{
    source_copy s;
    make_source_copy(s, "copy-fuzz");
    const std::string patch = "docs/mistakes/read-once.patch";
    // "+++ b/FILE", then "@@ -LINE,..." and the hunk's first line of context.
    std::istringstream hunk(file_contents(s.source + "/" + patch));
    std::string line, file, context;
    long at = 0;
    while (std::getline(hunk, line) && context.empty()) {
        if (line.rfind("+++ b/", 0) == 0)
            file = line.substr(6);
        else if (line.rfind("@@ -", 0) == 0)
            at = strtol(line.c_str() + 4, nullptr, 10);
        else if (at > 0 && line.rfind(' ', 0) == 0)
            context = line.substr(1);
    }
    ASSERT_GT(at, 0);
    std::string text = file_contents(s.source + "/" + file);
    size_t start = 0;
    for (long i = 1; i < at; i++)
        start = text.find('\n', start) + 1;
    ASSERT_EQ(text.compare(start, context.size(), context), 0) << "line " << at << " of " << file;
    text.insert(start + context.size(), " // moved");
    std::ofstream(s.source + "/" + file, std::ios::trunc) << text;
    child run = built_copy(s, patch);
    EXPECT_EQ(wait_exit(run, 60s), 1) << run.out_seen;
    EXPECT_EQ(run.out_seen, "");
    EXPECT_NE(run.err_seen.find(patch + " no longer applies to the source"), std::string::npos)
        << run.err_seen;
    remove_source_copy(s);
}

// A cache on a full disk, or a read-only one, is said as such, and holds
// nothing incomplete; copies a read-only cache holds are still used. Each
// in a mount namespace of its own, the cache a file system of its own.
TEST_F(Experiments, AFullOrReadOnlyCacheIsSaidAsSuch)
{
    std::string unshare = mount_namespace();
    if (unshare.empty())
        GTEST_SKIP() << "no mount namespace here";
    struct {
        const char *what, *mount;
        bool cached;
        int status;
        const char *said;
    } cases[] = {
        {"a full disk", "mount -t tmpfs -o size=64k tmpfs \"$c\"", false, 1,
         "no space left on the disk that holds"},
        {"read-only, empty", "mount --bind \"$c\" \"$c\" && mount -o remount,bind,ro \"$c\"", false,
         1, "/copies is read-only"},
        {"read-only, the copy in it",
         "mount --bind \"$c\" \"$c\" && mount -o remount,bind,ro \"$c\"", true, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        source_copy s;
        make_source_copy(s, "copy-disk");
        std::filesystem::create_directories(s.build + "/copies");
        std::string cached = c.cached ? copy_folder(built_copy(s, "")) : "";
        // What the cache holds, listed before the namespace and its mount
        // go: "" when nothing but the lock.
        const std::string wrap = std::string("c=$6/copies; ") + c.mount +
                                 " && { \"$@\"; s=$?; ls -A \"$c\" | grep -vx .lock |"
                                 " sed 's/^/left in the cache: /' >&2; exit $s; }";
        child run = built_copy(s, "", {.env = {"COPY_PADDING=131072"}},
                               unshare + " sh -c \"$0\" sh \"$@\"", wrap);
        EXPECT_EQ(wait_exit(run, 60s), c.status) << run.err_seen;
        EXPECT_NE(run.err_seen.find(c.said), std::string::npos) << run.err_seen;
        if (c.cached) {
            EXPECT_EQ(run.out_seen, cached + "\n");
        } else {
            EXPECT_EQ(run.out_seen, "");
            EXPECT_EQ(run.err_seen.find("left in the cache: "), std::string::npos) << run.err_seen;
        }
        remove_source_copy(s);
    }
}

// A mistake's run holds the unbroken copy to the rule too: on a source
// that has the mistake already (its patch applied to the source itself, and
// a harmless patch for the broken copy), both copies show it, and the run
// fails, saying so.
class MistakeInBoth : public Experiments, public testing::WithParamInterface<std::string>
{
};

TEST_P(MistakeInBoth, FailsTheRun)
{
    const std::string name = GetParam();
    source_copy s;
    make_source_copy(s, "mistake-in-both");
    const std::string patch = s.source + "/docs/mistakes/" + name + ".patch";
    child applied = spawn({"/usr/bin/patch", "-s", "-p1", "-d", s.source, "-i", patch});
    ASSERT_EQ(wait_exit(applied), 0) << applied.out_seen << applied.err_seen;
    // A comment more at the head of request_server's file, which no
    // mistake's patch changes.
    const std::string file = "request_server/epoll_web.cpp";
    std::istringstream head(file_contents(s.source + "/" + file));
    std::string harmless = "--- a/" + file + "\n+++ b/" + file + "\n@@ -1,3 +1,4 @@\n+//\n";
    for (std::string line;
         harmless.size() < 4096 && std::getline(head, line) && count(harmless, "\n ") < 3;)
        harmless += " " + line + "\n";
    std::ofstream(patch, std::ios::trunc) << harmless;
    child run = run_from(
        s.source, "scripts/experiment.sh " + name,
        {.env = {"BUILD_DIR=" + linked_build("mistake-in-both-build"), "EXPERIMENT_PATIENCE=10"}});
    int status = wait_exit(run, 100s);
    kill_child(run);
    EXPECT_EQ(left_behind(), "") << "left running";
    std::filesystem::remove_all(temp_path("mistake-in-both-build"));
    remove_source_copy(s);
    if (status == experiment_cannot_run)
        GTEST_SKIP() << run.err_seen;
    EXPECT_EQ(status, 1) << run.err_seen;
    EXPECT_NE(run.err_seen.find("the mistake did not show on the broken copy alone"),
              std::string::npos)
        << run.err_seen;
}

INSTANTIATE_TEST_SUITE_P(Each, MistakeInBoth, testing::ValuesIn(listed_experiments("mistakes")),
                         [](const testing::TestParamInfo<std::string> &p) {
                             std::string n = p.param;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

// Each experiment of all runs in namespaces of its own, which end with the
// unshare that made them: killed at its first step, what the experiment
// had started is gone at once, and all goes on without it.
TEST_F(Experiments, AnExperimentEndsWithItsOwnNamespace)
{
    stepped_run r;
    start_stepped(r, "scripts/experiment.sh all");
    std::string at = next_step(r);
    if (at.empty() && wait_exit(r.run) == experiment_cannot_run) {
        end_stepped(r);
        GTEST_SKIP() << "no namespaces here";
    }
    ASSERT_EQ(at, "namespace") << r.run.err_seen;
    // The experiment's unshare: the one in the run's PID namespace, not in
    // this process's.
    std::string ours = std::filesystem::read_symlink("/proc/self/ns/pid");
    process unshare;
    for (const auto &p : descendants(r.run.pid))
        if (p.program == "unshare" && p.pid_ns != ours)
            unshare = p;
    ASSERT_NE(unshare.pid, 0) << "no unshare of the experiment's own";
    std::vector<process> inside = descendants(unshare.pid);
    ASSERT_FALSE(inside.empty());
    kill(unshare.pid, SIGKILL);
    auto gone = [](const process &p) {
        std::string stat = file_contents("/proc/" + std::to_string(p.pid) + "/stat");
        return stat.empty() || stat[stat.rfind(')') + 2] == 'Z';
    };
    for (const auto &p : inside)
        EXPECT_TRUE(poll_until([&] { return gone(p); }, patience, 10ms))
            << p.program << " outlived its namespace's unshare";
    // all goes on to its next experiment.
    EXPECT_EQ(next_step(r), "namespace") << r.run.err_seen;
    end_stepped(r);
    EXPECT_EQ(left_behind(), "") << "left running";
}

// A mistake's or a variant's copy served as its page prints it
// ("scripts/experiment.sh NAME serve"), on the loopback of the test's own
// network namespace: it says bind error when its port is taken (by a
// listener of the test's own, which no copy can share, whether it binds
// with SO_REUSEPORT or not), serves a client, and Ctrl-C (INT to its
// process group, as a terminal sends it) ends it and leaves nothing
// running.
class Served : public Experiments, public testing::WithParamInterface<std::string>
{
};

// A connection to 127.0.0.2, which only a listener on every address takes.
static bool connects_to_other_loopback_address(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
    bool connected = connect(fd, (struct sockaddr *)&a, sizeof a) == 0;
    close(fd);
    return connected;
}

TEST_P(Served, ItServesAClientUntilCtrlC)
{
    const std::string command = "scripts/experiment.sh " + GetParam() + " serve";
    {
        // The first serve of a copy builds it.
        int echo_port = listen_tcp(8000), request_port = listen_tcp(8889);
        ASSERT_GE(echo_port, 0);
        ASSERT_GE(request_port, 0);
        child taken = run_as_printed(command);
        int status = wait_exit(taken, 100s);
        close(echo_port);
        close(request_port);
        if (status == experiment_cannot_run)
            GTEST_SKIP() << taken.err_seen;
        EXPECT_EQ(status, 255) << taken.err_seen;
        EXPECT_NE(taken.err_seen.find("bind error: Address already in use\n"), std::string::npos)
            << taken.err_seen;
    }
    child run = run_as_printed(command, {.own_group = true});
    if (!await_err_contains(run, "Ctrl-C ends it\n")) {
        int status = wait_exit(run);
        if (status == experiment_cannot_run)
            GTEST_SKIP() << run.err_seen;
        FAIL() << "status " << status << ": " << run.err_seen;
    }
    bool request = run.err_seen.find("copy of request_server") != std::string::npos;
    uint16_t port = request ? 8889 : 8000;
    EXPECT_NE(run.err_seen.find("on 127.0.0.1 port " + std::to_string(port)), std::string::npos)
        << run.err_seen;

    // The copy is the one its about.txt names: the patch, kept to loopback.
    // Its folder, as the run names it: in the source's folder, or whole.
    size_t at = run.err_seen.find(" ("), to = run.err_seen.find("/, its about.txt", at);
    ASSERT_NE(to, std::string::npos) << run.err_seen;
    std::string folder = run.err_seen.substr(at + 2, to - at - 2);
    if (folder[0] != '/')
        folder = std::string(SOURCE_DIR) + "/" + folder;
    EXPECT_EQ(folder.rfind(std::string(BUILD_DIR) + "/copies/", 0), 0u) << folder;
    std::string about = file_contents(folder + "/about.txt");
    EXPECT_NE(about.find("/" + GetParam() + ".patch\n"), std::string::npos) << about;
    EXPECT_NE(about.find("listens on: 127.0.0.1 alone"), std::string::npos) << about;

    int client = connect_when_ready(port);
    ASSERT_GE(client, 0);
    EXPECT_FALSE(connects_to_other_loopback_address(port)) << "it listens beyond 127.0.0.1";
    if (request) {
        EXPECT_TRUE(send_all(client, "GET / HTTP/1.0\r\n\r\n"));
        EXPECT_TRUE(await_out_contains(run, "[GET / HTTP/1.0")) << run.out_seen;
    } else {
        // The echo alone: a broken copy may never end the pass whose log
        // would show the chunk (blocking).
        EXPECT_TRUE(send_all(client, "abcd"));
        EXPECT_EQ(recv_n(client, 4), "abcd");
    }

    close(client);
    kill(-run.pid, SIGINT);
    EXPECT_EQ(wait_exit(run), script_status_after(SIGINT)) << run.err_seen;
    EXPECT_EQ(left_behind(), "") << "left running";
    EXPECT_FALSE(port_taken(port)) << "still listening";
}

static std::vector<std::string> mistakes_and_variants()
{
    std::vector<std::string> all = listed_experiments("mistakes");
    for (const std::string &n : listed_experiments("variants"))
        all.push_back(n);
    return all;
}

INSTANTIATE_TEST_SUITE_P(Each, Served, testing::ValuesIn(mistakes_and_variants()),
                         [](const testing::TestParamInfo<std::string> &p) {
                             std::string n = p.param;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });
