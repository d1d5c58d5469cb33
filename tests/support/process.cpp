/*
 * Runs programs for tests, over pipes or on a pseudo-terminal, and collects their output and exit
 * status. child_process::start spawns the program in its own process group and hands the pipes to
 * an io thread, which feeds stdin, gathers output and reaps the child. That thread and the methods
 * that ask for output or status meet in a shared state under its mutex, and wait() blocks until
 * the thread reports that it has finished. run_in_pty needs no thread: one loop in the caller
 * reads the terminal, types the input lines and reaps the child.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace rapello_test {

namespace {

using clock_type = std::chrono::steady_clock;

// Follows the shell: exit code 3 gives 3, death by SIGKILL (9) gives 137.
int decode_status(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

// Moves fd above the standard descriptors: when the test runs with stdin or
// stdout closed, pipe() may hand out 0..2, and a dup2 onto itself would keep
// the close-on-exec flag.
int lift_fd(int fd) {
    if (fd > 2) return fd;
    // Takes the lowest free number from 3 up, still close-on-exec; -1 on failure, which make_pipe
    // checks.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

bool make_pipe(int fds[2]) {
    // Close-on-exec from the start, so a child spawned by another thread at that moment cannot
    // inherit an end and hold off end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    fds[0] = lift_fd(fds[0]);
    fds[1] = lift_fd(fds[1]);
    return fds[0] >= 0 && fds[1] >= 0;
}

// The inherited environment without the names to unset or replace, then env_set. A name in both
// lists ends up set.
std::vector<std::string> build_env(const run_options& opts) {
    std::vector<std::string> env;
    auto name_of = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
    for (char** e = environ; e && *e; ++e) {
        std::string kv = *e;
        std::string name = name_of(kv);
        bool drop = false;
        for (const auto& u : opts.env_unset) drop = drop || u == name;
        // Dropping the inherited entry leaves one value per replaced name; with duplicates, the
        // reader would decide which counts.
        for (const auto& s : opts.env_set) drop = drop || s.first == name;
        if (!drop) env.push_back(kv);
    }
    for (const auto& [k, v] : opts.env_set) env.push_back(k + "=" + v);
    return env;
}

// The pointers lead into v's strings, so v must outlive the result and stay unchanged. The final
// null ends the array for exec.
std::vector<char*> c_strings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// The -1 tells the io loop that this end is gone and makes a second call harmless.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// child_process

struct child_process::state {
    // Set before the io thread starts and not changed afterwards, so it can be read without mu.
    pid_t pid = -1;
    // Once start() has handed them over, only the io thread uses these; -1 means closed.
    int in_fd = -1, out_fd = -1, err_fd = -1;
    std::string stdin_data;
    bool stdin_closed = true;

    // Guards the output, reaped, status, finished and timed_out while the io thread runs.
    mutable std::mutex mu;
    std::condition_variable cv;
    std::string out, err;
    // Comes before finished: the process is gone, but its last output may still sit in the pipes.
    bool reaped = false;
    int status = -1;
    bool finished = false;  // reaped and pipes drained; the io thread has ended
    bool timed_out = false;
    std::atomic<bool> abandon{false};  // stop reading pipes a grandchild keeps open
    std::string error;
    std::thread io;

    void io_loop();
    // The caller holds mu, so the io thread cannot reap the child between the check and the kill.
    // The negative pid reaches descendants that stayed in the group.
    void kill_group_locked() {
        // Only while not reaped: afterwards the id may belong to someone else.
        if (!reaped && pid > 0) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
        }
    }
};

void child_process::state::io_loop() {
    // A child that exits without reading its input would otherwise kill the
    // whole test with SIGPIPE; blocked here, the write just fails with EPIPE.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    std::size_t in_off = 0;
    // With nothing to send, the child sees end of file at once instead of waiting for input.
    if (stdin_data.empty() && stdin_closed) close_fd(in_fd);
    // A blocking write to a child that does not read would stop the loop from draining output, and
    // the two could wait for each other forever.
    if (in_fd >= 0) ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) | O_NONBLOCK);
    clock_type::time_point reaped_at{};
    for (;;) {
        pollfd p[3];
        int n = 0;
        int idx_out = -1, idx_err = -1, idx_in = -1;
        if (out_fd >= 0) p[idx_out = n++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0) p[idx_err = n++] = {err_fd, POLLIN, 0};
        // Polled only while data is left: an idle pipe is nearly always writable and would make
        // the loop spin.
        if (in_fd >= 0 && in_off < stdin_data.size()) p[idx_in = n++] = {in_fd, POLLOUT, 0};
        if (n > 0) {
            ::poll(p, static_cast<nfds_t>(n), 50);
        } else {
            ::poll(nullptr, 0, 20);
        }
        // One read per pass, done outside the lock; mu is held only for the append.
        auto drain = [this](int& fd, std::string& sink) {
            char buf[65536];
            ssize_t r = ::read(fd, buf, sizeof buf);
            if (r > 0) {
                std::lock_guard<std::mutex> lock(mu);
                sink.append(buf, static_cast<std::size_t>(r));
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                close_fd(fd);
            }
        };
        // Any event counts, not just POLLIN: a hangup alone must also reach read, which returns 0
        // and closes the end.
        if (idx_out >= 0 && p[idx_out].revents) drain(out_fd, out);
        if (idx_err >= 0 && p[idx_err].revents) drain(err_fd, err);
        if (idx_in >= 0 && p[idx_in].revents) {
            ssize_t w = ::write(in_fd, stdin_data.data() + in_off, stdin_data.size() - in_off);
            // A write may take only part: of 100000 bytes, 65536 may go first, and the next pass
            // sends the other 34464.
            if (w > 0) {
                in_off += static_cast<std::size_t>(w);
            } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
                close_fd(in_fd);  // the child closed its stdin
            }
        }
        // Gives the child end of file after the last byte. With stdin_closed false the pipe stays
        // open until the child is reaped.
        if (in_fd >= 0 && stdin_closed && in_off >= stdin_data.size()) close_fd(in_fd);

        {
            std::lock_guard<std::mutex> lock(mu);
            if (!reaped) {
                int ws = 0;
                pid_t r = ::waitpid(pid, &ws, WNOHANG);
                // ECHILD means the child was already collected elsewhere; its status is lost and
                // becomes -1.
                if (r == pid || (r < 0 && errno == ECHILD)) {
                    reaped = true;
                    status = r == pid ? decode_status(ws) : -1;
                    reaped_at = clock_type::now();
                    cv.notify_all();
                }
            }
        }
        // Only this thread writes reaped, so it can read it here without mu.
        if (reaped) {
            close_fd(in_fd);
            bool pipes_done = out_fd < 0 && err_fd < 0;
            // A grandchild that outlives the child may keep the pipes open;
            // give it a moment, then stop reading.
            if (pipes_done || abandon.load() ||
                clock_type::now() - reaped_at > std::chrono::seconds(5)) {
                break;
            }
        }
    }
    close_fd(out_fd);
    close_fd(err_fd);
    close_fd(in_fd);
    std::lock_guard<std::mutex> lock(mu);
    // Set last, after the pipes are closed, so whoever sees it has the complete output.
    finished = true;
    cv.notify_all();
}

child_process::child_process() : st_(std::make_shared<state>()) {}

// Does nothing if no program started or wait() has already joined. Otherwise it kills the group
// and joins, with abandon cutting short the grace time for open pipes. The lock is released before
// the join because the io loop needs it to finish.
child_process::~child_process() {
    if (!st_->io.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(st_->mu);
        st_->kill_group_locked();
    }
    st_->abandon = true;
    st_->io.join();
}

bool child_process::start(const std::vector<std::string>& argv, const run_options& opts) {
    // One object runs one program, but a failed spawn leaves both fields untouched, so start() can
    // be called again.
    if (st_->pid > 0 || st_->io.joinable()) {
        st_->error = "child_process already started";
        return false;
    }
    if (argv.empty()) {
        st_->error = "empty argv";
        return false;
    }
    int in[2], out[2], err[2];
    if (!make_pipe(in) || !make_pipe(out) || !make_pipe(err)) {
        st_->error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copies at 0, 1 and 2 lose close-on-exec and survive exec; the original ends close there.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // Changes directory in the child only; the test's own is shared by all its threads.
    if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 makes the child leader of a new group whose id is its pid, so killing the group
    // spares the test.
    posix_spawnattr_setpgroup(&attr, 0);
    // The test runner may block or ignore signals; the child starts clean.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // Copies, because c_strings needs writable strings; they must live until the spawn returns.
    std::vector<std::string> args = argv;
    std::vector<std::string> env = build_env(opts);
    std::vector<char*> c_args = c_strings(args);
    std::vector<char*> c_env = c_strings(env);
    pid_t pid = -1;
    // Searches PATH and returns the error number instead of setting errno.
    int rc = posix_spawnp(&pid, args[0].c_str(), &fa, &attr, c_args.data(), c_env.data());
    posix_spawn_file_actions_destroy(&fa);
    // The child's pipe ends are closed next: while the parent held a write end of out or err,
    // reading it would never reach end of file.
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        st_->error = "cannot start " + args[0] + ": " + std::strerror(rc);
        return false;
    }
    // Everything the io loop uses is filled in before the thread starts.
    st_->pid = pid;
    st_->in_fd = in[1];
    st_->out_fd = out[0];
    st_->err_fd = err[0];
    st_->stdin_data = opts.stdin_data;
    st_->stdin_closed = opts.stdin_closed;
    // The thread holds its own reference to the state, not to the child_process.
    std::shared_ptr<state> s = st_;
    st_->io = std::thread([s] { s->io_loop(); });
    return true;
}

pid_t child_process::pid() const { return st_->pid; }

bool child_process::send_signal(int sig) {
    std::lock_guard<std::mutex> lock(st_->mu);
    // After reaping, the number may belong to another process. Unlike the kill on timeout, this
    // signals the child alone, not its group.
    if (st_->pid <= 0 || st_->reaped) return false;
    return ::kill(st_->pid, sig) == 0;
}

// Can stay true for a poll round after the real exit, until the io loop reaps the child.
bool child_process::running() const {
    std::lock_guard<std::mutex> lock(st_->mu);
    return st_->pid > 0 && !st_->reaped;
}

std::string child_process::out_so_far() const {
    std::lock_guard<std::mutex> lock(st_->mu);
    return st_->out;
}

std::string child_process::err_so_far() const {
    std::lock_guard<std::mutex> lock(st_->mu);
    return st_->err;
}

const std::string& child_process::error() const { return st_->error; }

run_result child_process::wait(double timeout_s) {
    run_result r;
    // No thread and never finished means that start() failed or was not called.
    if (!st_->io.joinable() && !st_->finished) {
        r.status = 127;
        r.err = st_->error;
        return r;
    }
    auto deadline = clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                            std::chrono::duration<double>(timeout_s));
    {
        std::unique_lock<std::mutex> lock(st_->mu);
        if (!st_->cv.wait_until(lock, deadline, [&] { return st_->finished; })) {
            // Not set when the child has exited and only a grandchild still holds the pipes.
            if (!st_->reaped) st_->timed_out = true;
            st_->kill_group_locked();
            st_->abandon = true;
            // SIGKILL cannot be caught; the end follows within the io loop's
            // next rounds. The bound only guards against a stuck kernel.
            st_->cv.wait_for(lock, std::chrono::seconds(20), [&] { return st_->finished; });
        }
    }
    // A repeated wait() finds nothing to join and returns the stored result again.
    if (st_->io.joinable()) st_->io.join();
    std::lock_guard<std::mutex> lock(st_->mu);
    r.status = st_->status;
    r.out = st_->out;
    r.err = st_->err;
    r.timed_out = st_->timed_out;
    return r;
}

run_result run_program(const std::vector<std::string>& argv, const run_options& opts) {
    child_process child;
    if (!child.start(argv, opts)) {
        run_result r;
        r.status = 127;
        r.err = child.error();
        return r;
    }
    return child.wait(opts.timeout_s);
}

// ---------------------------------------------------------------------------
// pseudo-terminal

run_result run_in_pty(const std::vector<std::string>& argv,
                      const std::vector<std::string>& input_lines, double timeout_s, int rows,
                      int cols) {
    // The program's stdout and stderr share the terminal, so both land in r.out; r.err only tells
    // why nothing could be started.
    run_result r;
    if (argv.empty()) {
        r.status = 127;
        r.err = "empty argv";
        return r;
    }
    // Everything the child needs is prepared before fork: after it only
    // async-signal-safe calls are allowed, as other threads may hold locks.
    std::vector<std::string> args = argv;
    run_options env_opts;
    if (!std::getenv("TERM")) env_opts.env_set.emplace_back("TERM", "xterm");
    std::vector<std::string> env = build_env(env_opts);
    std::vector<char*> c_args = c_strings(args);
    std::vector<char*> c_env = c_strings(env);
    sigset_t none;
    sigemptyset(&none);

    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    int master = -1;
    // The child gets the terminal as its standard descriptors and leads a new session and group,
    // so the group kill below works here too.
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) {
        r.status = 127;
        r.err = std::string("forkpty: ") + std::strerror(errno);
        return r;
    }
    if (pid == 0) {
        // Ignored signals and the signal mask survive exec, so both are reset.
        for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execvpe(c_args[0], c_args.data(), c_env.data());
        // Reached only when exec failed. The text goes to the terminal and so into r.out, with
        // status 127.
        static const char msg[] = "exec failed\n";
        ssize_t ignored = ::write(2, msg, sizeof msg - 1);
        (void)ignored;
        ::_exit(127);
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);

    using std::chrono::milliseconds;
    const auto start = clock_type::now();
    const auto deadline = start + std::chrono::duration_cast<clock_type::duration>(
                                      std::chrono::duration<double>(timeout_s));
    auto last_output = start;
    auto last_send = start;
    std::size_t send_mark = 0;  // out.size() when the last line was typed
    std::string echo;           // what the terminal echoes for that line
    std::size_t next_line = 0;
    std::size_t answered = 0;
    // A program that sends this waits for a terminal's reply; the fixed answer below says row 1,
    // column 1.
    const std::string query = "\x1b[6n";
    // These come in either order, and a normal end needs both.
    bool eof = false, reaped = false;
    int wstatus = 0;
    clock_type::time_point reaped_at{};

    for (;;) {
        auto now = clock_type::now();
        if (now >= deadline) {
            r.timed_out = true;
            break;
        }
        if (!eof) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                char buf[4096];
                ssize_t n = ::read(master, buf, sizeof buf);
                if (n > 0) {
                    r.out.append(buf, static_cast<std::size_t>(n));
                    last_output = clock_type::now();
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                    eof = true;  // EIO: every holder of the terminal has closed it
                }
            }
        } else {
            ::poll(nullptr, 0, 10);
        }
        // Answer every cursor-position query seen so far.
        std::size_t count = 0;
        // Searching the whole output also finds a query split over two reads; answered keeps each
        // to one reply.
        for (std::size_t at = r.out.find(query); at != std::string::npos;
             at = r.out.find(query, at + 1)) {
            ++count;
        }
        for (; answered < count; ++answered) {
            ssize_t ignored = ::write(master, "\x1b[1;1R", 6);
            (void)ignored;
        }
        now = clock_type::now();
        if (!eof && next_line < input_lines.size()) {
            // Output after the last typed line that is more than its echo.
            std::string_view fresh = std::string_view(r.out).substr(send_mark);
            // After "yes" is typed, "ye" is still just a part of the echo "yes\r\n", while
            // "yes\r\nName: " is longer and counts as new output.
            bool only_echo =
                echo.compare(0, fresh.size(), fresh) == 0 && fresh.size() <= echo.size();
            bool has_new = !fresh.empty() && !only_echo;
            auto quiet = now - last_output;
            bool prompt_like = has_new && r.out.back() != '\n';
            // Output without a final newline looks like a prompt and needs 60 ms of silence, other
            // output 300 ms.
            bool send = (has_new && prompt_like && quiet >= milliseconds(60)) ||
                        (has_new && quiet >= milliseconds(300)) ||
                        // A program that reads without prompting still gets its input.
                        (now - last_send >= milliseconds(3000) && quiet >= milliseconds(300));
            if (send) {
                // Enter sends a carriage return, which a terminal in its default mode turns into a
                // newline.
                std::string line = input_lines[next_line++] + "\r";
                const char* data = line.data();
                std::size_t left = line.size();
                while (left > 0) {
                    ssize_t w = ::write(master, data, left);
                    if (w < 0 && errno == EINTR) continue;
                    if (w <= 0) break;
                    data += w;
                    left -= static_cast<std::size_t>(w);
                }
                // Output up to here came before this line, so only what follows can trigger the
                // next one.
                send_mark = r.out.size();
                echo = input_lines[next_line - 1] + "\r\n";
                last_send = now;
            }
        }
        if (!reaped) {
            pid_t w = ::waitpid(pid, &wstatus, WNOHANG);
            if (w == pid) {
                reaped = true;
                reaped_at = clock_type::now();
            }
        }
        if (reaped && eof) break;
        // A leftover holder of the terminal must not keep us reading.
        if (reaped && clock_type::now() - reaped_at > milliseconds(2000)) break;
    }
    // Only the timeout leaves the loop with the child unreaped. The blocking waitpid leaves no
    // zombie and fills in wstatus, usually giving 137.
    if (!reaped) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &wstatus, 0);
    }
    ::close(master);
    r.status = decode_status(wstatus);
    return r;
}

// ---------------------------------------------------------------------------
// programs

std::string rapello_bin() { return RAPELLO_BIN; }
// Fixed when this code is compiled, like the path above.
std::string rapello_testbin() { return RAPELLO_TESTBIN; }

}  // namespace rapello_test
