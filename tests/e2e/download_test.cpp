// Whole runs of the program against an in-process server on loopback.
#include <atomic>
#include <chrono>
#include <cstdio>

#include "e2e_support.h"

namespace rapello_e2e {
namespace {

using rapello_test::read_file;
using rapello_test::run_program;
using rapello_test::scoped_temp_dir;
using rapello_test::serve_resource;

TEST(download, typical_segmented_run) {
    const std::uint64_t size = 8 * 1048576 + 12345;
    const std::string body = rapello_test::make_pattern(size, 1);
    rapello_test::lead_gate gate(7, program_has_read);
    rapello_test::fault_server server([&](const http_request& req, connection& c) {
        serve_resource(req, c, body, gate.options());
    });
    scoped_temp_dir dir;
    rapello_test::write_file(dir.file("film.mkv"), "mine");
    const auto r = run_program({rapello_test::rapello_testbin(), server.url("/film.mkv"),
                                dir.file("film.mkv"), "--parts", "8"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(dir.file("film.mkv")), "mine");
    EXPECT_EQ(read_file(dir.file("film_1.mkv")), body);
    EXPECT_FALSE(has_escape(r.out));
    // Where the file goes, said before the transfer; where it went, after it.
    const std::string note = "rapello: saving as '" + dir.file("film_1.mkv") + "' ('" +
                             dir.file("film.mkv") + "' exists)\n";
    EXPECT_EQ(r.err.rfind(note, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("rapello: saved '" + dir.file("film_1.mkv") + "' (the name '" +
                         dir.file("film.mkv") + "' was taken): 8.0 MiB (" + std::to_string(size) +
                         " bytes) in "),
              note.size())
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2);

    // The probe asks for the first mebibyte, and the first part goes on
    // from its answer with the rest of its region: one request per part,
    // and that one more.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 9u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("Range"), first_request_range(8));
    std::vector<std::string> expected_ranges = first_part_ranges(8, 8, size),
                             seen = ranges_seen(server);
    for (int i = 1; i < 8; ++i) expected_ranges.push_back(range_header(i, 8, size));
    std::sort(seen.begin(), seen.end());
    std::sort(expected_ranges.begin(), expected_ranges.end());
    EXPECT_EQ(seen, expected_ranges);
    std::set<int> connections;
    for (const auto& req : requests) {
        EXPECT_EQ(req.header("User-Agent"), agent);
        if (req.method == "GET") connections.insert(req.connection_id);
    }
    // Every part has a connection of its own, all at once.
    EXPECT_EQ(connections.size(), 8u);
}

TEST(download, part_count_follows_size_and_server) {
    const std::uint64_t mib = 1048576;
    const struct {
        std::uint64_t size;
        int requested;
        bool ranges;
        std::string extra;
        std::size_t expected_parts;
    } cases[] = {
        {mib + 1, 5, true, "", 1},    {3 * mib + 5, 5, true, "", 3},
        {300 * 1024, 5, true, "", 1}, {5 * mib, 0, true, "", 1},
        {5 * mib, 5, false, "", 1},   {5 * mib, 5, false, "Accept-Ranges: none\r\n", 1},
        {5 * mib, -4, true, "", 5},   {25 * mib, 30, true, "", 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes, " << c.requested);
        const std::string body = rapello_test::make_pattern(c.size, 2);
        rapello_test::resource_options opts;
        opts.accept_ranges = c.ranges;
        opts.extra_headers = c.extra;
        opts.chunk = 65536;
        rapello_test::lead_gate gate(static_cast<int>(c.expected_parts) - 1, program_has_read);
        rapello_test::fault_server server([&](const http_request& req, connection& conn) {
            serve_resource(req, conn, body, gate.options(opts));
        });
        scoped_temp_dir dir;
        const auto r = run_program(download_args(rapello_test::rapello_testbin(), server.url("/f"),
                                                 dir.file("f"), c.requested));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dir.file("f")), body);
        // The probe's answer is the first part's start (the whole of it
        // when the server ignores ranges); each other part asks for its own
        // range, once.
        const auto requests = server.requests();
        const int n = static_cast<int>(c.expected_parts);
        std::vector<std::string> seen,
            expected = c.ranges ? first_part_ranges(c.requested, n, c.size)
                                : std::vector<std::string>{first_request_range(c.requested)};
        for (const auto& req : requests) {
            EXPECT_EQ(req.method, "GET");
            seen.push_back(req.header("Range"));
        }
        for (int i = 1; i < n; ++i) expected.push_back(range_header(i, n, c.size));
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen[0], first_request_range(c.requested));
        std::sort(seen.begin(), seen.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(seen, expected);
        // Fewer parts than asked for because of the server: said before the
        // display starts; because of the size: the plain rule, no note.
        const bool noted =
            r.err.find("the server does not allow byte ranges: one connection instead of 5") !=
            std::string::npos;
        EXPECT_EQ(noted, !c.ranges) << r.err;
    }
}

TEST(download, accept_ranges_in_a_redirect_counts) {
    const std::uint64_t size = 4 * 1048576;
    const std::string body = rapello_test::make_pattern(size, 3);
    rapello_test::resource_options no_ranges;
    no_ranges.accept_ranges = false;
    rapello_test::lead_gate gate(3, program_has_read);
    rapello_test::fault_server server([&](const http_request& req, connection& c) {
        if (req.target == "/old") {
            c.send(rapello_test::response_head(
                301, "Moved",
                {{"Location", "/new"}, {"Accept-Ranges", "bytes"}, {"Content-Length", "0"}}));
            return;
        }
        // The final answer does not announce ranges but honours them.
        rapello_test::resource_options opts;
        opts.accept_ranges = req.method == "GET";
        serve_resource(req, c, body, req.method == "HEAD" ? no_ranges : gate.options(opts));
    });
    scoped_temp_dir dir;
    const auto r = run_program(
        download_args(rapello_test::rapello_testbin(), server.url("/old"), dir.file("f"), 4));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("f")), body);
    // Each part follows the redirect with its range, the first part's being
    // the probe's, whose 206 proved the ranges.
    std::vector<std::string> ranged_at_new, expected = first_part_ranges(4, 4, size);
    for (const auto& req : server.requests()) {
        if (req.method == "GET" && req.target == "/new" && !req.header("Range").empty())
            ranged_at_new.push_back(req.header("Range"));
    }
    for (int i = 1; i < 4; ++i) expected.push_back(range_header(i, 4, size));
    std::sort(ranged_at_new.begin(), ranged_at_new.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ranged_at_new, expected);
}

// A redirect to a scheme other than HTTP must end the run with an error and create nothing,
// whatever the target could have delivered.
TEST(download, redirects_leave_the_web_never) {
    rapello_test::scoped_temp_dir secret_dir;
    rapello_test::write_file(secret_dir.file("secret"), "private");
    const std::string targets[] = {"file://" + secret_dir.file("secret"), "ftp://127.0.0.1/x",
                                   "gopher://127.0.0.1/x"};
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        rapello_test::fault_server server([&](const http_request&, connection& c) {
            c.send(rapello_test::response_head(302, "Found",
                                               {{"Location", target}, {"Content-Length", "0"}}));
        });
        scoped_temp_dir dir;
        const auto r = run_program(
            download_args(rapello_test::rapello_testbin(), server.url("/f"), dir.file("f"), 2));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "\n\tUnknown Error...\n");
        EXPECT_FALSE(rapello_test::path_exists(dir.file("f")));
    }
}

TEST(download, a_redirect_loop_ends) {
    rapello_test::fault_server server([&](const http_request& req, connection& c) {
        // The two targets point at each other, so the server never ends the chain; only a limit in
        // the program can.
        const std::string next = req.target == "/a" ? "/b" : "/a";
        c.send(rapello_test::response_head(302, "Found",
                                           {{"Location", next}, {"Content-Length", "0"}}));
    });
    scoped_temp_dir dir;
    const auto r = run_program(
        download_args(rapello_test::rapello_testbin(), server.url("/a"), dir.file("f"), 2));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\n\tUnknown Error...\n");
    EXPECT_NE(r.err.find("redirect"), std::string::npos) << r.err;
    // An upper bound, not an exact count: it shows that the program gives up after a limited
    // number of hops without fixing the precise number.
    EXPECT_LE(server.requests().size(), 22u);
}

TEST(download, single_stream_when_the_length_is_zero) {
    const std::string body = rapello_test::make_pattern(3 * 1048576 + 7, 4);
    rapello_test::fault_server server([&](const http_request& req, connection& c) {
        // A HEAD would be told that the resource is empty, which the GET contradicts. A program
        // that believed that length would save an empty file and report success.
        if (req.method == "HEAD") {
            c.send(rapello_test::response_head(200, "OK", {{"Content-Length", "0"}}));
            return;
        }
        // A generated body: no length announced, the end of the connection ends it.
        c.send(rapello_test::response_head(200, "OK", {{"Connection", "close"}}));
        c.send(body);
        // Neither a length nor chunked framing was sent, so closing the connection is the only
        // sign that the body is complete. Without it the client would go on waiting for more.
        c.close();
    });
    scoped_temp_dir dir;
    const auto r = run_program(
        download_args(rapello_test::rapello_testbin(), server.url("/gen"), dir.file("g"), 8));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("g")), body);
    EXPECT_EQ(r.out.rfind("\n\tDownloading : ", 0), 0u) << r.out;
    // Nine is the length of the expected ending, with the tab and the newline counted as one
    // character each.
    EXPECT_EQ(r.out.substr(r.out.size() - 9), "\tDone...\n");
    EXPECT_FALSE(has_escape(r.out));
}

TEST(download, a_resource_of_unknown_length_is_one_plain_transfer) {
    const std::string body = rapello_test::make_pattern(2 * 1048576 + 5, 8);
    const struct {
        const char* name;
        bool chunked;
        bool refuse_head;
    } cases[] = {
        {"chunked", true, false},
        {"ended by closing", false, false},
        {"chunked, from a server that refuses HEAD", true, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        rapello_test::fault_server server([&](const http_request& req, connection& c) {
            if (req.method == "HEAD" && tc.refuse_head) {
                c.send(rapello_test::response_head(405, "No", {{"Content-Length", "0"}}));
                return;
            }
            if (tc.chunked) {
                c.send(rapello_test::response_head(200, "OK", {{"Transfer-Encoding", "chunked"}}));
                if (req.method == "HEAD") return;
                // The probe's range is ignored, as such servers do; its
                // body, of no known length, is the one transfer.
                char size_line[32];
                std::snprintf(size_line, sizeof size_line, "%zx\r\n", body.size());
                c.send(size_line);
                c.send(body);
                c.send("\r\n0\r\n\r\n");
                return;
            }
            c.send(rapello_test::response_head(200, "OK", {{"Connection", "close"}}));
            if (req.method == "GET") c.send(body);
            c.close();
        });
        scoped_temp_dir dir;
        const auto r = run_program(
            download_args(rapello_test::rapello_testbin(), server.url("/u"), dir.file("u"), 4));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dir.file("u")), body);
        EXPECT_EQ(r.out.rfind("\n\tDownloading : ", 0), 0u) << r.out;
        EXPECT_FALSE(rapello_test::path_exists(dir.file("u.rapello")));
        // The probe's answer, of no length, is the plain transfer: it is
        // read on, and nothing more is asked.
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].header("Range"), first_request_range(4));
    }
}

TEST(download, one_plain_transfer_keeps_only_the_whole_resource) {
    const std::string page = "<html>choose one</html>";
    const std::string body = rapello_test::make_pattern(100000, 9);
    // Each answer is given to every GET, so the probe and whatever follows it see the same thing.
    // The cause is text that must occur in stderr; it is left empty for the one case that
    // succeeds, where it is not looked at.
    const struct {
        const char* name;
        std::function<void(connection&)> answer;
        int status;
        const char* cause;
    } cases[] = {
        {"a 300 page",
         [&](connection& c) {
             // The page arrives whole and with a correct length, so nothing but the status tells
             // that it is not the resource.
             c.send(rapello_test::response_head(300, "Multiple Choices",
                                                {{"Content-Length", std::to_string(page.size())}}));
             c.send(page);
         },
         1, "HTTP 300"},
        {"a fragment of another range",
         [&](connection& c) {
             // Both ends of a Content-Range are inclusive, so 500-515 is 16 bytes and agrees with
             // the Content-Length. The answer is well formed; it is wrong only because it does not
             // start at byte 0 and cover the total.
             c.send(rapello_test::response_head(
                 206, "Partial Content",
                 {{"Content-Range", "bytes 500-515/99999"}, {"Content-Length", "16"}}));
             c.send(body.substr(500, 16));
         },
         1, "bytes 500-515 of 99999 instead of the whole resource"},
        {"a body cut short of its length",
         [&](connection& c) {
             c.send(rapello_test::response_head(200, "OK",
                                                {{"Content-Length", std::to_string(body.size())}}));
             // Sends 40000 of the 100000 bytes announced and then closes, so the shortfall can be
             // seen only by comparing with the length.
             c.send(body.substr(0, 40000));
             c.close();
         },
         1, "rapello: "},
        {"a chunked body cut halfway",
         [&](connection& c) {
             c.send(rapello_test::response_head(200, "OK", {{"Transfer-Encoding", "chunked"}}));
             // 186a0 is 100000 in hexadecimal. Half of that chunk is sent, and the closing chunk
             // of size zero never follows, so the end of the connection must not be taken for the
             // end of the body.
             c.send("186a0\r\n" + body.substr(0, 50000));
             c.close();
         },
         1, "rapello: "},
        {"no content",
         [&](connection& c) { c.send(rapello_test::response_head(204, "No Content", {})); }, 1,
         "HTTP 204"},
        {"a 206 of the whole resource",
         [&](connection& c) {
             // The last position is inclusive, so 0-99999 of 100000 leaves no byte out. A 206 is
             // therefore accepted when its range covers the whole resource.
             c.send(rapello_test::response_head(
                 206, "Partial Content",
                 {{"Content-Range", "bytes 0-99999/100000"}, {"Content-Length", "100000"}}));
             c.send(body);
         },
         0, ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        rapello_test::fault_server server([&](const http_request& req, connection& c) {
            if (req.method == "HEAD") {
                c.send(rapello_test::response_head(200, "OK", {{"Content-Length", "0"}}));
                return;
            }
            tc.answer(c);
        });
        scoped_temp_dir dir;
        const auto r = run_program(
            download_args(rapello_test::rapello_testbin(), server.url("/p"), dir.file("p"), 4));
        EXPECT_EQ(r.status, tc.status) << r.err;
        // The successful case stops here: the checks below expect an error message, and its empty
        // cause would be found in any text.
        if (tc.status == 0) {
            EXPECT_EQ(read_file(dir.file("p")), body);
            continue;
        }
        // Only the last 20 characters, the length of this message, are compared, because progress
        // output may come before it.
        EXPECT_EQ(r.out.substr(r.out.size() - 20), "\n\tDownload Error...\n");
        EXPECT_NE(r.err.find(tc.cause), std::string::npos) << r.err;
    }
}

TEST(download, lengths_near_the_limits_of_a_file) {
    // The largest length a file can hold is asked for in ranges that tile
    // it; a larger one is refused before any range is asked for.
    const struct {
        const char* name;
        const char* length;
        bool refused;
        bool space_check;  // without it the parts start, and fail to write
    } cases[] = {
        {"the largest file", "9223372036854775807", false, false},
        {"the largest file, asked whether it fits", "9223372036854775807", true, true},
        {"past what a file can hold", "18446744073709551615", true, true},
        {"just past it", "9223372036854775808", true, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        rapello_test::fault_server server([&](const http_request& req, connection& c) {
            if (req.header("Range") == first_request_range(4)) {
                // The probe's answer tells the length, and brings only the
                // first byte, as a server that caps its answers may: no
                // part takes it over, so every part asks for its own range.
                c.send(rapello_test::response_head(
                    206, "Partial Content",
                    {{"Content-Range", std::string("bytes 0-0/") + tc.length},
                     {"Content-Length", "1"}}));
                c.send("x");
            } else {
                c.send(rapello_test::response_head(404, "Not Found", {{"Content-Length", "0"}}));
            }
        });
        scoped_temp_dir dir;
        auto args =
            download_args(rapello_test::rapello_testbin(), server.url("/z"), dir.file("z"), 4);
        if (!tc.space_check) args.push_back("--no-space-check");
        const auto r = run_program(args);
        EXPECT_EQ(r.status, 1);
        if (tc.refused) {
            // No file system holds 8 EiB: refused before a byte is asked for,
            // with nothing created.
            const bool fits_an_offset = std::string(tc.length) == "9223372036854775807";
            EXPECT_EQ(r.out, fits_an_offset ? "\n\tFile Error...\n" : "\n\tUnknown Error...\n");
            EXPECT_NE(
                r.err.find(fits_an_offset ? "needs 8.0 EiB, " : "is more than a file can hold"),
                std::string::npos)
                << r.err;
            EXPECT_EQ(ranges_seen(server), std::vector<std::string>{first_request_range(4)});
            EXPECT_FALSE(rapello_test::path_exists(dir.file("z")));
            EXPECT_FALSE(rapello_test::path_exists(dir.file("z.rapello")));
            continue;
        }
        // Four parts of a quarter each, in order, none overlapping.
        const std::uint64_t size = 9223372036854775807ULL;
        std::vector<std::string> expected{first_request_range(4)}, seen = ranges_seen(server);
        for (int i = 0; i < 4; ++i) expected.push_back(range_header(i, 4, size));
        std::sort(seen.begin(), seen.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(expected[1], "bytes=0-2305843009213693950");
    }
}

TEST(download, probe_failures) {
    const struct {
        const char* name;
        std::function<void(const http_request&, connection&)> handler;
        const char* cause;
        bool passing;  // a trouble that may pass: the probe asks again
    } cases[] = {
        // An error page's length is not the resource's.
        {"not found, with a page",
         [](const http_request&, connection& c) {
             c.send(rapello_test::response_head(404, "Not Found", {{"Content-Length", "1234"}}));
             c.send(std::string(1234, '?'));
         },
         "HTTP 404", false},
        {"not found, with nothing",
         [](const http_request&, connection& c) {
             c.send(rapello_test::response_head(404, "Not Found", {{"Content-Length", "0"}}));
         },
         "HTTP 404", false},
        // The probe ends at the head of an error: a page that never comes
        // is not waited for until the stall limit.
        {"not found, its page never sent",
         [](const http_request&, connection& c) {
             c.send(rapello_test::response_head(404, "Not Found", {{"Content-Length", "1234"}}));
             c.wait_for(std::chrono::seconds(10));
         },
         "HTTP 404", false},
        {"connection closed", [](const http_request&, connection& c) { c.close(); },
         "rapello: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rapello_test::fault_server server(c.handler);
        scoped_temp_dir dir;
        // The test build's short pauses: a closed connection is tried again
        // like a part's before the probe gives up.
        const auto r = run_program(
            download_args(rapello_test::rapello_testbin(), server.url("/x"), dir.file("x"), 4),
            fast_options(dir.path()));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "\n\tUnknown Error...\n");
        EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
        EXPECT_FALSE(rapello_test::path_exists(dir.file("x")));
        const auto requests = server.requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.size() > 1, c.passing);
        for (const auto& req : requests) {
            EXPECT_EQ(req.method, "GET");
            EXPECT_EQ(req.header("Range"), first_request_range(4));
        }
    }
}

TEST(download, the_resume_hint_only_when_something_is_kept) {
    const std::uint64_t size = 3 * 1048576;
    const std::string body = rapello_test::make_pattern(size, 7);
    const std::string part1 = range_header(1, 3, size);
    rapello_test::resource_options opts;
    opts.etag = "\"k\"";  // a validator: what was kept could be resumed
    for (const bool every_part_refused : {true, false}) {
        SCOPED_TRACE(every_part_refused ? "every part refused" : "one part refused");
        // With one part refused, the first part goes on once part 2 has
        // bytes and part 1's refusal was read: it never brings part 1's.
        std::atomic<bool> part1_refused{false};
        // The first part's own range is the probe's: the first request is.
        std::atomic<bool> probed{false};
        rapello_test::lead_gate gate(
            1, [&](const connection& c) { return part1_refused.load() && program_has_read(c); });
        rapello_test::fault_server server([&](const http_request& req, connection& c) {
            const std::string range = req.header("Range");
            if (every_part_refused && range == first_request_range(3) && !probed.exchange(true)) {
                // The probe learns the length from an answer capped at the
                // first byte, which no part takes over: every part asks.
                http_request first = req;
                for (auto& [name, value] : first.headers)
                    if (name == "Range") value = "bytes=0-0";
                serve_resource(first, c, body, opts);
                return;
            }
            if (every_part_refused ? !range.empty() : range == part1) {
                c.send(rapello_test::response_head(404, "Not Found", {{"Content-Length", "0"}}));
                part1_refused = true;
                return;
            }
            serve_resource(req, c, body, gate.options(opts));
        });
        scoped_temp_dir dir;
        // The name asked for is taken: the run writes to o_1.
        rapello_test::write_file(dir.file("o"), "mine");
        const auto r = run_program(
            download_args(rapello_test::rapello_testbin(), server.url("/o"), dir.file("o"), 3));
        EXPECT_EQ(r.status, 1);
        ASSERT_GE(r.out.size(), 20u);
        EXPECT_EQ(r.out.substr(r.out.size() - 20), "\n\tDownload Error...\n");
        EXPECT_NE(r.err.find("HTTP 404"), std::string::npos) << r.err;
        const bool kept = !every_part_refused;
        const bool hinted = r.err.find("the same command resumes the download into '" +
                                       dir.file("o_1") + "'") != std::string::npos;
        EXPECT_EQ(hinted, kept) << r.err;
        EXPECT_EQ(rapello_test::path_exists(dir.file("o_1")), kept);
        EXPECT_EQ(rapello_test::path_exists(dir.file("o_1.rapello")), kept);
        EXPECT_EQ(read_file(dir.file("o")), "mine");
    }
}

TEST(download, a_server_that_refuses_head_is_never_asked_head) {
    const std::uint64_t size = 3 * 1048576 + 11;
    const std::string body = rapello_test::make_pattern(size, 5);
    // 403: links signed for GET only refuse HEAD so.
    for (const auto& [ranges, refusal] : {std::pair{true, 405}, std::pair{false, 405},
                                          std::pair{true, 501}, std::pair{true, 403}}) {
        SCOPED_TRACE(testing::Message() << ranges << " " << refusal);
        rapello_test::resource_options opts;
        opts.accept_ranges = ranges;
        rapello_test::lead_gate gate(ranges ? 2 : 0, program_has_read);
        rapello_test::fault_server server(
            [&, refusal = refusal](const http_request& req, connection& c) {
                if (req.method == "HEAD") {
                    c.send(rapello_test::response_head(
                        refusal, "No", {{"Content-Length", "0"}, {"Allow", "GET"}}));
                    return;
                }
                serve_resource(req, c, body, gate.options(opts));
            });
        scoped_temp_dir dir;
        const auto r = run_program(
            download_args(rapello_test::rapello_testbin(), server.url("/s"), dir.file("s"), 3));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dir.file("s")), body);
        const auto requests = server.requests();
        ASSERT_FALSE(requests.empty());
        for (const auto& req : requests) EXPECT_EQ(req.method, "GET");
        EXPECT_EQ(requests[0].header("Range"), first_request_range(3));
        // A 206 of the bytes asked for means ranges work: the first part
        // goes on from it and the two other parts ask for theirs; a 200
        // means one part, the probe's answer itself.
        const std::size_t asked = ranges ? first_part_ranges(3, 3, size).size() + 2 : 1u;
        EXPECT_EQ(ranges_seen(server).size(), asked);
        EXPECT_EQ(requests.size(), asked);
    }
}

TEST(download, a_server_that_ignores_ranges_does_not_corrupt_the_file) {
    const std::uint64_t size = 6 * 1048576 + 3;
    const std::string body = rapello_test::make_pattern(size, 6);
    rapello_test::resource_options opts;
    opts.ignore_range = true;
    rapello_test::fault_server server(
        [&](const http_request& req, connection& c) { serve_resource(req, c, body, opts); });
    scoped_temp_dir dir;
    const auto r = run_program(
        download_args(rapello_test::rapello_testbin(), server.url("/i"), dir.file("i"), 6));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(dir.file("i")), body);
    // The probe's answer, the whole resource with 200, was taken over by
    // the one part: no range was asked for after it.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("Range"), first_request_range(6));
}

// One connection at an eighth of the others' pace gives its tail away,
// whichever it is: the first (the probe's answer, read on as the first
// part) as well as a later one. The server paces that one request and
// counts what it sent; the tail's request and the cut are its view.
TEST(download, a_slow_connection_gives_its_tail_away_the_first_one_too) {
    const std::uint64_t mib = 1048576;
    const std::uint64_t size = 12 * mib;
    const std::string body = rapello_test::make_pattern(size, 34);
    constexpr std::size_t chunk = 16384;
    for (const std::uint64_t slow_part : {0u, 2u}) {
        SCOPED_TRACE(slow_part);
        const std::string slow_range = slow_part == 0
                                           ? first_request_range(4)
                                           : range_header(static_cast<int>(slow_part), 4, size);
        const std::uint64_t region_first = slow_part * size / 4;
        const std::uint64_t region_last = (slow_part + 1) * size / 4 - 1;
        std::atomic<std::uint64_t> slow_sent{0};
        rapello_test::fault_server server([&](const http_request& req, connection& c) {
            rapello_test::resource_options o;
            o.chunk = chunk;
            o.chunk_delay = std::chrono::milliseconds(1);
            if (req.header("Range") != slow_range) {
                serve_resource(req, c, body, o);
                return;
            }
            // 16 KiB every 8 ms, counted as the kernel takes it.
            const std::uint64_t last = slow_part == 0 ? size - 1 : region_last;
            if (!c.send(rapello_test::response_head(
                    206, "Partial Content",
                    {{"Content-Range", "bytes " + std::to_string(region_first) + "-" +
                                           std::to_string(last) + "/" + std::to_string(size)},
                     {"Content-Length", std::to_string(last - region_first + 1)}})))
                return;
            for (std::uint64_t at = region_first; at <= last; at += chunk) {
                const std::uint64_t n = std::min<std::uint64_t>(chunk, last - at + 1);
                if (!c.send(std::string_view(body).substr(at, n))) return;
                slow_sent += n;
                if (!c.wait_for(std::chrono::milliseconds(8))) return;
            }
        });
        scoped_temp_dir dir;
        // The program as shipped: its first part reads on, connections are
        // warmed beside the probe.
        const auto r = run_program(
            download_args(rapello_test::rapello_bin(), server.url("/f"), dir.file("f"), 4));
        EXPECT_FALSE(r.timed_out);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(read_file(dir.file("f")) == body);
        // Another connection asked for the slow region's tail ...
        bool tail_asked = false;
        for (const std::string& range : ranges_seen(server)) {
            if (range == slow_range || range.rfind("bytes=", 0) != 0) continue;
            const std::uint64_t first = std::stoull(range.substr(6));
            if (first > region_first && first <= region_last) tail_asked = true;
        }
        EXPECT_TRUE(tail_asked) << ::testing::PrintToString(ranges_seen(server));
        // ... and the slow request was cut short of its region's end.
        EXPECT_LT(slow_sent.load(), region_last - region_first + 1);
    }
}

}  // namespace
}  // namespace rapello_e2e
