// The length probe against servers that answer it badly: a passing refusal
// (503 with Retry-After, a connection closed before any answer), a HEAD
// that lies or is refused (never asked: the probe is the first part's own
// GET from byte 0), a whole answer where a range was asked for, a URL with
// a space, and the Accept-Encoding every request carries. Every case ends
// with the exact file and status 0, or an honest failure.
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

// The probe of a download in parts (as every one here is): the GET of the
// first mebibyte, whose answer the first part takes over.
const std::string probe_range = first_request_range(3);

// A 503 with Retry-After: 1 and a short page.
void send_503(const http_request&, connection& c) {
    c.send(rapello_test::response_head(
        503, "Busy",
        {{"Retry-After", "1"}, {"Content-Length", "4"}, {"Content-Type", "text/plain"}}));
    c.send("busy");
}

// The first probe meets a passing trouble, the next is answered: the exact
// file, after one more attempt, whose answer goes on as the first part.
TEST(probe, a_passing_refusal_is_tried_again) {
    const std::uint64_t size = 3 * mib + 17;
    const std::string body = rapello_test::make_pattern(size, 61);
    const struct {
        const char* name;
        std::function<void(const http_request&, connection&)> first;
    } cases[] = {
        {"503 with Retry-After", send_503},
        {"429",
         [](const http_request&, connection& c) {
             c.send(rapello_test::response_head(429, "Slow down", {{"Content-Length", "0"}}));
         }},
        {"closed before any answer", [](const http_request&, connection& c) { c.close(); }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::atomic<int> probes{0};
        rapello_test::lead_gate gate(2, program_has_read);
        rapello_test::fault_server server([&](const http_request& req, connection& c) {
            if (req.header("Range") == probe_range && ++probes == 1) {
                tc.first(req, c);
                return;
            }
            serve_resource(req, c, body, gate.options());
        });
        scoped_temp_dir dir;
        const auto r = run_program(
            download_args(rapello_test::rapello_testbin(), server.url("/f"), dir.file("f"), 3),
            fast_options(dir.path()));
        EXPECT_FALSE(r.timed_out);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(read_file(dir.file("f")) == body);
        EXPECT_EQ(probes.load(), 2);
        // The file was split as usual: the answered probe was the first
        // part's start, the two others asked for their own bytes.
        std::vector<std::string> seen = ranges_seen(server);
        std::vector<std::string> expected = first_part_ranges(3, 3, size);
        expected.insert(expected.end(),
                        {probe_range, range_header(1, 3, size), range_header(2, 3, size)});
        std::sort(seen.begin(), seen.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(seen, expected);
    }
}

// The probe turned away with a pause asked for (429 or 503 with
// Retry-After), then answered: the host has answered, so the program as
// shipped does not say it waits for it, and sets up no connection beside
// the probe asked again (the host made the first one at once, and more
// would be turned away as well). The server paces its bytes, so that
// every part's request goes out before the first part could bring all.
TEST(probe, a_host_that_asked_for_a_pause_is_not_waited_for) {
    const std::uint64_t size = 4 * mib;
    const std::string body = rapello_test::make_pattern(size, 67);
    for (const int status : {429, 503}) {
        SCOPED_TRACE(status);
        std::atomic<int> probes{0};
        rapello_test::fault_server server([&](const http_request& req, connection& c) {
            if (req.header("Range") == probe_range && ++probes == 1) {
                // Longer than the 2 s after which a host is said to be waited for.
                c.send(rapello_test::response_head(
                    status, "Busy", {{"Retry-After", "3"}, {"Content-Length", "0"}}));
                return;
            }
            rapello_test::resource_options o;
            o.chunk_delay = std::chrono::milliseconds(1);
            serve_resource(req, c, body, o);
        });
        scoped_temp_dir dir;
        rapello_test::run_options opts;
        opts.cwd = dir.path();
        const auto r = run_program(
            download_args(rapello_test::rapello_bin(), server.url("/f"), dir.file("f"), 4), opts);
        EXPECT_FALSE(r.timed_out);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(read_file(dir.file("f")) == body);
        EXPECT_EQ(r.err.find("waiting for"), std::string::npos) << r.err;
        EXPECT_EQ(probes.load(), 2);
        // The probe twice (the refusal's connection closes with it: its
        // page is never read), and one request per other part, each on a
        // connection of its own.
        EXPECT_EQ(count_of(server, "GET", "bytes=0-0"), 0u);
        EXPECT_EQ(server.requests().size(), 5u);
        EXPECT_EQ(server.connections_accepted(), 5u);
    }
}

// A server that never stops refusing: the probe gives up after as many
// attempts as a part makes, and says why.
TEST(probe, a_refusal_that_lasts_is_an_honest_failure) {
    rapello_test::fault_server server(send_503);
    scoped_temp_dir dir;
    const auto r = run_program(
        download_args(rapello_test::rapello_testbin(), server.url("/f"), dir.file("f"), 3),
        fast_options(dir.path()));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\n\tUnknown Error...\n");
    EXPECT_NE(r.err.find("HTTP 503"), std::string::npos) << r.err;
    EXPECT_FALSE(path_exists(dir.file("f")));
    // Every request was the probe, made again.
    const std::size_t attempts = rapello::transfer_limits{}.max_attempts;
    EXPECT_EQ(count_of(server, "GET", probe_range), attempts);
    EXPECT_EQ(server.requests().size(), attempts);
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
        download_args(rapello_test::rapello_testbin(), server.url("/f"), dir.file("f"), 2), opts))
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

// HEAD is never asked: servers answer it with another page, another length
// or a refusal, and links signed for GET refuse it. Here HEAD describes a
// page of its own (announcing ranges) or is refused, while a GET is
// redirected to the file: the GET from byte 0 learns the length where the
// redirect ends, its answer is the first part, and the file is exact.
TEST(probe, a_head_that_lies_or_is_refused_is_never_asked) {
    const std::uint64_t size = 4 * mib + 3;
    const std::string body = rapello_test::make_pattern(size, 62);
    const std::string page(500, 'p');
    for (const bool head_refused : {false, true}) {
        SCOPED_TRACE(head_refused ? "HEAD refused" : "HEAD describes a page");
        rapello_test::lead_gate gate(3, program_has_read);
        rapello_test::fault_server server([&](const http_request& req, connection& c) {
            if (req.method == "HEAD") {
                if (head_refused) {
                    c.send(rapello_test::response_head(405, "No", {{"Content-Length", "0"}}));
                    return;
                }
                c.send(rapello_test::response_head(200, "OK",
                                                   {{"Content-Type", "text/html; charset=utf-8"},
                                                    {"Content-Length", std::to_string(page.size())},
                                                    {"Accept-Ranges", "bytes"}}));
                return;
            }
            if (req.target == "/real") {
                serve_resource(req, c, body, gate.options());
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
        EXPECT_EQ(count_of(server, "HEAD"), 0u);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 5u);  // the probe, its redirect and three more parts
        EXPECT_EQ(requests[0].target, "/get");
        EXPECT_EQ(requests[0].header("Range"), probe_range);
        // The redirect is followed on the same connection, with the same range.
        EXPECT_EQ(requests[1].target, "/real");
        EXPECT_EQ(requests[1].header("Range"), probe_range);
        EXPECT_EQ(requests[1].connection_id, requests[0].connection_id);
        std::set<std::string> parts_at_real, expected = {probe_range};
        for (int i = 1; i < 4; ++i) expected.insert(range_header(i, 4, size));
        for (const auto& req : requests) {
            if (req.method == "GET" && req.target == "/real")
                parts_at_real.insert(req.header("Range"));
        }
        EXPECT_EQ(parts_at_real, expected);
    }
}

// A whole answer (200) to the probe's range means one part. With a length
// that part takes the probe's answer over; without one, the one plain
// transfer does: either way the server sees one request.
TEST(probe, a_whole_answer_to_the_probe_is_the_one_part) {
    const std::uint64_t size = 3 * mib + 1;
    const std::string body = rapello_test::make_pattern(size, 63);
    const struct {
        const char* name;
        bool announce_ranges;
        bool send_length;
        std::size_t requests;
    } cases[] = {
        {"no Accept-Ranges", false, true, 1},
        {"Accept-Ranges, yet the range ignored", true, true, 1},
        {"no length", false, false, 1},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        rapello_test::resource_options opts;
        opts.accept_ranges = tc.announce_ranges;
        opts.ignore_range = true;
        opts.send_length = tc.send_length;
        rapello_test::fault_server server(
            [&](const http_request& req, connection& c) { serve_resource(req, c, body, opts); });
        scoped_temp_dir dir;
        const auto r = run_program(
            download_args(rapello_test::rapello_testbin(), server.url("/f"), dir.file("f"), 3),
            fast_options(dir.path()));
        EXPECT_FALSE(r.timed_out);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(read_file(dir.file("f")) == body);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), tc.requests);
        EXPECT_EQ(requests[0].header("Range"), probe_range);
        EXPECT_EQ(server.connections_accepted(), tc.requests);
    }
}

// The shipping program against answers to the probe that are the whole
// resource, or the one transfer's end: with no length (chunked, or ended
// by the close), of no bytes, with a length and no ranges, or a 206 of all
// of it in one part. Each is read on where it is: one request on one
// connection, the file exact, or refused as the one transfer refuses it.
TEST(probe, an_answer_that_is_the_one_transfer_is_not_asked_again) {
    const std::string body = rapello_test::make_pattern(2 * mib + 5, 65);
    const std::string small = body.substr(0, 100000);
    const auto chunked = [](const std::string& bytes) {
        std::string framed;
        for (std::size_t at = 0; at < bytes.size(); at += 65536) {
            const std::string piece = bytes.substr(at, 65536);
            char size_line[32];
            std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
            framed += size_line + piece + "\r\n";
        }
        return framed + "0\r\n\r\n";
    };
    const std::string chunked_head =
        rapello_test::response_head(200, "OK", {{"Transfer-Encoding", "chunked"}});
    const struct {
        const char* name;
        std::function<void(connection&)> answer;
        std::string file;     // what the file holds after a complete run
        const char* refused;  // the cause, when the answer is refused
        bool single_line;     // the one transfer's speed line, of no length told
    } cases[] = {
        {"chunked, no length",
         [&](connection& c) {
             c.send(chunked_head);
             c.send(chunked(body));
         },
         body, nullptr, true},
        {"no length, ended by the close",
         [&](connection& c) {
             c.send(rapello_test::response_head(200, "OK", {{"Connection", "close"}}));
             c.send(body);
             c.close();
         },
         body, nullptr, true},
        {"0 bytes",
         [&](connection& c) {
             c.send(rapello_test::response_head(200, "OK", {{"Content-Length", "0"}}));
         },
         "", nullptr, true},
        {"0 bytes, chunked",
         [&](connection& c) {
             c.send(chunked_head);
             c.send("0\r\n\r\n");
         },
         "", nullptr, true},
        {"a length, no ranges",
         [&](connection& c) {
             c.send(rapello_test::response_head(200, "OK",
                                                {{"Content-Length", std::to_string(body.size())}}));
             c.send(body);
         },
         body, nullptr, false},
        {"a 206 of all of it, in one part",
         [&](connection& c) {
             c.send(rapello_test::response_head(
                 206, "Partial Content",
                 {{"Content-Range", "bytes 0-99999/100000"}, {"Content-Length", "100000"}}));
             c.send(small);
         },
         small, nullptr, false},
        {"a chunked body cut short",
         [&](connection& c) {
             c.send(chunked_head);
             c.send(chunked(body).substr(0, 1000000));
             c.close();
         },
         "", "rapello: ", true},
        {"an encoded body",
         [&](connection& c) {
             c.send(rapello_test::response_head(
                 200, "OK", {{"Transfer-Encoding", "chunked"}, {"Content-Encoding", "gzip"}}));
             c.send(chunked(small));
         },
         "", "200 with Content-Encoding: gzip", true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        rapello_test::fault_server server(
            [&](const http_request&, connection& c) { tc.answer(c); });
        scoped_temp_dir dir;
        rapello_test::run_options run;
        run.cwd = dir.path();
        run.timeout_s = 120;
        const auto r = run_program(
            download_args(rapello_test::rapello_bin(), server.url("/f"), dir.file("f"), 4), run);
        EXPECT_FALSE(r.timed_out);
        if (tc.refused == nullptr) {
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_TRUE(read_file(dir.file("f")) == tc.file);
        } else {
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_NE(r.out.find("\n\tDownload Error...\n"), std::string::npos) << r.out;
            EXPECT_NE(r.err.find(tc.refused), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.out.rfind("\n\tDownloading : ", 0) == 0, tc.single_line) << r.out;
        EXPECT_FALSE(path_exists(dir.file("f.rapello")));
        const auto requests = server.requests();
        EXPECT_EQ(requests.size(), 1u);
        for (const auto& req : requests) EXPECT_EQ(req.header("Range"), probe_range);
        EXPECT_EQ(server.connections_accepted(), 1u);
    }
}

// A literal space in the path is sent encoded, as browsers send it.
TEST(probe, a_space_in_the_path_is_sent_encoded) {
    const std::uint64_t size = 2 * mib + 9;
    const std::string body = rapello_test::make_pattern(size, 64);
    rapello_test::lead_gate gate(1, program_has_read);
    rapello_test::fault_server server([&](const http_request& req, connection& c) {
        if (req.target != "/my%20file%7B1%7D.bin?q=a%20b") {
            c.send(rapello_test::response_head(404, "Not Found", {{"Content-Length", "0"}}));
            return;
        }
        serve_resource(req, c, body, gate.options());
    });
    scoped_temp_dir dir;
    const auto r = run_program(download_args(rapello_test::rapello_testbin(),
                                             server.url("/my file{1}.bin?q=a b"), dir.file("f"), 2),
                               fast_options(dir.path()));
    EXPECT_FALSE(r.timed_out);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(read_file(dir.file("f")) == body);
    const auto requests = server.requests();
    // Two parts, the first of them the probe's answer gone on from.
    ASSERT_EQ(requests.size(), first_part_ranges(2, 2, body.size()).size() + 1);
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
        rapello_test::lead_gate gate(2, program_has_read);
        rapello_test::fault_server server([&](const http_request& req, connection& c) {
            serve_resource(req, c, body, gate.options());
        });
        scoped_temp_dir dir;
        auto args =
            download_args(rapello_test::rapello_testbin(), server.url("/f"), dir.file("f"), 3);
        args.insert(args.end(), tc.extra.begin(), tc.extra.end());
        const auto r = run_program(args, fast_options(dir.path()));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(read_file(dir.file("f")) == body);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 3u);  // three parts, the first of them the probe
        EXPECT_EQ(requests[0].header("Range"), probe_range);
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
