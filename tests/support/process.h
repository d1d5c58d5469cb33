// Running the program under test (or any other program) as a child process,
// with every wait bounded.
//
// Children are started in their own process group; on a time-out the whole
// group gets SIGKILL, so a grandchild cannot hold the output pipes open.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "files.h"

namespace rapello_test {

struct run_options {
    std::string stdin_data;    // written to the child's stdin
    bool stdin_closed = true;  // close stdin (EOF) after stdin_data; false keeps it
                               // open until the child ends or is killed
    std::vector<std::pair<std::string, std::string>> env_set;  // added or replaced
    std::vector<std::string> env_unset;                        // removed
    std::string cwd;        // working directory; empty = the test's own
    double timeout_s = 60;  // run_program: SIGKILL to the group after this
};

struct run_result {
    int status = -1;         // exit code, or 128+signal when killed by a signal
    std::string out, err;    // everything written to stdout / stderr
    bool timed_out = false;  // true when the time-out killed it
};

// Runs argv[0] (looked up in PATH when it has no '/'), waits for it to end
// and its pipes to close, and returns what it printed. A program that cannot
// be started gives status 127 and a message in err.
run_result run_program(const std::vector<std::string>& argv, const run_options& opts = {});

// A child that runs while the test does something else (e.g. sends a signal).
// stdout/stderr are drained by a background thread, so the child never blocks
// on a full pipe. The destructor kills the group with SIGKILL and reaps it.
class child_process {
public:
    child_process();
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    // False (with the reason in error()) when the program cannot be started.
    // opts.timeout_s is not used here; wait() takes its own.
    bool start(const std::vector<std::string>& argv, const run_options& opts = {});
    pid_t pid() const;
    // Sends sig to the child itself (not its group). False if it has ended.
    bool send_signal(int sig);
    // True while the child has not been reaped yet.
    bool running() const;
    // Output gathered so far (copies; safe while the child runs).
    std::string out_so_far() const;
    std::string err_so_far() const;
    // Waits up to timeout_s for the end; on time-out kills the group
    // (timed_out = true). Later calls return the same result.
    run_result wait(double timeout_s);
    const std::string& error() const;

private:
    struct state;
    std::shared_ptr<state> st_;
};

// Runs argv on a new pseudo-terminal of rows x cols as its controlling
// terminal (stdin, stdout and stderr). Each input line is typed followed by
// "\r" once the program's output has settled (no new output for a short
// moment) or ends in what looks like a prompt; a cursor-position query
// (ESC[6n) is answered with ESC[1;1R. Returns everything the terminal showed
// in `out` (the line discipline turns "\n" into "\r\n" and echoes the typed
// input), `err` empty, and the status. TERM is set to "xterm" if unset.
run_result run_in_pty(const std::vector<std::string>& argv,
                      const std::vector<std::string>& input_lines, double timeout_s, int rows = 24,
                      int cols = 80);

// Paths of the program and of its test build.
std::string rapello_bin();
std::string rapello_testbin();

}  // namespace rapello_test
