/*
 * Runs real child programs and checks what the helpers report about them. run_program feeds and
 * collects a whole run, child_process splits it into start, signal and wait, and run_in_pty gives
 * the child a terminal. All three return a run_result, whose status is the exit code, or 128 plus
 * the signal number for a child that was killed. Most children are short shell scripts, so the
 * expected output can be read from the command, and the last test covers the file helpers.
 */
#include "process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/poll.h>

#include <chrono>

#include "fault_server.h"

namespace rapello_test {
namespace {

TEST(run_program, captures_output_error_and_status) {
    struct row {
        const char* script;
        int status;
        const char* out;
        const char* err;
    };
    // The doubled backslashes leave "\n" for the shell's printf to expand. In the last row the
    // shell sends SIGTERM (15) to itself, so the status is 128 + 15 = 143.
    const row rows[] = {
        {"printf out; printf err >&2; exit 3", 3, "out", "err"},
        {"printf 'a\\nb\\n'", 0, "a\nb\n", ""},
        {"kill -TERM $$", 128 + SIGTERM, "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.script);
        run_result res = run_program({"/bin/sh", "-c", r.script});
        EXPECT_FALSE(res.timed_out);
        EXPECT_EQ(res.status, r.status);
        EXPECT_EQ(res.out, r.out);
        EXPECT_EQ(res.err, r.err);
    }
}

// cat writes back while it is still being fed. A parent that wrote all 3 MiB before reading would
// block once both pipes were full, with cat blocked on its output, so feeding and reading have to
// alternate.
TEST(run_program, feeds_stdin_without_deadlock) {
    // Larger than any pipe buffer in both directions at once.
    const std::string data = make_pattern(3 << 20, 5);
    run_options o;
    o.stdin_data = data;
    run_result res = run_program({"cat"}, o);
    EXPECT_EQ(res.status, 0);
    EXPECT_TRUE(res.out == data) << res.out.size();

    // A child that never reads its input does not take the test down.
    run_result ignoring = run_program({"/bin/sh", "-c", "exec 0<&-; exit 4"}, o);
    EXPECT_EQ(ignoring.status, 4);

    // No data: the child sees end of input at once.
    run_result empty = run_program({"/bin/sh", "-c", "cat; echo end"});
    EXPECT_EQ(empty.out, "end\n");
}

TEST(run_program, applies_environment_and_working_directory) {
    scoped_temp_dir dir;
    run_options o;
    o.env_set = {{"RAPELLO_SELFTEST_VAR", "bar"}};
    o.env_unset = {"HOME"};
    o.cwd = dir.path();
    // "${HOME-unset}" falls back only if the variable does not exist, so a HOME that was merely
    // emptied would fail the comparison.
    run_result res = run_program(
        {"/bin/sh", "-c", "printf '%s|%s|' \"$RAPELLO_SELFTEST_VAR\" \"${HOME-unset}\"; pwd -P"},
        o);
    EXPECT_EQ(res.status, 0) << res.err;
    char real[4096];
    // pwd -P prints the folder with symbolic links resolved, and the temporary folder's path may
    // contain some, so the expected path is resolved in the same way.
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    EXPECT_EQ(res.out, "bar|unset|" + std::string(real) + "\n");
}

// Checks three things about a timeout: the flag is set, the status shows SIGKILL (128 + 9 = 137),
// and output written before the kill is kept.
TEST(run_program, kills_the_whole_group_on_timeout) {
    run_options o;
    o.timeout_s = 0.5;
    // The background sleep holds the output pipe too: only killing the
    // group lets the run end.
    run_result res = run_program({"/bin/sh", "-c", "echo started; sleep 60 & sleep 60"}, o);
    EXPECT_TRUE(res.timed_out);
    EXPECT_EQ(res.status, 128 + SIGKILL);
    EXPECT_EQ(res.out, "started\n");
}

// 127 is what a shell reports for a command it cannot find. As a program may also exit with 127
// itself, the error text has to be there too.
TEST(run_program, reports_a_program_that_cannot_start) {
    run_result res = run_program({"/nonexistent/rapello-selftest-program"});
    EXPECT_EQ(res.status, 127);
    EXPECT_FALSE(res.err.empty());
}

// The script sets its trap before it prints "ready", so the test waits for that word: an earlier
// SIGTERM would kill the shell with 143 instead of 7. The shell runs a trap only once the current
// foreground command ends, hence the short sleeps in its loop.
TEST(child_process, delivers_signals) {
    child_process child;
    ASSERT_TRUE(child.start({"/bin/sh", "-c",
                             "trap 'echo got-term; exit 7' TERM; echo ready; "
                             "while :; do sleep 0.05; done"}))
        << child.error();
    EXPECT_GT(child.pid(), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (child.out_so_far().find("ready") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        ::poll(nullptr, 0, 10);
    }
    ASSERT_EQ(child.out_so_far(), "ready\n");
    EXPECT_TRUE(child.running());
    EXPECT_TRUE(child.send_signal(SIGTERM));
    run_result res = child.wait(30);
    EXPECT_FALSE(res.timed_out);
    EXPECT_EQ(res.status, 7);
    EXPECT_EQ(res.out, "ready\ngot-term\n");
    EXPECT_FALSE(child.running());
    // Once the child has been reaped its pid may belong to another process, so a signal must be
    // refused.
    EXPECT_FALSE(child.send_signal(SIGTERM));
}

// stdin_closed = false keeps the pipe open after the data, so cat never sees the end of input and
// the wait has to time out. The second block has no expectation: a destructor that waited without
// killing would hold the test for the full 60 seconds.
TEST(child_process, open_stdin_and_destructor_kill) {
    run_options o;
    o.stdin_data = "line\n";
    o.stdin_closed = false;
    {
        child_process child;
        // Reads the line, then waits for an end of input that never comes.
        ASSERT_TRUE(child.start({"/bin/sh", "-c", "read x; echo \"[$x]\"; cat"}, o));
        run_result res = child.wait(0.5);
        EXPECT_TRUE(res.timed_out);
        EXPECT_EQ(res.status, 128 + SIGKILL);
        EXPECT_EQ(res.out, "[line]\n");
    }
    {
        child_process child;
        ASSERT_TRUE(child.start({"sleep", "60"}));
        // Destroyed while running: killed and reaped, no hang.
    }
}

// The answers carry no newline, and the helper presses Enter after each one. The expected text
// shows the order too: an answer typed before its prompt would be echoed in the wrong place.
TEST(run_in_pty, types_answers_to_prompts) {
    run_result res = run_in_pty({"/bin/sh", "-c",
                                 "printf 'name: '; read x; printf 'age: '; read y; "
                                 "echo \"got[$x][$y]\""},
                                {"Ann", "41"}, 30);
    EXPECT_FALSE(res.timed_out);
    EXPECT_EQ(res.status, 0);
    // The terminal echoes the typed text and maps "\n" to "\r\n".
    EXPECT_EQ(res.out, "name: Ann\r\nage: 41\r\ngot[Ann][41]\r\n");
}

TEST(run_in_pty, is_a_terminal_of_the_given_size) {
    // The first 30 is the timeout in seconds; the next two numbers are rows and columns, the order
    // in which stty prints them.
    run_result res = run_in_pty({"/bin/sh", "-c", "[ -t 0 ] && [ -t 1 ] && [ -t 2 ] && stty size"},
                                {}, 30, 30, 100);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.out, "30 100\r\n");
}

// ESC [6n asks a terminal where its cursor is, and the helper has to reply as one would. The reply
// ESC [1;1R is 6 bytes without a newline, so the script turns off line mode and reads exactly 6.
// Echo is off to keep the reply out of the output, and tr turns ESC into a visible E.
TEST(run_in_pty, answers_cursor_position_query) {
    run_result res =
        run_in_pty({"/bin/sh", "-c",
                    "stty -icanon -echo min 6 time 50; printf '\\033[6n'; "
                    "r=$(dd bs=6 count=1 2>/dev/null | tr '\\033' E); echo \"reply[$r]\""},
                   {}, 30);
    EXPECT_EQ(res.status, 0);
    EXPECT_NE(res.out.find("reply[E[1;1R]"), std::string::npos) << res.out;
}

TEST(run_in_pty, times_out) {
    run_result res = run_in_pty({"sleep", "60"}, {}, 0.5);
    EXPECT_TRUE(res.timed_out);
    EXPECT_EQ(res.status, 128 + SIGKILL);
}

TEST(files, write_read_and_temp_dir_removal) {
    std::string path;
    {
        scoped_temp_dir dir;
        path = dir.path();
        // The explicit length 4 keeps the leading NUL, where a plain literal would become an empty
        // string. A text-based read or write would lose the tail.
        const std::string data = make_pattern(70000, 2) + std::string("\0end", 4);
        write_file(dir.file("sub.bin"), data);
        EXPECT_TRUE(read_file(dir.file("sub.bin")) == data);
        // Writing nothing over a longer file must truncate it.
        write_file(dir.file("sub.bin"), "");
        EXPECT_EQ(read_file(dir.file("sub.bin")), "");
        scoped_temp_dir other;
        EXPECT_NE(other.path(), path);
    }
    EXPECT_THROW(read_file(path + "/sub.bin"), std::runtime_error);
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace rapello_test
