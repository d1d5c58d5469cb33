// The terminal layer on a pipe, through termprobe: a program of its own, so
// that its standard output really is no terminal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "process.h"

namespace {

std::string termprobe_path() {
    char self[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : "";
    return path.substr(0, path.rfind('/') + 1) + "termprobe";
}

TEST(stdout_terminal, on_a_pipe_only_the_drawing_text_is_written) {
    const std::string probe = termprobe_path();
    ASSERT_EQ(access(probe.c_str(), X_OK), 0) << probe;
    rapello_test::run_options opts;
    opts.timeout_s = 30;
    const rapello_test::run_result result = rapello_test::run_program({probe, "plain"}, opts);
    EXPECT_EQ(result.status, 0) << result.err;
    // Reads give the top-left cell, moves fail, colours and the cursor write
    // nothing: not a single escape byte. The text written through the
    // terminal (" B") comes out in order with what went to std::cout.
    EXPECT_EQ(result.out, "A read 0 0 move 0 B cell 0 0 C\n");
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
}

}  // namespace
