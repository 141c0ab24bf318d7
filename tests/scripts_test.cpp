// The project's scripts held to the programs' standard, interrupted at any
// moment: scripts/in_own_namespace.sh, which every script that builds or
// starts programs becomes; the scripts that start programs for a while,
// signalled at their PID or at their process group; and a build cut short
// at its worst moment. Nothing may be left running, no temporary file
// left, and the next run must work. This process is a subreaper, so that
// whatever a run leaves behind becomes its child and is seen.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "experiment_runs.h"
#include "harness.h"

using namespace harness;

class Scripts : public testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
};

static const int every_interrupt[] = {SIGINT, SIGTERM, SIGHUP, SIGKILL};

// in_own_namespace.sh gives its command a namespace only where the machine
// has one for this user; where it has, the command is its namespace's
// first process.
static bool namespaces_here()
{
    child probe = run_as_printed("scripts/in_own_namespace.sh -- sh -c 'echo $$'");
    return wait_exit(probe) == 0 && probe.out_seen == "1\n";
}

// The names of the files a folder holds, a blank before each.
static std::string names_in(const std::string &folder)
{
    std::string names;
    for (const auto &e : std::filesystem::directory_iterator(folder))
        names += " " + e.path().filename().string();
    return names;
}

// INT, TERM, HUP and KILL at the script's PID: each ends it with that
// signal's status (130, 143, 129, 137), and the command with it.
TEST_F(Scripts, InOwnNamespaceEndsWithEachSignalsStatus)
{
    for (int sig : every_interrupt) {
        SCOPED_TRACE(strsignal(sig));
        child run = run_as_printed("scripts/in_own_namespace.sh -- sleep 600");
        ASSERT_TRUE(poll_until([&] { return has_descendant(run.pid, "sleep"); }, patience, 10ms))
            << run.err_seen;
        kill(run.pid, sig);
        EXPECT_EQ(wait_exit(run, patience), script_status_after(sig)) << run.err_seen;
        EXPECT_EQ(left_behind(), "") << "left running";
    }
}

// Killed after it has started its child and before that child has set its
// parent-death signal, the one moment the kernel cannot end the child for
// it: the child finds itself adopted and starts nothing.
TEST_F(Scripts, InOwnNamespaceKilledBeforeItsChildIsBoundLeavesNothing)
{
    if (!namespaces_here())
        GTEST_SKIP() << "no namespace here: the command runs plainly";
    stepped_run r;
    start_stepped(r, "scripts/in_own_namespace.sh -- sleep 600", {}, "NAMESPACE_STEPS");
    ASSERT_EQ(next_step(r), "before the parent-death signal") << r.run.err_seen;
    kill(r.run.pid, SIGKILL);
    EXPECT_EQ(wait_exit(r.run, patience), killed_by(SIGKILL));
    go_on(r);
    EXPECT_EQ(left_behind(), "") << "left running";
    end_stepped(r);
}

// --tmp gives the command a temporary folder of its own as TMPDIR, though
// the caller set none, and removes it once the command is done.
TEST_F(Scripts, InOwnNamespaceGivesItsCommandATemporaryFolder)
{
    child run = run_as_printed(
        "scripts/in_own_namespace.sh --tmp -- sh -c 'test -d \"$TMPDIR\" && echo \"$TMPDIR\"'",
        {.env = {"TMPDIR"}}); // no "=": removed from the environment
    ASSERT_EQ(wait_exit(run), 0) << run.err_seen;
    std::string folder = run.out_seen.substr(0, run.out_seen.find('\n'));
    ASSERT_FALSE(folder.empty()) << "the command was given no TMPDIR";
    EXPECT_TRUE(poll_until([&] { return !std::filesystem::exists(folder); }, patience, 10ms))
        << folder << " is left";
    EXPECT_EQ(left_behind(), "");
}

// The scripts that start programs for a while, interrupted once that
// program runs (it runs for seconds, so it cannot be missed): the
// benchmark scripts, and run.sh with its client waiting for input. Each
// signal goes to the script's PID, as a time-out would send it, and to its
// process group, as Ctrl-C and a closed terminal send it. Nothing they
// started is left, nor the temporary files they write.
struct script_case {
    const char *name, *command, *program;
};

static void PrintTo(const script_case &s, std::ostream *os)
{
    *os << s.command;
}

class Interrupted : public Scripts, public testing::WithParamInterface<script_case>
{
};

TEST_P(Interrupted, ScriptLeavesNothing)
{
    const script_case &s = GetParam();
    // The scripts' temporary files go to a folder of this test's own, so
    // that another suite's in the system's folder cannot be taken for theirs.
    std::string tmp = temp_path("script-tmp");
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    std::string results = temp_path("bench-results");
    std::string command = std::string(s.command);
    if (command.find("BUILD") != std::string::npos)
        command.replace(command.find("BUILD"), 5, BUILD_DIR);
    for (bool group : {false, true}) {
        for (int sig : every_interrupt) {
            SCOPED_TRACE(std::string(strsignal(sig)) + (group ? " to the group" : " to the PID"));
            child run =
                run_as_printed(command, {.stdin_pipe = true,
                                         .env = {"BENCH_RESULTS=" + results, "TMPDIR=" + tmp},
                                         .own_group = true});
            ASSERT_TRUE(poll_until([&] { return has_descendant(run.pid, s.program); }, 60s, 10ms))
                << s.program << " never ran: " << run.err_seen;
            kill(group ? -run.pid : run.pid, sig);
            EXPECT_EQ(wait_exit(run, patience), script_status_after(sig)) << run.err_seen;
            EXPECT_EQ(left_behind(), "") << "left running";
            // The temporary folder's remover ends once all else has.
            EXPECT_TRUE(poll_until([&] { return names_in(tmp).empty(); }, patience, 10ms))
                << "left in " << tmp << ":" << names_in(tmp);
            kill_child(run);
        }
    }
    std::filesystem::remove_all(results);
    std::filesystem::remove_all(tmp);
}

static const script_case scripts_that_run[] = {
    {"client_bench", "bench/client_bench.sh BUILD 1", "yardstick_echo"},
    {"run_benchmarks", "bench/run_benchmarks.sh 1", "echo_bench"},
    {"run", "scripts/run.sh", "console_client"},
};
INSTANTIATE_TEST_SUITE_P(Each, Interrupted, testing::ValuesIn(scripts_that_run),
                         [](const auto &p) { return std::string(p.param.name); });

// A build cut short where make cannot clean up: the whole PID namespace it
// runs in is killed while a tool writes its output. A stand-in for the
// tool, first in the build's tools, leaves that output as the cut tool
// would (an archive's 8-byte header; half an object, and the compiler's
// temporary file), says so at a step of its own, and waits; the test then
// interrupts the run. The next run must build whole, and the temporary
// file must be gone with the run that made it.
struct cut_case {
    const char *tool, *output, *leaves;
    int sig;
};

static void PrintTo(const cut_case &c, std::ostream *os)
{
    *os << c.tool << " cut on " << c.output;
}

class BuildCut : public Scripts, public testing::WithParamInterface<cut_case>
{
};

static void write_tool(const std::string &dir, const cut_case &c, const std::string &tool)
{
    const std::string path = dir + "/" + tool;
    std::ofstream(path)
        << "#!/bin/sh\n"
           "# A stand-in that passes through, but once, on its output "
        << c.output
        << ".\n"
           "if [ \"$0\" = \""
        << dir << "/" << c.tool
        << "\" ] && [ -e \"$(dirname \"$0\")/armed\" ]; then\n"
           "  for a in \"$@\"; do\n"
           "    case $a in *"
        << c.output
        << ")\n"
           "      rm \"$(dirname \"$0\")/armed\"\n"
           "      "
        << c.leaves
        << "\n"
           "      echo \"cut "
        << c.tool
        << "\" >\"$EXPERIMENT_STEPS/steps\" && read -r _ <\"$EXPERIMENT_STEPS/go\"\n"
           "      exit 1 ;;\n"
           "    esac\n"
           "  done\n"
           "fi\n"
           "exec /usr/bin/"
        << tool << " \"$@\"\n";
    chmod(path.c_str(), 0755);
}

TEST_P(BuildCut, TheNextBuildIsWhole)
{
    const cut_case &c = GetParam();
    if (!namespaces_here())
        GTEST_SKIP() << "no namespace here";
    std::string fresh = temp_path("cut-build"), tools = temp_path("cut-tools"),
                tmp = temp_path("cut-tmp");
    for (const auto &d : {fresh, tools, tmp})
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    // CMake looks for the archiver beside the compiler first.
    for (const char *tool : {"c++", "ar"})
        write_tool(tools, c, tool);
    std::ofstream(tools + "/armed").close();
    std::vector<std::string> env = {"BUILD_DIR=" + fresh, "CXX=" + tools + "/c++", "TMPDIR=" + tmp};
    interrupt_at("scripts/experiment.sh drain", 1, c.sig, env, std::string("cut ") + c.tool);
    EXPECT_FALSE(std::filesystem::exists(tools + "/armed")) << "the tool was never cut";
    EXPECT_TRUE(poll_until([&] { return names_in(tmp).empty(); }, patience, 10ms))
        << "left in " << tmp << ":" << names_in(tmp);

    child again = run_as_printed("scripts/experiment.sh drain", {.env = env});
    int status = wait_exit(again, 500s);
    EXPECT_EQ(status, 0) << again.err_seen << file_contents(fresh + "/experiment-build.log");
    remove_run_folders(again.err_seen);
    for (const auto &d : {fresh, tools, tmp})
        std::filesystem::remove_all(d);
}

static const cut_case cuts[] = {
    {"ar", "libclock.a", "printf '!<arch>\\n' >\"$a\"", SIGTERM},
    {"c++", "clock.cpp.o",
     "printf '\\177ELF\\2\\1\\1' >\"$a\" && mktemp \"${TMPDIR:-/tmp}/ccXXXXXX.s\" >/dev/null",
     SIGKILL},
};
INSTANTIATE_TEST_SUITE_P(Each, BuildCut, testing::ValuesIn(cuts), [](const auto &p) {
    return std::string(p.param.tool == std::string("ar") ? "archive" : "object");
});
