// The display of the program itself, run on pipes against a local server:
// the messages and the progress lines on standard error, nothing drawn.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fault_server.h"
#include "process.h"

namespace {

using std::chrono::milliseconds;

// What a progress line says: the file's name, then the figures; the seconds
// into the run in group 3; the time left where the length is known.
const std::regex progress_with_share(
    R"(rapello: f: [0-9.]+ (B|KiB|MiB) of 2\.0 MiB \([0-9]+ %\) at [0-9.]+ (B|KiB|MiB)/s, ([0-9]+\.[0-9]) s, ETA ([0-9]+:[0-9]{2}|--:--))");
const std::regex progress_without_share(
    R"(rapello: g: [0-9.]+ (B|KiB|MiB) at [0-9.]+ (B|KiB|MiB)/s, ([0-9]+\.[0-9]) s)");

// The seconds of every line of err that is a progress line in that form.
std::vector<double> progress_times(const std::string& err, const std::regex& form, int group) {
    std::vector<double> times;
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_match(line, m, form)) {
            times.push_back(std::stod(m[static_cast<std::size_t>(group)].str()));
        }
    }
    return times;
}

TEST(on_pipes, segments_write_only_the_messages_and_progress_lines_to_standard_error) {
    // 2 MiB in two parts, each sent in 32 pieces a quarter second apart:
    // about eight seconds.
    const std::string body = rapello_test::make_pattern(2 * 1048576, 31);
    rapello_test::fault_server server(
        [&](const rapello_test::http_request& req, rapello_test::connection& c) {
            rapello_test::resource_options o;
            o.chunk = 32768;
            o.chunk_delay = milliseconds(260);
            rapello_test::serve_resource(req, c, body, o);
        });
    rapello_test::scoped_temp_dir dir;
    rapello_test::run_options opts;
    opts.timeout_s = 60;
    const auto r = rapello_test::run_program(
        {rapello_test::rapello_bin(), server.url("/f"), dir.file("f"), "--parts", "2"}, opts);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rapello_test::read_file(dir.file("f")), body);
    // A complete segmented run has no message of its own.
    EXPECT_EQ(r.out, "");
    const std::vector<double> times = progress_times(r.err, progress_with_share, 3);
    ASSERT_GE(times.size(), 2u) << r.err;
    EXPECT_GE(times[0], 2.0) << r.err;
    for (std::size_t i = 1; i < times.size(); ++i) {
        // Five seconds apart, give or take the rounding of the figures.
        EXPECT_GE(times[i] - times[i - 1], 4.85) << r.err;
    }
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
}

TEST(on_pipes, one_plain_transfer_keeps_its_label_and_logs_without_a_share) {
    // No length: one plain transfer, 12 pieces a quarter second apart.
    const std::string body = rapello_test::make_pattern(12 * 65536, 32);
    rapello_test::fault_server server(
        [&](const rapello_test::http_request& req, rapello_test::connection& c) {
            if (req.method == "HEAD") {
                c.send(rapello_test::response_head(200, "OK", {{"Content-Length", "0"}}));
                return;
            }
            c.send(rapello_test::response_head(200, "OK", {{"Connection", "close"}}));
            for (std::size_t at = 0; at < body.size(); at += 65536) {
                if (at > 0 && !c.wait_for(milliseconds(250))) return;
                if (!c.send(std::string_view(body).substr(at, 65536))) return;
            }
            c.close();
        });
    rapello_test::scoped_temp_dir dir;
    rapello_test::run_options opts;
    opts.timeout_s = 60;
    const auto r = rapello_test::run_program(
        {rapello_test::rapello_bin(), server.url("/g"), dir.file("g"), "--parts", "4"}, opts);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rapello_test::read_file(dir.file("g")), body);
    EXPECT_EQ(r.out, "\n\tDownloading : \tDone...\n");
    const std::vector<double> times = progress_times(r.err, progress_without_share, 3);
    ASSERT_GE(times.size(), 1u) << r.err;
    EXPECT_GE(times[0], 2.0);
    EXPECT_FALSE(std::regex_search(r.err, std::regex(R"(rapello: [^\n]* \([0-9]+ %\))"))) << r.err;
}

}  // namespace
