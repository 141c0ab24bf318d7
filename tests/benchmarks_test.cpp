// The benchmarks held to what they print: a count of idle connections is
// never below zero nor measured twice, whatever the descriptor limit; the
// pictures are drawn from whatever data a run left.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "harness.h"

using namespace harness;

// Below the thousand idle connections its curve needs, idle_bench says the
// limit it met and stops, with 77, as a benchmark that cannot run here.
TEST(IdleBench, BelowAThousandIdleItSaysTheLimitAndStops)
{
    for (rlim_t limit : {40, 60, 1050}) {
        SCOPED_TRACE("descriptor limit " + std::to_string(limit));
        std::string folder = temp_path("idle-bench");
        ASSERT_TRUE(std::filesystem::create_directory(folder));
        child run = spawn({IDLE_BENCH_BIN, "10", folder}, {.nofile = limit});
        EXPECT_EQ(wait_exit(run, 60s), 77) << run.out_seen << run.err_seen;
        EXPECT_NE(run.err_seen.find("the descriptor limit (" + std::to_string(limit) + ")"),
                  std::string::npos)
            << run.err_seen;
        EXPECT_NE(run.err_seen.find("it needs 1000"), std::string::npos) << run.err_seen;
        EXPECT_EQ((run.out_seen + run.err_seen).find(" -"), std::string::npos)
            << "a count below zero: " << run.out_seen << run.err_seen;
        kill_child(run);
        std::filesystem::remove_all(folder);
    }
}

// The N of each of echo_server's tables in idle_bench's output: a table is
// a run of echo_server's rows, and its N is the second column.
static std::vector<std::vector<long>> echo_tables(const std::string &out)
{
    std::vector<std::vector<long>> tables;
    bool in_table = false;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        bool row = line.rfind("echo_server ", 0) == 0;
        if (row && !in_table)
            tables.emplace_back();
        in_table = row;
        if (row)
            tables.back().push_back(strtol(line.c_str() + strlen("echo_server"), nullptr, 10));
    }
    return tables;
}

// The limit less its spare 100 can equal a point of the curve (5,000): each
// table still measures that N once.
TEST(IdleBench, EachCountIsMeasuredOnceATable)
{
    std::string folder = temp_path("idle-bench");
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    child run = spawn({IDLE_BENCH_BIN, "10", folder, "echo_server"}, {.nofile = 5100});
    ASSERT_EQ(wait_exit(run, 100s), 0) << run.err_seen;
    std::vector<std::vector<long>> tables = echo_tables(run.out_seen);
    ASSERT_GE(tables.size(), 2u) << run.out_seen;
    for (const auto &t : tables) {
        EXPECT_EQ(std::set<long>(t.begin(), t.end()).size(), t.size()) << run.out_seen;
        EXPECT_EQ(t.back(), 5000) << run.out_seen;
    }
    kill_child(run);
    std::filesystem::remove_all(folder);
}

// An N on the command line is measured beside none, and nothing else: in
// the idle tables none and N, in the active one N beside its 100. An N
// past what the run can hold is refused as the limit is.
TEST(IdleBench, MeasuresTheNAskedForAlone)
{
    std::string folder = temp_path("idle-bench");
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    // "echo_": the servers whose name holds it, echo_server alone.
    child run = spawn({IDLE_BENCH_BIN, "10", folder, "echo_", "1500"}, {.nofile = 5100});
    ASSERT_EQ(wait_exit(run, 100s), 0) << run.err_seen;
    std::vector<std::vector<long>> tables = echo_tables(run.out_seen);
    ASSERT_EQ(tables.size(), 3u) << run.out_seen;
    EXPECT_EQ(tables[0], (std::vector<long>{0, 1500})) << run.out_seen;
    EXPECT_EQ(tables[1], (std::vector<long>{0, 1500})) << run.out_seen;
    EXPECT_EQ(tables[2], (std::vector<long>{100, 1500})) << run.out_seen;
    kill_child(run);

    child beyond = spawn({IDLE_BENCH_BIN, "10", folder, "echo_server", "6000"}, {.nofile = 5100});
    EXPECT_EQ(wait_exit(beyond, 60s), 77) << beyond.out_seen << beyond.err_seen;
    EXPECT_NE(beyond.err_seen.find("it needs 6000"), std::string::npos) << beyond.err_seen;
    kill_child(beyond);
    std::filesystem::remove_all(folder);
}

// Each argument is checked before anything is measured: a bad one is
// named, ends the run with 2 and leaves no idle.dat; an N past what the run
// can hold is a limit, as the machine's are.
TEST(IdleBench, ABadArgumentIsRefusedBeforeAnythingIsMeasured)
{
    std::string folder = temp_path("idle-bench");
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    struct {
        std::vector<std::string> args;
        int status;
        const char *said;
    } cases[] = {
        {{"0"}, 2, "TRIPS must be a count of round trips from 1 to 2147483647, not 0"},
        {{"-5"}, 2, "not -5"},
        {{"abc"}, 2, "not abc"},
        {{""}, 2, "TRIPS must be"},
        {{"4294967297"}, 2, "not 4294967297"},
        {{"10", "/nonexistent/folder"},
         2,
         "idle.dat cannot be written in /nonexistent/folder: No such file or directory"},
        {{"10", "/proc"}, 2, "idle.dat cannot be written in /proc: "},
        {{"10", folder, "nginx"}, 2, "no server's name holds \"nginx\"; they are: \"echo_server\""},
        {{"10", folder, "echo_server", "ten"}, 2, "N must be a count of idle connections, not ten"},
        {{"10", folder, "echo_server", "-1"}, 2, "not -1"},
        {{"10", folder, "echo_server", "99999999999"}, 77, "it needs 99999999999\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {IDLE_BENCH_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(c.args));
        child run = spawn(argv, {.nofile = 5100});
        EXPECT_EQ(wait_exit(run, 60s), c.status) << run.out_seen << run.err_seen;
        EXPECT_NE(run.err_seen.find(c.said), std::string::npos) << run.err_seen;
        EXPECT_EQ(run.out_seen, "") << "it measured";
        kill_child(run);
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    std::filesystem::remove_all(folder);
}

// idle.dat is written whole or not at all: a write that fails part-way (a
// full disk; here the file-size limit, its signal ignored) is said, and
// ends the run with 1.
TEST(IdleBench, AnIdleDatThatCannotBeWrittenIsSaid)
{
    std::string folder = temp_path("idle-bench");
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    child run = spawn({IDLE_BENCH_BIN, "10", folder, "echo_server", "0"},
                      {.nofile = 5100, .fsize = 100, .ignored = {SIGXFSZ}});
    EXPECT_EQ(wait_exit(run, 100s), 1) << run.err_seen;
    EXPECT_NE(run.err_seen.find("/idle.dat could not be written: File too large"),
              std::string::npos)
        << run.err_seen;
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    kill_child(run);
    std::filesystem::remove_all(folder);
}

// plot.gp draws each picture whose data the folder holds: here idle_bench's
// alone, as a run of that benchmark by itself leaves it, saying its unit
// and which way is better.
TEST(Plot, DrawsThePicturesWhoseDataTheFolderHolds)
{
    std::string folder = temp_path("plot");
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(SOURCE_DIR "/bench/results/idle.dat", folder + "/idle.dat");
    child run =
        spawn({"/usr/bin/gnuplot", "-e", "results='" + folder + "'", SOURCE_DIR "/bench/plot.gp"});
    EXPECT_EQ(wait_exit(run), 0) << run.err_seen;
    EXPECT_GT(std::filesystem::file_size(folder + "/idle_curve.svg"), 1000u);
    // The picture tells itself: its unit, and which way is better.
    std::string picture = file_contents(folder + "/idle_curve.svg");
    EXPECT_NE(picture.find("µs"), std::string::npos);
    EXPECT_NE(picture.find("lower is better"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(folder + "/echo_sweep.svg"))
        << "a picture drawn without its data";
    std::filesystem::remove_all(folder);
}

// Given fewer than the 6 processors it pins servers and load to,
// cores_bench says how many it may use and ends 77, as a benchmark that
// cannot run here, before it measures anything; so does its script,
// before it builds anything.
TEST(CoresBench, FewerThanSixProcessorsAreSaidAndItEnds77)
{
    cpu_set_t given;
    ASSERT_EQ(sched_getaffinity(0, sizeof given, &given), 0);
    int first = 0;
    while (!CPU_ISSET(first, &given))
        first++;
    const std::string one = std::to_string(first);
    for (const std::vector<std::string> &argv :
         {std::vector<std::string>{"/usr/bin/taskset", "-c", one, CORES_BENCH_BIN, "a", "b", "c",
                                   "d"},
          std::vector<std::string>{"/usr/bin/taskset", "-c", one, "/bin/bash",
                                   std::string(SOURCE_DIR) + "/bench/cores_bench.sh", "1"}}) {
        SCOPED_TRACE(argv[3]);
        // A build folder of its own, which must stay empty.
        std::string build = temp_path("cores-bench-build");
        ASSERT_TRUE(std::filesystem::create_directory(build));
        child run = spawn(argv, {.env = {"BUILD_DIR=" + build}});
        EXPECT_EQ(wait_exit(run, 60s), 77) << run.out_seen << run.err_seen;
        EXPECT_TRUE(std::filesystem::is_empty(build)) << "it built before it looked";
        std::filesystem::remove_all(build);
        EXPECT_NE(run.err_seen.find("cores_bench needs 6 processors (4 for the servers, 2 for "
                                    "the load); this run may use 1\n"),
                  std::string::npos)
            << run.err_seen;
        EXPECT_EQ(run.out_seen.find("round trips"), std::string::npos) << run.out_seen;
    }
}
