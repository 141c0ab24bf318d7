// Runs of the project's scripts as the docs print them, for the tests of
// the samples, of scripts/experiment.sh and of the other scripts: started,
// stepped through, interrupted, and what they leave behind looked for.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "harness.h"

// The status the script ends with where an experiment cannot run here (no
// namespace, or ptrace refused), having said why.
static const int experiment_cannot_run = 77;

// The names scripts/experiment.sh list gives in one of its sections: the
// experiments (""), "mistakes" or "variants"; in its order. Read when the
// tests are registered, so that each listed name is a test of its own;
// empty, and the runner's complaint on stderr, when list fails.
std::vector<std::string> listed_experiments(const std::string &section = "");

// A command as the docs print it ("scripts/experiment.sh drain"), run by sh
// from the project's folder (or from folder, a copy of it), so that the
// script starts by its own first line and run bit; on this build's
// programs (BUILD_DIR) as they are (NO_BUILD=1), unless the caller names a
// build folder of its own in opt.env.
harness::child run_as_printed(const std::string &command, harness::spawn_options opt = {});
harness::child run_from(const std::string &folder, const std::string &command,
                        harness::spawn_options opt = {});
// The command that runs what follows it in a mount namespace of its own:
// "unshare -rm" where user namespaces are allowed, "unshare -m" for root
// where they are not (a chroot); "" where neither can be had.
std::string mount_namespace();
// A script's status after sig: its own exit with 128 + sig, as a shell's
// is, but for SIGKILL, which no script can catch.
constexpr int script_status_after(int sig)
{
    return sig == SIGKILL ? harness::killed_by(sig) : 128 + sig;
}
// Removes the folders that the run's standard error names as its own.
void remove_run_folders(const std::string &err);
// A new build folder, named for the test, that holds this build's programs
// (linked), and nothing else yet.
std::string linked_build(const std::string &name);

struct process {
    pid_t pid = 0, ppid = 0;
    char state = 0;
    std::string program; // its command name, as ps shows it
    std::string pid_ns;  // the PID namespace it is in
};
// The processes below root, however deep, as /proc lists them.
std::vector<process> descendants(pid_t root);
// One of them runs the program named (its command name).
bool has_descendant(pid_t root, const std::string &program);
// What is still running below this process once a run is over, awaited
// (an interrupted run's namespace takes a moment to end), then killed. The
// caller is a subreaper (PR_SET_CHILD_SUBREAPER), so that whatever a run
// leaves behind becomes its child and is seen.
std::string left_behind();

// A run that stops at each of its steps until told to go on: the script
// writes each step's name to the FIFO steps, in the folder that the
// variable steps_var names, and waits for a line from go. The test holds
// both FIFOs open for reading and writing, so that neither side's open
// ever waits for the other.
struct stepped_run {
    std::string dir;
    int steps = -1, go = -1;
    std::string pending; // read from steps, not yet a whole line
    harness::child run;
};
void start_stepped(stepped_run &r, const std::string &command, std::vector<std::string> env = {},
                   const std::string &steps_var = "EXPERIMENT_STEPS",
                   harness::spawn_options opt = {});
// The next step the run has reached, or "" once the run has ended first.
std::string next_step(stepped_run &r);
void go_on(stepped_run &r);
void end_stepped(stepped_run &r);
// A run interrupted at its step number k by sig, sent to the script's own
// PID as a user or a time-out would: it ends with sig's status, and nothing
// it started is left running, a stopped server included. An orphan would
// wait at its step, so none can end by itself first. Where expected names
// a step, that is the one step k must be.
void interrupt_at(const std::string &command, size_t k, int sig, std::vector<std::string> env = {},
                  const std::string &expected = "");
