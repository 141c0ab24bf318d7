// Every sample session in the README, the man pages and docs/, read from
// the file itself and run for real, so that text and behaviour cannot
// drift apart. A sample is the code block after a "sample: NAME" marker (an HTML comment
// in the README and docs/, a roff comment in a man page). Shell prompts and
// the terminal's echo of typed text are left out, ports stand as
// placeholders, and NUL bytes show as \0. Where a sample shows one timing
// of several, the run forces it. The experiments force their own timings;
// what varies from run to run in them (counts, queue sizes, addresses) is
// masked on both sides, and what it must satisfy is checked on the run.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "experiment_runs.h"
#include "harness.h"

using namespace harness;

static std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The samples of a file: name, then the lines of its block.
static std::map<std::string, std::vector<std::string>> samples_in(const std::string &path)
{
    std::map<std::string, std::vector<std::string>> found;
    std::vector<std::string> lines = lines_of(file_contents(path));
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string &line = lines[i];
        size_t at = line.find("sample: ");
        if (at == std::string::npos || (line.rfind("<!--", 0) != 0 && line.rfind(".\\\"", 0) != 0))
            continue;
        size_t from = at + 8, to = from;
        while (to < line.size() && (islower((unsigned char)line[to]) || line[to] == '-'))
            to++;
        std::vector<std::string> block;
        size_t j = i + 2; // past the opening ``` or .nf
        for (; j < lines.size() && lines[j] != "```" && lines[j] != ".fi"; j++)
            block.push_back(lines[j]);
        found[line.substr(from, to - from)] = block;
    }
    return found;
}

// What the sample says the program printed.
static std::string shown(const std::vector<std::string> &block,
                         const std::vector<std::string> &typed)
{
    std::string text;
    std::vector<std::string> echoes = typed;
    for (std::string line : block) {
        if (line.rfind("$ ", 0) == 0)
            continue; // a prompt and its command
        auto echo = std::find(echoes.begin(), echoes.end(), line);
        if (echo != echoes.end()) {
            echoes.erase(echo); // the terminal's echo of what was typed
            continue;
        }
        // roff: \e is a backslash, \- a minus.
        for (size_t at = 0; (at = line.find('\\', at)) != std::string::npos; at++)
            if (at + 1 < line.size() && (line[at + 1] == 'e' || line[at + 1] == '-'))
                line.erase(at + (line[at + 1] == 'e' ? 1 : 0), 1);
        text += line + "\n";
    }
    return text;
}

// Program output as a sample shows it.
static std::string as_shown(const std::string &out)
{
    std::string text;
    for (char c : out) {
        if (c == '\0')
            text += "\\0";
        else if (c != '\r')
            text += c;
    }
    return text;
}

static const char digits[] = "0123456789";

// Every run of characters of set that follows prefix, replaced by with;
// a prefix with no such run after it is left as it is.
static std::string masked_after(std::string text, const std::string &prefix, const char *set,
                                const std::string &with)
{
    for (size_t at = 0; (at = text.find(prefix, at)) != std::string::npos;) {
        size_t from = at + prefix.size();
        size_t to = std::min(text.find_first_not_of(set, from), text.size());
        if (to > from)
            text.replace(from, to - from, with);
        at = from;
    }
    return text;
}

// "port =N" and "port=N" with PORT for the number.
static std::string ports_hidden(const std::string &text)
{
    return masked_after(masked_after(text, "port =", digits, "PORT"), "port=", digits, "PORT");
}

struct sample_run {
    std::string output;             // what the program printed
    std::vector<std::string> typed; // lines typed at the terminal
    // What varies from run to run, masked in both the run and the sample.
    std::function<std::string(const std::string &)> masked = [](const std::string &t) { return t; };
    std::string skipped; // why it could not run here, when it could not
};

static std::string run_tool(const std::vector<std::string> &argv, const std::string &input)
{
    child c = spawn(argv, {.stdin_pipe = true});
    if (!input.empty() && write(c.in, input.data(), input.size()) != (ssize_t)input.size())
        ADD_FAILURE() << "could not feed " << argv[0];
    close(c.in);
    c.in = -1;
    EXPECT_NE(wait_exit(c), -1) << argv[0] << " did not end";
    return c.out_seen;
}

// echo_server while `printf abcdef | nc -N 127.0.0.1 8000` runs; the server
// is stopped meanwhile, so the data and the end arrive in one report.
static sample_run echo_nc()
{
    child server = spawn({ECHO_SERVER_BIN});
    close(connect_when_ready(8000));
    EXPECT_TRUE(await_out_contains(server, "client close\n"));
    server.out_seen.clear();
    child nc;
    EXPECT_TRUE(in_one_report(server, 8000, [&] {
        nc = spawn({"/usr/bin/nc", "-N", "127.0.0.1", "8000"}, {.stdin_pipe = true});
        EXPECT_EQ(write(nc.in, "abcdef", 6), 6);
        close(nc.in);
        nc.in = -1;
        // nc connects and sends in its own time; its half-close comes last.
        EXPECT_TRUE(await_tcp([](const std::vector<tcp_socket> &all) {
            for (const auto &t : all)
                if (t.local_port == 8000 && t.state == TCP_CLOSE_WAIT)
                    return true;
            return false;
        }));
    }));
    EXPECT_EQ(wait_exit(nc), 0);
    EXPECT_EQ(nc.out_seen, "abcdef");
    EXPECT_TRUE(await_out_contains(server, "client close\n"));
    kill_child(server);
    // Resumed, the stopped wait returns (EINTR) and prints a trace line of
    // its own: that one is the forcing's, not the session's.
    const std::string trace = "epoll wait _________________\n";
    std::string out = server.out_seen;
    if (out.rfind(trace + trace, 0) == 0)
        out.erase(0, trace.size());
    return {out, {}};
}

static sample_run request_curl()
{
    child server = spawn({REQUEST_SERVER_BIN});
    close(connect_when_ready(8889));
    EXPECT_TRUE(await_out_contains(server, "close or err\n"));
    server.out_seen.clear();
    child curl = spawn(
        {"/usr/bin/curl", "-s", "--noproxy", "*", "-m", "1", "http://127.0.0.1:8889/index.html"});
    EXPECT_EQ(wait_exit(curl), 28) << "curl gives up: no answer";
    EXPECT_TRUE(await_out_contains(server, "close or err\n"));
    kill_child(server);
    return {server.out_seen, {}};
}

// hi typed, then Ctrl-D.
static sample_run console_echo()
{
    child server = spawn({ECHO_SERVER_BIN}, {"/dev/null"});
    close(connect_when_ready(8000));
    child client = spawn({CONSOLE_CLIENT_BIN, "127.0.0.1", "8000"}, {.stdin_pipe = true});
    EXPECT_TRUE(await_out_contains(client, "the client has connected to server\n"));
    EXPECT_EQ(write(client.in, "hi\n", 3), 3);
    EXPECT_TRUE(await_out_contains(client, " from server\n"));
    close(client.in);
    client.in = -1;
    EXPECT_EQ(wait_exit(client), 0);
    kill_child(server);
    return {client.out_seen, {"hi"}};
}

// scripts/run.sh, hi typed, then Ctrl-D: its server's log in a file of
// the test's own.
static sample_run start_run()
{
    std::string log = temp_path("start-run-log");
    child run =
        run_as_printed("scripts/run.sh", {.stdin_pipe = true, .env = {"ECHO_SERVER_LOG=" + log}});
    EXPECT_TRUE(await_out_contains(run, "the client has connected to server\n")) << run.err_seen;
    EXPECT_EQ(write(run.in, "hi\n", 3), 3);
    EXPECT_TRUE(await_out_contains(run, " from server\n"));
    close(run.in);
    run.in = -1;
    int status = wait_exit(run);
    unlink(log.c_str());
    if (status == experiment_cannot_run)
        return {.skipped = "run.sh: " + run.err_seen};
    EXPECT_EQ(status, 0) << run.err_seen;
    return {run.out_seen, {"hi"}};
}

// request_server while `printf 'GET / HTTP/1.0\n\n' | nc -N 127.0.0.1
// 8889` runs: the request and its end print the same whether they come in
// one report or two.
static sample_run request_nc()
{
    child server = spawn({REQUEST_SERVER_BIN});
    close(connect_when_ready(8889));
    EXPECT_TRUE(await_out_contains(server, "close or err\n"));
    server.out_seen.clear();
    child nc = spawn({"/usr/bin/nc", "-N", "127.0.0.1", "8889"}, {.stdin_pipe = true});
    const std::string request = "GET / HTTP/1.0\n\n";
    EXPECT_EQ(write(nc.in, request.data(), request.size()), (ssize_t)request.size());
    close(nc.in);
    nc.in = -1;
    EXPECT_EQ(wait_exit(nc), 0) << nc.err_seen;
    EXPECT_TRUE(await_out_contains(server, "close or err\n"));
    kill_child(server);
    return {server.out_seen, {}};
}

static sample_run console_request()
{
    child server = spawn({REQUEST_SERVER_BIN}, {"/dev/null"});
    close(connect_when_ready(8889));
    std::string out = run_tool({CONSOLE_CLIENT_BIN, "127.0.0.1", "8889"}, "hello there\n");
    kill_child(server);
    return {out, {}};
}

static sample_run console_socat()
{
    child socat =
        spawn({"/usr/bin/socat", "TCP-LISTEN:9000,reuseaddr", "EXEC:tr a-z A-Z"}, {"/dev/null"});
    EXPECT_TRUE(await_listening(9000));
    std::string out = run_tool({CONSOLE_CLIENT_BIN, "127.0.0.1", "9000"}, "hello\n");
    kill_child(socat);
    return {out, {}};
}

// Each line of text as change makes it.
static std::string each_line(const std::string &text,
                             const std::function<std::string(const std::string &)> &change)
{
    std::string out;
    for (const std::string &line : lines_of(text))
        out += change(line) + "\n";
    return out;
}

// A line with its blanks gone and each run of digits an N.
static std::string squeezed(const std::string &line)
{
    std::string out;
    for (char c : line) {
        if (isdigit((unsigned char)c) && !out.empty() && out.back() == 'N')
            continue;
        if (!isblank((unsigned char)c))
            out += isdigit((unsigned char)c) ? 'N' : c;
    }
    return out;
}

// A line of a run's standard error that reads as an error: a tool's or
// the shell's complaint (bash's own start with "LINE: line N:").
static bool alarming(const std::string &line)
{
    std::string lower = line;
    for (char &c : lower)
        c = (char)tolower((unsigned char)c);
    for (const char *word : {"error", "no such file", "not found", "bad array", "unbound variable",
                             "syntax", "cannot", "warning", "denied", "killed", "terminated"})
        if (lower.find(word) != std::string::npos)
            return true;
    size_t at = lower.find(": line ");
    return at != std::string::npos && isdigit((unsigned char)lower[at + 7]);
}

// The experiment's command as its sample prints it ("$ scripts/experiment.sh
// NAME"), run as printed on this build's programs.
static sample_run experiment(const std::string &name, const std::string &page = "experiments",
                             const std::string &kind = "experiment")
{
    std::string command;
    auto samples = samples_in(std::string(SOURCE_DIR) + "/docs/" + page + ".md");
    std::string sample = kind;
    sample += "-";
    sample += name;
    for (const std::string &line : samples[sample])
        if (line.rfind("$ ", 0) == 0)
            command = line.substr(2);
    EXPECT_EQ(command, "scripts/experiment.sh " + name);
    child c = run_as_printed(command);
    int status = wait_exit(c, 100s);
    remove_run_folders(c.err_seen);
    if (status == experiment_cannot_run)
        return {.skipped = name + ": " + c.err_seen};
    EXPECT_EQ(status, 0) << name << " failed: " << c.err_seen;
    // What a learner would take for an error, from the shell, a tool, or
    // the run itself, fails a run that otherwise passed.
    for (const std::string &line : lines_of(c.err_seen))
        EXPECT_FALSE(alarming(line)) << name << " said on stderr: " << line;
    return {.output = c.out_seen};
}

// A number that follows prefix in text, or -1.
static long long number_after(const std::string &text, const std::string &prefix)
{
    size_t at = text.find(prefix);
    return at == std::string::npos ? -1 : strtoll(text.c_str() + at + prefix.size(), nullptr, 10);
}

// The lines that follow a heading ("--- " and title), up to the next one.
static std::vector<std::string> under(const std::string &text, const std::string &title)
{
    std::vector<std::string> lines = lines_of(text), found;
    auto at = std::find(lines.begin(), lines.end(), "--- " + title);
    for (at = at == lines.end() ? at : at + 1; at != lines.end() && at->rfind("--- ", 0) != 0; at++)
        found.push_back(*at);
    return found;
}

static std::string pointers_masked(const std::string &t)
{
    return masked_after(t, "0x", "0123456789abcdef", "...");
}

// The clients' descriptors, in the order their EPOLL_CTL_ADD lines
// register them in a trace.
static std::vector<long long> registered(const std::string &trace)
{
    std::vector<long long> fds;
    const std::string add = "EPOLL_CTL_ADD, ";
    for (size_t at = 0; (at = trace.find(add, at)) != std::string::npos; at += add.size())
        fds.push_back(strtoll(trace.c_str() + at + add.size(), nullptr, 10));
    return fds;
}

// Names for the numbers that follow from the start-up descriptors: the
// epoll descriptor EPFD, each registered client's descriptor FDk, and its
// data word with a bit of state set beside it (FDk+2^31, the cork; FDk+2^32,
// the draining bit). A trace then reads alike whichever numbers the
// descriptors got.
static std::string descriptors_named(const std::string &trace)
{
    std::string t = trace;
    for (const char *call : {"epoll_wait(", "epoll_ctl("})
        t = masked_after(t, call, digits, "EPFD");
    std::map<long long, std::string> names;
    std::vector<long long> fds = registered(t);
    for (size_t k = 0; k < fds.size(); k++) {
        std::string fd = "FD" + std::to_string(k + 1);
        names.emplace(fds[k], fd);
        names.emplace(fds[k] + (1LL << 31), fd + "+2^31");
        names.emplace(fds[k] + (1LL << 32), fd + "+2^32");
    }
    std::string out;
    for (size_t at = 0; at < t.size();) {
        bool starts = isdigit((unsigned char)t[at]) &&
                      (at == 0 || !(isalnum((unsigned char)t[at - 1]) || t[at - 1] == '^'));
        if (!starts) {
            out += t[at++];
            continue;
        }
        size_t to = std::min(t.find_first_not_of(digits, at), t.size());
        auto name = names.find(strtoll(t.c_str() + at, nullptr, 10));
        out += name != names.end() ? name->second : t.substr(at, to - at);
        at = to;
    }
    return out;
}

// A trace's run, read alike whatever the descriptors and the buffers'
// addresses: drain's and arrival's.
static sample_run trace_run(const std::string &name)
{
    sample_run run = experiment(name);
    run.masked = [](const std::string &t) { return descriptors_named(pointers_masked(t)); };
    return run;
}

// The wait that reports both clients draining comes back 159 times with
// no registration between (uniq folds the repeats into one line). How
// often the second client's last waits came back varies; each
// registration's count is compared as it stands, 1.
static sample_run experiment_level_edge()
{
    sample_run run = experiment("level-edge");
    // uniq -c's count, then the line.
    auto count_of = [](const std::string &line) {
        size_t from = std::min(line.find_first_not_of(' '), line.size());
        size_t to = std::min(line.find_first_not_of(digits, from), line.size());
        int count = from == to ? -1 : (int)strtol(line.c_str() + from, nullptr, 10);
        return std::make_pair(count, line.substr(to));
    };
    // The first client reported draining (its word with bit 32 set) beside
    // the other, over and over.
    std::vector<long long> fds = registered(run.output);
    std::string draining_first =
        fds.empty() ? "no registration" : "u64=" + std::to_string(fds[0] + (1LL << 32)) + "}}, {";
    bool found = false;
    for (const std::string &line : lines_of(run.output)) {
        auto [count, rest] = count_of(line);
        // 159 in every run, as the page says why: the first burst's 16,000
        // bytes are 160 reads of 100, one a turn under strace.
        if (rest.rfind(" epoll_wait", 0) == 0 && rest.find(draining_first) != rest.npos) {
            EXPECT_EQ(count, 159) << run.output;
            found = true;
        }
    }
    EXPECT_TRUE(found || !run.skipped.empty()) << run.output;
    run.masked = [count_of](const std::string &t) {
        return descriptors_named(each_line(t, [count_of](const std::string &line) {
            auto [count, rest] = count_of(line);
            return count >= 0 && rest.rfind(" epoll_wait", 0) == 0 ? "N" + rest : line;
        }));
    };
    return run;
}

static sample_run experiment_pipelined()
{
    return experiment("pipelined");
}

// ss's rows: blanks and numbers masked. The server's side has echoes it
// could not send and bytes it has not read, and has not moved while the
// other client was served.
static sample_run experiment_backpressure()
{
    sample_run run = experiment("backpressure");
    if (!run.skipped.empty())
        return run;
    std::vector<std::string> before =
        under(run.output, "ss: the server's side of that connection, its queues in bytes");
    std::vector<std::string> after =
        under(run.output, "ss: the server's side of the first connection again");
    EXPECT_EQ(before, after);
    if (before.size() == 2) {
        std::istringstream row(before[1]);
        std::string state;
        long long recv_q = 0, send_q = 0;
        row >> state >> recv_q >> send_q;
        EXPECT_GT(recv_q, 0) << before[1];
        EXPECT_GT(send_q, 0) << before[1];
    } else {
        ADD_FAILURE() << run.output;
    }
    // Registered reading; once its socket took no more, for EPOLLOUT alone;
    // then for EPOLLIN again, corked or not.
    std::vector<std::string> registrations =
        under(run.output, "echo_server's registrations of the first client: the first, the first "
                          "for EPOLLOUT alone, the next for EPOLLIN (strace)");
    if (registrations.size() == 3) {
        EXPECT_NE(registrations[0].find("EPOLL_CTL_ADD, "), std::string::npos);
        EXPECT_NE(registrations[1].find("{events=EPOLLOUT|EPOLLET, "), std::string::npos);
        EXPECT_NE(registrations[2].find("{events=EPOLLIN"), std::string::npos);
    } else {
        ADD_FAILURE() << run.output;
    }
    // Which echo bytes wait when the socket fills, and whether the turn that
    // follows ends corked, differ from run to run.
    run.masked = [](const std::string &t) {
        return descriptors_named(each_line(t, [](const std::string &line) {
            bool row = line.rfind("State ", 0) == 0 || line.rfind("ESTAB ", 0) == 0;
            if (row)
                return squeezed(line);
            if (line.find("EPOLL_CTL_MOD") == std::string::npos)
                return line;
            std::string m = masked_after(line, "data={", "u0123456789=, ", "WORD");
            for (const char *reading :
                 {"events=EPOLLIN|EPOLLOUT|EPOLLET", "events=EPOLLIN|EPOLLET"})
                if (size_t at = m.find(reading); at != std::string::npos)
                    m.replace(at, strlen(reading), "events=EPOLLIN...");
            return m;
        }));
    };
    return run;
}

// Far fewer segments than the 1,000 sends.
static sample_run experiment_cork()
{
    sample_run run = experiment("cork");
    if (run.skipped.empty()) {
        long long segments = number_after(run.output, "data_segs_out:");
        EXPECT_GE(segments, 1) << run.output;
        EXPECT_LE(segments, 3) << run.output;
    }
    run.masked = [](const std::string &t) {
        return descriptors_named(masked_after(t, "data_segs_out:", digits, "N"));
    };
    return run;
}

static sample_run experiment_shedding()
{
    return experiment("shedding");
}

// What the client got back is no more than the log holds; that it is what
// the log holds, the sample shows (cmp prints nothing).
static sample_run experiment_sigterm()
{
    sample_run run = experiment("sigterm");
    if (!run.skipped.empty())
        return run;
    std::vector<std::string> got = under(run.output, "bytes the client got back (wc -c)");
    std::vector<std::string> logged =
        under(run.output, "bytes of echo in echo_server's log (wc -c)");
    if (got.size() == 1 && logged.size() == 1) {
        EXPECT_GT(std::stoll(got[0]), 0);
        EXPECT_LE(std::stoll(got[0]), std::stoll(logged[0]));
    } else {
        ADD_FAILURE() << run.output;
    }
    run.masked = [](const std::string &t) {
        return each_line(t, [](const std::string &line) {
            bool count = line.size() >= 4 && line.find_first_not_of(digits) == line.npos;
            return count ? std::string("N") : line;
        });
    };
    return run;
}

// The poll server spent at least ten times what echo_server did over the
// same pings, and the idle connections raised its own cost well above what
// they did to echo_server's; the counts and times vary.
static sample_run experiment_idle()
{
    sample_run run = experiment("idle");
    if (!run.skipped.empty())
        return run;
    std::vector<std::string> ratio =
        under(run.output, "how many times more the poll server spent (awk)");
    if (ratio.size() == 1)
        EXPECT_GE(strtod(ratio[0].c_str(), nullptr), 10.0) << run.output;
    else
        ADD_FAILURE() << run.output;
    std::vector<std::string> growth =
        under(run.output,
              "how many times more each spent beside the idle connections than with none (awk)");
    auto grew = [](const std::string &line) {
        return strtod(line.c_str() + line.find(' '), nullptr);
    };
    if (growth.size() == 2 && growth[0].rfind("echo_server ", 0) == 0)
        EXPECT_GT(grew(growth[1]), 2 * grew(growth[0])) << run.output;
    else
        ADD_FAILURE() << run.output;
    run.masked = [](const std::string &t) {
        return each_line(t, [](const std::string &line) {
            // A count the descriptor limit cut down says so after it.
            if (!line.empty() && isdigit((unsigned char)line[0]))
                return std::string("N");
            bool figure = !line.empty() && line.rfind("--- ", 0) != 0;
            return figure ? squeezed(line) : line;
        });
    };
    return run;
}

// A mistake shows on its broken copy and not on the unbroken one (the
// experiment's status says so), as the page shows it. The trace reads
// alike whatever the descriptors and addresses, and the counts and times
// that vary with the machine are masked.
static sample_run mistake(const std::string &name)
{
    sample_run run = experiment(name, "mistakes", "mistake");
    run.masked = [](const std::string &t) {
        return each_line(descriptors_named(pointers_masked(t)), [](const std::string &line) {
            for (const char *varies :
                 {"sent: ", "the wait returned", "the server's time", "pings while"})
                if (line.rfind(varies, 0) == 0)
                    return squeezed(line);
            return line;
        });
    };
    return run;
}

// A variant's page: cores.md for one of more than one process, where its
// sample is, else variants.md.
static std::string variant_page(const std::string &name)
{
    bool of_cores =
        samples_in(std::string(SOURCE_DIR) + "/docs/cores.md").count("variant-" + name) > 0;
    return of_cores ? "cores" : "variants";
}

static sample_run variant(const std::string &name)
{
    sample_run run = experiment(name, variant_page(name), "variant");
    run.masked = [](const std::string &t) {
        // level-echo's counts under a flood vary; its paced ones are exact.
        // A variant of several processes runs as many as the cores allow,
        // up to 4, and the hash spreads connections as it will: its own
        // run checks each count against that number, so the counts under
        // its heading are masked; the patch and the program's are not.
        bool flood = false, processes = false;
        return each_line(
            descriptors_named(pointers_masked(t)), [&flood, &processes](const std::string &line) {
                if (line.rfind("--- ", 0) == 0) {
                    flood = line.find("flooded") != std::string::npos;
                    processes = line.rfind("--- variant: ", 0) == 0;
                }
                bool mode_count = line.rfind("edge ", 0) == 0 || line.rfind("level ", 0) == 0;
                if ((flood && mode_count) || (processes && line.rfind("--- ", 0) != 0))
                    return squeezed(line);
                return line;
            });
    };
    return run;
}

static const std::map<std::string, sample_run (*)()> runs = {
    {"echo-nc", echo_nc},
    {"request-curl", request_curl},
    {"console-echo", console_echo},
    {"console-request", console_request},
    {"console-socat", console_socat},
    {"start-run", start_run},
    {"request-nc", request_nc},
    {"experiment-drain", [] { return trace_run("drain"); }},
    {"experiment-arrival", [] { return trace_run("arrival"); }},
    {"experiment-level-edge", experiment_level_edge},
    {"experiment-pipelined", experiment_pipelined},
    {"experiment-backpressure", experiment_backpressure},
    {"experiment-cork", experiment_cork},
    {"experiment-shedding", experiment_shedding},
    {"experiment-sigterm", experiment_sigterm},
    {"experiment-idle", experiment_idle},
};

struct sample_file {
    const char *path;
    size_t samples;
};

static void PrintTo(const sample_file &f, std::ostream *os)
{
    *os << f.path;
}

class Samples : public testing::TestWithParam<sample_file>
{
};

TEST_P(Samples, ShowWhatTheProgramsPrint)
{
    std::string path = std::string(SOURCE_DIR) + "/" + GetParam().path;
    auto samples = samples_in(path);
    EXPECT_EQ(samples.size(), GetParam().samples) << "samples marked in " << path;
    std::string skipped;
    for (const auto &[name, block] : samples) {
        SCOPED_TRACE(std::string(GetParam().path) + ": sample " + name);
        // An experiment's run whose output does not vary needs no entry.
        auto run = runs.find(name);
        const std::string experiment_sample = "experiment-";
        bool plain = run == runs.end() && name.rfind(experiment_sample, 0) == 0;
        ASSERT_TRUE(plain || run != runs.end()) << "no way to run it";
        sample_run got = plain ? experiment(name.substr(experiment_sample.size())) : run->second();
        if (!got.skipped.empty()) {
            skipped += got.skipped;
            continue;
        }
        EXPECT_EQ(got.masked(ports_hidden(as_shown(got.output))),
                  got.masked(ports_hidden(shown(block, got.typed))));
    }
    if (!skipped.empty())
        GTEST_SKIP() << skipped;
}

INSTANTIATE_TEST_SUITE_P(
    EveryFile, Samples,
    testing::Values(sample_file{"README.md", 5}, sample_file{"man/echo_server.1.in", 1},
                    sample_file{"man/request_server.1.in", 1},
                    sample_file{"man/console_client.1.in", 1}, sample_file{"docs/start.md", 3},
                    // one for each experiment
                    sample_file{"docs/experiments.md", listed_experiments().size()}),
    [](const testing::TestParamInfo<sample_file> &param) {
        std::string name = param.param.path;
        for (char &c : name)
            if (!isalnum((unsigned char)c))
                c = '_';
        return name;
    });

// A mistake's or a variant's run against its page's sample.
static void expect_as_on_page(const std::string &name, const std::string &page,
                              const std::string &kind, sample_run (*run)(const std::string &))
{
    auto samples = samples_in(std::string(SOURCE_DIR) + "/docs/" + page + ".md");
    auto block = samples.find(kind + "-" + name);
    ASSERT_NE(block, samples.end()) << "no sample of " << name << " in docs/" << page << ".md";
    sample_run got = run(name);
    if (!got.skipped.empty())
        GTEST_SKIP() << got.skipped;
    EXPECT_EQ(got.masked(ports_hidden(as_shown(got.output))),
              got.masked(ports_hidden(shown(block->second, got.typed))));
}

static std::string test_name(const testing::TestParamInfo<std::string> &p)
{
    std::string name = p.param;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

// The mistakes, as list names them, each a test of its own: each builds
// two copies and runs both.
class Mistake : public testing::TestWithParam<std::string>
{
};

TEST_P(Mistake, ShowsOnTheBrokenCopyAloneAsThePageSays)
{
    expect_as_on_page(GetParam(), "mistakes", "mistake", mistake);
}

INSTANTIATE_TEST_SUITE_P(Each, Mistake, testing::ValuesIn(listed_experiments("mistakes")),
                         test_name);

// The variants, likewise.
class Variant : public testing::TestWithParam<std::string>
{
};

TEST_P(Variant, ShowsWhatThePageSays)
{
    expect_as_on_page(GetParam(), variant_page(GetParam()), "variant", variant);
}

INSTANTIATE_TEST_SUITE_P(Each, Variant, testing::ValuesIn(listed_experiments("variants")),
                         test_name);

// The names of a page's sections "## NAME: ...", in its order.
static std::vector<std::string> sections_of(const std::string &page)
{
    std::vector<std::string> names;
    for (const std::string &l : lines_of(file_contents(std::string(SOURCE_DIR) + "/" + page))) {
        size_t colon = l.find(": ");
        if (l.rfind("## ", 0) != 0 || colon == std::string::npos)
            continue;
        std::string name = l.substr(3, colon - 3);
        if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") == std::string::npos)
            names.push_back(name);
    }
    return names;
}

static std::string without_backquotes(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), '`'), text.end());
    return text;
}

// The list of experiments is kept once: each is a file of
// scripts/experiments/ and a section of its page, with a sample there, and
// list gives the file's own words in the page's order. The README's table
// is list's first section.
TEST(Experiments, EachIsOneFileAndOneSectionOfItsPageAsListSaysThem)
{
    child list = run_as_printed("scripts/experiment.sh list");
    ASSERT_EQ(wait_exit(list), 0) << list.err_seen;
    // name: what list says it shows; a section's heading follows a blank.
    std::map<std::string, std::string> said;
    bool heading = false;
    for (const std::string &l : lines_of(list.out_seen)) {
        size_t gap = l.find(' ');
        if (!l.empty() && !heading)
            said[l.substr(0, gap)] = l.substr(l.find_first_not_of(' ', gap));
        heading = l.empty();
    }
    std::set<std::string> files;
    for (const auto &f :
         std::filesystem::directory_iterator(std::string(SOURCE_DIR) + "/scripts/experiments")) {
        std::string name = f.path().stem();
        if (name == "helpers")
            continue;
        files.insert(name);
        std::vector<std::string> lines = lines_of(file_contents(f.path()));
        ASSERT_GE(lines.size(), 2u) << f.path();
        EXPECT_EQ("# " + name + ": " + said[name], lines[1]) << f.path();
    }
    // Each of list's sections, and its pages in order.
    struct kind {
        std::vector<const char *> paths;
        const char *sample;
        std::vector<std::string> listed;
    } kinds[] = {
        {{"docs/experiments.md"}, "experiment-", listed_experiments()},
        {{"docs/mistakes.md"}, "mistake-", listed_experiments("mistakes")},
        {{"docs/variants.md", "docs/cores.md"}, "variant-", listed_experiments("variants")}};
    std::set<std::string> sectioned;
    for (const kind &k : kinds) {
        std::vector<std::string> in_order;
        for (const char *path : k.paths) {
            SCOPED_TRACE(path);
            auto samples = samples_in(std::string(SOURCE_DIR) + "/" + path);
            for (const std::string &name : sections_of(path)) {
                in_order.push_back(name);
                sectioned.insert(name);
                EXPECT_EQ(samples.count(k.sample + name), 1u) << name << " has no sample";
            }
        }
        EXPECT_EQ(in_order, k.listed) << "the pages' sections, in order, are what list names";
    }
    EXPECT_EQ(files, sectioned) << "each experiment's file and its section";
    std::set<std::string> named;
    for (const auto &[name, shows] : said)
        named.insert(name);
    EXPECT_EQ(named, files);

    // Its rows "| `NAME` | WHAT IT SHOWS |", for the names list gives.
    std::vector<std::string> table;
    for (const std::string &l : lines_of(file_contents(std::string(SOURCE_DIR) + "/README.md"))) {
        size_t name_end = l.find("` | ");
        if (l.rfind("| `", 0) != 0 || name_end == std::string::npos || l.size() < name_end + 6)
            continue;
        std::string name = l.substr(3, name_end - 3);
        std::string shows = l.substr(name_end + 4, l.size() - name_end - 6);
        if (said.count(name))
            table.push_back(name + ": " + without_backquotes(shows));
    }
    std::vector<std::string> first;
    for (const std::string &name : listed_experiments())
        first.push_back(name + ": " + said[name]);
    EXPECT_EQ(table, first) << "the README's table of experiments";
}

// The version CMake gives the project, the README and the man pages agree.
TEST(Version, IsTheSameEverywhere)
{
    const std::string version = PROJECT_VERSION_TEXT;
    EXPECT_NE(file_contents(std::string(SOURCE_DIR) + "/README.md").find("Version " + version),
              std::string::npos);
    for (const char *page : {"echo_server", "request_server", "console_client"}) {
        std::string first =
            lines_of(file_contents(std::string(BUILD_DIR) + "/man/" + page + ".1"))[0];
        EXPECT_NE(first.find("\"epoll trio " + version + "\""), std::string::npos) << first;
    }
}

// Every relative link in the README and docs/ leads to a file of the
// project, and the README's first screen leads to the start page.
// The targets of a Markdown text's links and pictures, without their
// anchors, that name no file in folder; a count of those that do goes to
// *found.
static std::vector<std::string> broken_links(const std::string &text,
                                             const std::filesystem::path &folder, size_t *found)
{
    std::vector<std::string> broken;
    for (size_t at = 0; (at = text.find("](", at)) != std::string::npos;) {
        at += 2;
        std::string target = text.substr(at, text.find_first_of(")#", at) - at);
        if (target.empty() || target.find("://") != std::string::npos)
            continue;
        if (std::filesystem::exists(folder / target))
            ++*found;
        else
            broken.push_back(target);
    }
    return broken;
}

TEST(Docs, EveryLinkLeadsToAFile)
{
    namespace fs = std::filesystem;
    std::vector<std::string> pages = {"README.md"};
    for (const auto &entry : fs::directory_iterator(std::string(SOURCE_DIR) + "/docs"))
        if (entry.path().extension() == ".md")
            pages.push_back("docs/" + entry.path().filename().string());
    for (const std::string &page : pages) {
        std::string text = file_contents(std::string(SOURCE_DIR) + "/" + page);
        size_t found = 0;
        EXPECT_EQ(broken_links(text, fs::path(SOURCE_DIR) / fs::path(page).parent_path(), &found),
                  std::vector<std::string>{})
            << page;
    }
    std::vector<std::string> readme =
        lines_of(file_contents(std::string(SOURCE_DIR) + "/README.md"));
    readme.resize(std::min<size_t>(readme.size(), 25));
    std::string first_screen;
    for (const std::string &line : readme)
        first_screen += line + "\n";
    EXPECT_NE(first_screen.find("](docs/start.md)"), std::string::npos) << first_screen;
}

// Each test the start page's table of guards names as the one that shows
// a fault is a test of this build's.
TEST(Docs, EveryTestTheStartPageNamesIsATest)
{
    child list = spawn({"/usr/bin/ctest", "-N", "--test-dir", BUILD_DIR});
    ASSERT_EQ(wait_exit(list), 0) << list.err_seen;
    std::string page = file_contents(std::string(SOURCE_DIR) + "/docs/start.md");
    size_t named = 0;
    for (size_t at = 0; (at = page.find("test", at)) != std::string::npos; at++) {
        size_t open = page.find_first_not_of("s ", at + 4);
        if (open == std::string::npos || page[open] != '`')
            continue;
        for (size_t from = open; from != std::string::npos && page[from] == '`';) {
            size_t close = page.find('`', from + 1);
            std::string name = page.substr(from + 1, close - from - 1);
            named++;
            EXPECT_NE(list.out_seen.find(name), std::string::npos) << name << " is no test";
            from = page.compare(close + 1, 3, ", `") == 0 ? close + 3 : std::string::npos;
        }
    }
    EXPECT_GE(named, 10u) << "the table's tests were not found on the page";
}

// What the package installs, installed into a folder of the test's own:
// every link and picture of every document there leads to a file there.
TEST(Docs, EveryLinkOfTheInstalledDocumentsLeadsToAFile)
{
    namespace fs = std::filesystem;
    std::string prefix = temp_path("installed");
    child install =
        spawn({"/bin/sh", "-c", "exec cmake --install \"$0\" --prefix \"$1\"", BUILD_DIR, prefix});
    ASSERT_EQ(wait_exit(install, 120s), 0) << install.out_seen << install.err_seen;
    fs::path doc = fs::path(prefix) / "share/doc/epoll-trio";
    std::set<std::string> pages;
    for (const auto &entry : fs::directory_iterator(doc)) {
        const fs::path &p = entry.path();
        if (p.extension() != ".gz" || p.stem().extension() != ".md")
            continue;
        pages.insert(p.filename().string());
        child text = spawn({"/bin/sh", "-c", "exec zcat \"$0\"", p.string()});
        ASSERT_EQ(wait_exit(text), 0) << text.err_seen;
        size_t found = 0;
        EXPECT_EQ(broken_links(text.out_seen, doc, &found), std::vector<std::string>{})
            << p.filename() << " as installed";
        // Each page links to another, or shows a picture.
        EXPECT_GT(found, 0u) << p.filename() << ": no link followed";
    }
    EXPECT_EQ(pages, (std::set<std::string>{"README.md.gz", "design.md.gz", "experiments.md.gz",
                                            "mistakes.md.gz", "performance.md.gz", "start.md.gz",
                                            "variants.md.gz", "cores.md.gz"}));
    fs::remove_all(prefix);
}
