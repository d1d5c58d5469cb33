// The length probe against servers that answer it badly: a passing refusal
// (503 with Retry-After, a connection closed before any answer), a HEAD
// that describes a page instead of the file, a URL with a space, and the
// Accept-Encoding every request carries. Every case ends with the exact
// file and status 0, or an honest failure.
#include <signal.h>

#include <atomic>

#include "e2e_support.h"
#include "rapello/transfer.h"

namespace rapello_e2e {
namespace {

using rapello_test::path_exists;
using rapello_test::read_file;
using rapello_test::run_program;
using rapello_test::scoped_temp_dir;
using rapello_test::serve_resource;

constexpr std::uint64_t mib = 1048576;

std::size_t count_of(const rapello_test::fault_server& server, const std::string& method,
                     const std::string& range = "*") {
    std::size_t n = 0;
    for (const auto& req : server.requests()) {
        if (req.method == method && (range == "*" || req.header("Range") == range)) ++n;
    }
    return n;
}

// A 503 with Retry-After: 1 and a short page (to a GET only: an answer to
// HEAD has no body).
void send_503(const http_request& req, connection& c) {
    c.send(rapello_test::response_head(
        503, "Busy",
        {{"Retry-After", "1"}, {"Content-Length", "4"}, {"Content-Type", "text/plain"}}));
    if (req.method != "HEAD") c.send("busy");
}

// The first probe request meets a passing trouble, the next is answered:
// the exact file, after one more attempt.
TEST(probe, a_passing_refusal_is_tried_again) {
    const std::uint64_t size = 3 * mib + 17;
    const std::string body = rapello_test::make_pattern(size, 61);
    const struct {
        const char* name;
        bool head_refused;  // HEAD answered 405 always: the GET probes
        std::function<void(const http_request&, connection&)> first;
        const char* method;  // of the request tried again
    } cases[] = {
        {"503 with Retry-After to HEAD", false, send_503, "HEAD"},
        {"429 to HEAD", false,
         [](const http_request&, connection& c) {
             c.send(rapello_test::response_head(429, "Slow down", {{"Content-Length", "0"}}));
         },
         "HEAD"},
        {"closed before any answer to HEAD", false,
         [](const http_request&, connection& c) { c.close(); }, "HEAD"},
        {"503 with Retry-After to the GET probe", true, send_503, "GET"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::atomic<int> probes{0};
        rapello_test::fault_server server([&](const http_request& req, connection& c) {
            if (req.method == "HEAD" && tc.head_refused) {
                c.send(rapello_test::response_head(405, "No", {{"Content-Length", "0"}}));
                return;
            }
            const bool probe = req.method == tc.method &&
                               (req.method == "HEAD" || req.header("Range") == "bytes=0-0");
            if (probe && ++probes == 1) {
                tc.first(req, c);
                return;
            }
            serve_resource(req, c, body);
        });
        scoped_temp_dir dir;
        const auto r = run_program(
            download_args(rapello_test::rapello_testbin(), server.url("/f"), dir.file("f"), 3),
            fast_options(dir.path()));
        EXPECT_FALSE(r.timed_out);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(read_file(dir.file("f")) == body);
        EXPECT_EQ(probes.load(), 2);
        // Three parts after the probe: the file was split as usual.
        std::vector<std::string> seen = ranges_seen(server);
        seen.erase(std::remove(seen.begin(), seen.end(), "bytes=0-0"), seen.end());
        EXPECT_EQ(seen.size(), 3u);
    }
}

// A server that never stops refusing: the probe gives up after as many
// attempts as a part makes, and says why.
TEST(probe, a_refusal_that_lasts_is_an_honest_failure) {
    for (const bool head_refused : {false, true}) {
        SCOPED_TRACE(head_refused ? "GET probe" : "HEAD");
        rapello_test::fault_server server([&](const http_request& req, connection& c) {
            if (req.method == "HEAD" && head_refused) {
                c.send(rapello_test::response_head(405, "No", {{"Content-Length", "0"}}));
                return;
            }
            send_503(req, c);
        });
        scoped_temp_dir dir;
        const auto r = run_program(
            download_args(rapello_test::rapello_testbin(), server.url("/f"), dir.file("f"), 3),
            fast_options(dir.path()));
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "\n\tUnknown Error...\n");
        EXPECT_NE(r.err.find("HTTP 503"), std::string::npos) << r.err;
        EXPECT_FALSE(path_exists(dir.file("f")));
        const std::size_t attempts = rapello::transfer_limits{}.max_attempts;
        EXPECT_EQ(count_of(server, head_refused ? "GET" : "HEAD"), attempts);
    }
}

// The pause before the next attempt ends at once when the user interrupts:
// the program itself (a Retry-After of 30 s is honoured in full) stops
// within a moment of the signal.
TEST(probe, an_interruption_ends_the_pause) {
    std::atomic<int> refused{0};
    rapello_test::fault_server server([&](const http_request&, connection& c) {
        c.send(rapello_test::response_head(503, "Busy",
                                           {{"Retry-After", "30"}, {"Content-Length", "0"}}));
        ++refused;
    });
    scoped_temp_dir dir;
    rapello_test::child_process child;
    rapello_test::run_options opts;
    opts.cwd = dir.path();
    ASSERT_TRUE(child.start(
        download_args(rapello_test::rapello_bin(), server.url("/f"), dir.file("f"), 2), opts))
        << child.error();
    ASSERT_TRUE(eventually([&] { return refused.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into the pause
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(child.send_signal(SIGINT));
    const auto r = child.wait(25);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    EXPECT_FALSE(r.timed_out);
    // Well short of the 30 s pause, with room for a loaded machine.
    EXPECT_LT(took, 15.0);
    EXPECT_EQ(r.status, 128 + SIGINT) << r.out << r.err;
    EXPECT_NE(r.out.find("Interrupted"), std::string::npos) << r.out;
    EXPECT_EQ(refused.load(), 1);
}

// A HEAD answered with a page of its own while a GET is redirected to the
// file: the GET of the first byte is believed, and the file is exact.
TEST(probe, a_head_that_describes_another_page_is_not_believed) {
    const std::uint64_t size = 4 * mib + 3;
    const std::string body = rapello_test::make_pattern(size, 62);
    const std::string page(500, 'p');
    for (const bool page_announces_ranges : {false, true}) {
        SCOPED_TRACE(page_announces_ranges ? "the page announces ranges" : "no Accept-Ranges");
        rapello_test::fault_server server([&](const http_request& req, connection& c) {
            if (req.target == "/real") {
                serve_resource(req, c, body);
                return;
            }
            if (req.method == "HEAD") {
                std::vector<std::pair<std::string, std::string>> head = {
                    {"Content-Type", "text/html; charset=utf-8"},
                    {"Content-Length", std::to_string(page.size())}};
                if (page_announces_ranges) head.push_back({"Accept-Ranges", "bytes"});
                c.send(rapello_test::response_head(200, "OK", head));
                return;
            }
            c.send(rapello_test::response_head(302, "Found",
                                               {{"Location", "/real"}, {"Content-Length", "0"}}));
        });
        scoped_temp_dir dir;
        const auto r = run_program(
            download_args(rapello_test::rapello_testbin(), server.url("/get"), dir.file("f"), 4),
            fast_options(dir.path()));
        EXPECT_FALSE(r.timed_out);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(read_file(dir.file("f")) == body);
        const auto requests = server.requests();
        ASSERT_GE(requests.size(), 3u);
        EXPECT_EQ(requests[0].method, "HEAD");
        // The GET of the first byte goes on the HEAD's connection.
        EXPECT_EQ(requests[1].method, "GET");
        EXPECT_EQ(requests[1].header("Range"), "bytes=0-0");
        EXPECT_EQ(requests[1].connection_id, requests[0].connection_id);
        std::size_t parts_at_real = 0;
        for (const auto& req : requests) {
            if (req.method == "GET" && req.target == "/real" && req.header("Range") != "bytes=0-0")
                ++parts_at_real;
        }
        EXPECT_EQ(parts_at_real, 4u);
    }
}

// A HEAD that gives no length, or does not announce ranges, is confirmed by
// the GET of the first byte: a server that honours ranges anyway gets its
// parts, one that ignores them one plain part.
TEST(probe, a_head_without_ranges_or_length_is_confirmed_by_a_get) {
    const std::uint64_t size = 3 * mib + 1;
    const std::string body = rapello_test::make_pattern(size, 63);
    const struct {
        const char* name;
        bool head_length;
        bool get_ranges;
        std::size_t parts;
    } cases[] = {
        {"no Accept-Ranges, ranges honoured", true, true, 3},
        {"no length, ranges honoured", false, true, 3},
        {"no Accept-Ranges, ranges ignored", true, false, 1},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        rapello_test::fault_server server([&](const http_request& req, connection& c) {
            if (req.method == "HEAD") {
                std::vector<std::pair<std::string, std::string>> head;
                if (tc.head_length) head.push_back({"Content-Length", std::to_string(size)});
                if (!tc.head_length) head.push_back({"Transfer-Encoding", "chunked"});
                c.send(rapello_test::response_head(200, "OK", head));
                return;
            }
            rapello_test::resource_options opts;
            opts.accept_ranges = tc.get_ranges;
            serve_resource(req, c, body, opts);
        });
        scoped_temp_dir dir;
        const auto r = run_program(
            download_args(rapello_test::rapello_testbin(), server.url("/f"), dir.file("f"), 3),
            fast_options(dir.path()));
        EXPECT_FALSE(r.timed_out);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(read_file(dir.file("f")) == body);
        EXPECT_EQ(count_of(server, "GET", "bytes=0-0"), 1u);
        std::size_t downloads = 0;
        for (const auto& req : server.requests())
            if (req.method == "GET" && req.header("Range") != "bytes=0-0") ++downloads;
        EXPECT_EQ(downloads, tc.parts);
    }
}

// A literal space in the path is sent encoded, as browsers send it.
TEST(probe, a_space_in_the_path_is_sent_encoded) {
    const std::uint64_t size = 2 * mib + 9;
    const std::string body = rapello_test::make_pattern(size, 64);
    rapello_test::fault_server server([&](const http_request& req, connection& c) {
        if (req.target != "/my%20file%7B1%7D.bin?q=a%20b") {
            c.send(rapello_test::response_head(404, "Not Found", {{"Content-Length", "0"}}));
            return;
        }
        serve_resource(req, c, body);
    });
    scoped_temp_dir dir;
    const auto r = run_program(download_args(rapello_test::rapello_testbin(),
                                             server.url("/my file{1}.bin?q=a b"), dir.file("f"), 2),
                               fast_options(dir.path()));
    EXPECT_FALSE(r.timed_out);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(read_file(dir.file("f")) == body);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);  // HEAD and two parts
    for (const auto& req : requests) EXPECT_EQ(req.target, "/my%20file%7B1%7D.bin?q=a%20b");
    // The summary names the file, never the URL.
    EXPECT_EQ(r.err.find("my%20"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("my file"), std::string::npos) << r.err;
}

// A line break in the URL never reaches a request line.
TEST(probe, a_line_break_in_the_url_is_refused) {
    rapello_test::fault_server server(
        [&](const http_request& req, connection& c) { serve_resource(req, c, "x"); });
    for (const char* tail : {"/f\r\nX-Evil: 1", "/f\nX-Evil: 1", "/f\rx"}) {
        SCOPED_TRACE(tail);
        scoped_temp_dir dir;
        const auto r = run_program(
            download_args(rapello_test::rapello_testbin(), server.url(tail), dir.file("f"), 2),
            fast_options(dir.path()));
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("URL rejected"), std::string::npos) << r.err;
    }
    EXPECT_EQ(server.requests().size(), 0u);
}

// Every request asks for the bytes as stored, once; a user's own
// Accept-Encoding replaces that line.
TEST(probe, every_request_asks_for_identity) {
    const std::uint64_t size = 3 * mib;
    const std::string body = rapello_test::make_pattern(size, 65);
    const struct {
        const char* name;
        std::vector<std::string> extra;
        std::string expected;
    } cases[] = {
        {"the program's own", {}, "identity"},
        {"the user's", {"--header", "accept-encoding: gzip"}, "gzip"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        rapello_test::fault_server server(
            [&](const http_request& req, connection& c) { serve_resource(req, c, body); });
        scoped_temp_dir dir;
        auto args =
            download_args(rapello_test::rapello_testbin(), server.url("/f"), dir.file("f"), 3);
        args.insert(args.end(), tc.extra.begin(), tc.extra.end());
        const auto r = run_program(args, fast_options(dir.path()));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(read_file(dir.file("f")) == body);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 4u);  // the probe and three parts
        EXPECT_EQ(requests[0].method, "HEAD");
        for (const auto& req : requests) {
            SCOPED_TRACE(req.method + " " + req.header("Range"));
            EXPECT_EQ(req.header("Accept-Encoding"), tc.expected);
            const auto lines =
                std::count_if(req.headers.begin(), req.headers.end(), [](const auto& h) {
                    std::string name = h.first;
                    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) {
                        return static_cast<char>(std::tolower(ch));
                    });
                    return name == "accept-encoding";
                });
            EXPECT_EQ(lines, 1);
        }
    }
}

}  // namespace
}  // namespace rapello_e2e
