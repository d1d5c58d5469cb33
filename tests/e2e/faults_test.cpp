// Faults a real network produces, injected one per case. Every case ends in
// one of two verdicts: the exact file and status 0, or an error message and a
// non-zero status. Never a wrong file reported as complete.
#include <signal.h>

#include <atomic>

#include "e2e_support.h"

namespace rapello_e2e {
namespace {

using rapello_test::read_file;
using rapello_test::run_program;
using rapello_test::scoped_temp_dir;
using rapello_test::serve_resource;

constexpr std::uint64_t mib = 1048576;

struct verdict {
    int status;
    std::string out, err, file;
};

// Runs the fast test build with `parts` parts against handler.
verdict run_case(const rapello_test::handler& handler, int parts) {
    rapello_test::fault_server server(handler);
    scoped_temp_dir dir;
    const auto r = run_program(
        download_args(rapello_test::rapello_testbin(), server.url("/r"), dir.file("r"), parts),
        fast_options(dir.path()));
    EXPECT_FALSE(r.timed_out);
    return {r.status, r.out, r.err, read_file(dir.file("r"))};
}

std::string first_of(const std::string& range) { return range.substr(6, range.find('-') - 6); }

// Answers a range request ("bytes=a-b", or "bytes=a-") with its head and
// the first `count` bytes of the range, then holds the connection open
// without sending more; a range of at most `count` bytes is sent whole.
// holding counts the answers that have sent what they will.
void send_then_hold(const http_request& req, connection& c, const std::string& body,
                    std::uint64_t count, std::atomic<int>* holding = nullptr) {
    const std::string range = req.header("Range");
    const std::uint64_t first = std::stoull(first_of(range));
    const std::string to = range.substr(range.find('-') + 1);
    const std::uint64_t last = to.empty() ? body.size() - 1 : std::stoull(to);
    if (!c.send(rapello_test::response_head(
            206, "Partial Content",
            {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                   std::to_string(body.size())},
             {"Content-Length", std::to_string(last - first + 1)}})))
        return;
    const std::uint64_t n = std::min(count, last - first + 1);
    if (!c.send(std::string_view(body).substr(first, n))) return;
    if (holding != nullptr) ++*holding;
    if (n < last - first + 1) c.wait_for(std::chrono::seconds(60));
}

TEST(faults, recovered_cases) {
    const std::uint64_t size = 4 * mib + 100;
    const std::string body = rapello_test::make_pattern(size, 21);
    const std::string part2 = range_header(2, 4, size);
    const std::string part1 = range_header(1, 4, size);
    const std::string part0 = range_header(0, 4, size);
    const std::string part3 = range_header(3, 4, size);
    const std::uint64_t first2 = std::stoull(first_of(part2));
    // The first part's first attempt is the probe's request, whose answer
    // it takes over.
    const std::string probe = first_request_range(4);

    struct fault_case {
        const char* name;
        // Misbehaves on the first request with this Range, then serves
        // normally.
        std::function<void(const http_request&, connection&)> first_attempt;
        std::string fault;
        std::string part;            // the range of the part that request is for
        std::string expected_retry;  // the Range of the second request for it
        // The parts' answers the first part's answer waits for (lead_gate),
        // the retry of part 1 or 2 among them: the first part never reads
        // into part 1's region. A fault of the first part's own answer
        // holds nothing (-1), as the first part then has no bytes to read on.
        int gated;
    };
    const fault_case cases[] = {
        {"connection dropped mid-part",
         [&](const http_request& req, connection& c) {
             rapello_test::resource_options o;
             o.cut_after = 300000;
             serve_resource(req, c, body, o);
         },
         part2, part2,
         "bytes=" + std::to_string(first2 + 300000) + "-" + part2.substr(part2.find('-') + 1), 3},
        {"connection reset mid-part",
         [&](const http_request&, connection& c) {
             // Head and some body, then a reset: bytes in flight may be lost,
             // so only the retry's existence is checked below.
             c.send(rapello_test::response_head(206, "Partial Content", {}));
             c.reset();
         },
         part2, part2, "", 3},
        {"503 with Retry-After",
         [&](const http_request&, connection& c) {
             c.send(rapello_test::response_head(503, "Busy",
                                                {{"Retry-After", "1"}, {"Content-Length", "0"}}));
         },
         part1, part1, part1, 3},
        {"429",
         [&](const http_request&, connection& c) {
             c.send(rapello_test::response_head(429, "Slow down", {{"Content-Length", "4"}}));
             c.send("slow");
         },
         part1, part1, part1, 3},
        {"no answer at all",
         [&](const http_request&, connection& c) { c.wait_for(std::chrono::seconds(60)); }, part3,
         part3, part3, 2},
        {"stops sending",
         [&](const http_request& req, connection& c) { send_then_hold(req, c, body, 100000); },
         probe, part0, "", -1},
        {"drips a byte a second",
         [&](const http_request&, connection& c) {
             const std::string head = rapello_test::response_head(
                 206, "Partial Content",
                 {{"Content-Range",
                   "bytes 0-" + std::to_string(size - 1) + "/" + std::to_string(size)},
                  {"Content-Length", std::to_string(size)}});
             if (!c.send(head)) return;
             for (int i = 0; i < 60 && c.send(std::string(1, body[static_cast<std::size_t>(i)]));
                  ++i)
                 if (!c.wait_for(std::chrono::milliseconds(500))) return;
         },
         probe, part0, "", -1},
    };
    for (const auto& fc : cases) {
        SCOPED_TRACE(fc.name);
        attempt_counter attempts;
        rapello_test::lead_gate gate(fc.gated, program_has_read);
        rapello_test::fault_server server([&](const http_request& req, connection& c) {
            const std::string range = req.header("Range");
            if (req.method == "GET" && range == fc.fault && attempts.next(range) == 1) {
                fc.first_attempt(req, c);
                return;
            }
            serve_resource(req, c, body,
                           fc.gated < 0 ? rapello_test::resource_options{} : gate.options());
        });
        scoped_temp_dir dir;
        const auto r = run_program(
            download_args(rapello_test::rapello_testbin(), server.url("/r"), dir.file("r"), 4),
            fast_options(dir.path()));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(read_file(dir.file("r")), body);
        // The part was asked for again, from its first byte not yet received.
        const auto ranges = ranges_seen(server);
        std::vector<std::string> for_part;
        const std::string last = fc.part.substr(fc.part.find('-'));
        for (const auto& range : ranges) {
            if (range == fc.fault ||
                (range.size() >= last.size() &&
                 range.compare(range.size() - last.size(), last.size(), last) == 0))
                for_part.push_back(range);
        }
        ASSERT_GE(for_part.size(), 2u) << ::testing::PrintToString(ranges);
        EXPECT_EQ(for_part[0], fc.fault);
        if (!fc.expected_retry.empty()) {
            EXPECT_EQ(for_part[1], fc.expected_retry);
        }
    }
}

TEST(faults, attempts_fail_only_when_they_bring_nothing) {
    const std::uint64_t size = 4 * mib;
    const std::string body = rapello_test::make_pattern(size, 22);
    const std::string part0 = range_header(0, 4, size);
    const std::string last0 = part0.substr(part0.find('-'));
    const struct {
        const char* name;
        int progressing;  // attempts that bring 1000 bytes before the cut
        int bare;         // attempts after them cut before the first byte (-1: for ever)
        int status;
        int attempts;  // requests for the first part in all, the probe's, taken over, first
    } cases[] = {
        // Seven cuts, each after some progress: a slow link, not a dead one.
        {"progress on every attempt", 7, 0, 0, 8},
        {"one attempt with progress, then nothing", 1, -1, 1, 6},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::atomic<int> attempts{0};
        const auto handler = [&](const http_request& req, connection& c) {
            const std::string range = req.header("Range");
            rapello_test::resource_options o;
            if (req.method == "GET" &&
                (range == "bytes=0-" ||
                 (range.size() > last0.size() &&
                  range.compare(range.size() - last0.size(), last0.size(), last0) == 0))) {
                const int n = ++attempts;
                if (n <= tc.progressing)
                    o.cut_after = 1000;
                else if (tc.bare < 0 || n <= tc.progressing + tc.bare)
                    o.cut_after = 0;
            }
            serve_resource(req, c, body, o);
        };
        const verdict v = run_case(handler, 4);
        EXPECT_EQ(v.status, tc.status) << v.err;
        EXPECT_EQ(attempts.load(), tc.attempts);
        if (tc.status == 0) {
            EXPECT_EQ(v.file, body);
            continue;
        }
        EXPECT_EQ(v.out.substr(v.out.size() - 20), "\n\tDownload Error...\n");
        EXPECT_NE(v.err.find("part 1 (bytes " + part0.substr(6) + "): "), std::string::npos)
            << v.err;
        EXPECT_NE(v.err.find("(6 attempts)"), std::string::npos) << v.err;
        // The bytes of the attempt that brought some, the probe's answer
        // taken over, reached the file.
        EXPECT_EQ(v.file.substr(0, 1000), body.substr(0, 1000));
        // The other parts are complete.
        const std::uint64_t first1 = size / 4;
        EXPECT_EQ(v.file.substr(first1), body.substr(first1));
    }
}

TEST(faults, permanent_failures_are_reported_without_retry) {
    const std::uint64_t size = 3 * mib;
    const std::string body = rapello_test::make_pattern(size, 23);
    const std::string part1 = range_header(1, 3, size);
    struct permanent_case {
        const char* name;
        std::function<void(const http_request&, connection&)> bad;
        const char* cause;
    };
    const permanent_case cases[] = {
        {"404",
         [](const http_request&, connection& c) {
             c.send(rapello_test::response_head(404, "Not Found", {{"Content-Length", "9"}}));
             c.send("not here!");
         },
         "HTTP 404"},
        // Another range than asked is no failure of the part: the run goes
        // on as one plain GET (answers_test.cpp).
    };
    for (const auto& pc : cases) {
        SCOPED_TRACE(pc.name);
        std::atomic<int> hits{0};
        // The first part goes on once part 2 has bytes and part 1's answer
        // was read: it never brings part 1's region itself.
        std::atomic<bool> bad_sent{false};
        rapello_test::lead_gate gate(
            1, [&](const connection& c) { return bad_sent.load() && program_has_read(c); });
        const verdict v = run_case(
            [&](const http_request& req, connection& c) {
                if (req.method == "GET" && req.header("Range") == part1) {
                    ++hits;
                    pc.bad(req, c);
                    bad_sent = true;
                    return;
                }
                serve_resource(req, c, body, gate.options());
            },
            3);
        EXPECT_EQ(v.status, 1);
        EXPECT_EQ(v.out.substr(v.out.size() - 20), "\n\tDownload Error...\n");
        EXPECT_NE(v.err.find(pc.cause), std::string::npos) << v.err;
        EXPECT_EQ(hits.load(), 1);
        // Nothing of the bad answer reached the part's region.
        const std::uint64_t first1 = size / 3;
        EXPECT_EQ(v.file.substr(first1, 100), std::string(100, '\0'));
    }
}

TEST(faults, a_file_size_limit_is_a_file_error) {
    const std::uint64_t size = 4 * mib;
    const std::string body = rapello_test::make_pattern(size, 24);
    for (bool single_stream : {false, true}) {
        SCOPED_TRACE(single_stream);
        // One stream: no ranges and no length, the body ends with the
        // connection.
        rapello_test::resource_options opts;
        opts.accept_ranges = !single_stream;
        opts.send_length = !single_stream;
        rapello_test::fault_server server(
            [&](const http_request& req, connection& c) { serve_resource(req, c, body, opts); });
        scoped_temp_dir dir;
        // 400 blocks of 512 bytes: the first flush of a part goes past it.
        const auto r =
            run_program({"/bin/sh", "-c", "ulimit -f 400 && exec \"$0\" \"$1\" \"$2\" --parts 4",
                         rapello_test::rapello_testbin(), server.url("/big"), dir.file("big")},
                        fast_options(dir.path()));
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("\n\tFile Error...\n"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
        // The one stream is the probe's answer read on; parts ask ranges.
        // Neither asks for the resource without one.
        const auto requests = server.requests();
        EXPECT_EQ(
            std::count_if(requests.begin(), requests.end(),
                          [](const http_request& req) { return req.header("Range").empty(); }),
            0);
        if (single_stream) {
            EXPECT_EQ(requests.size(), 1u);
        }
    }
}

TEST(faults, interruption_keeps_every_byte_received) {
    const std::uint64_t size = 8 * mib;
    const std::string body = rapello_test::make_pattern(size, 25);
    const std::uint64_t sent_per_part = 1500000;
    const int parts = 4;
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        std::atomic<int> stalled{0};
        rapello_test::fault_server server([&](const http_request& req, connection& c) {
            // A connection set up beside the probe (its GET of the first
            // byte, when the machine is slow to make the probe's) is no
            // part: it is answered, and the part that asks on it is held.
            // The first part's first request brings all it asks for (less
            // than sent_per_part), and its rest is held; each part's first
            // request is counted.
            const std::string range = req.header("Range");
            if (req.method == "GET" && range != "bytes=0-0") {
                const bool first_of_part = std::stoull(first_of(range)) % (size / parts) == 0;
                send_then_hold(req, c, body, sent_per_part, first_of_part ? &stalled : nullptr);
                return;
            }
            serve_resource(req, c, body);
        });
        scoped_temp_dir dir;
        rapello_test::child_process child;
        ASSERT_TRUE(child.start(
            download_args(rapello_test::rapello_testbin(), server.url("/r"), dir.file("r"), parts),
            fast_options(dir.path())))
            << child.error();
        ASSERT_TRUE(eventually([&] { return stalled.load() == parts; }));
        ASSERT_TRUE(eventually([&] { return loopback_drained(server.port()); }));
        ASSERT_TRUE(child.send_signal(sig));
        const auto r = child.wait(10);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 128 + sig);
        EXPECT_EQ(r.out.substr(r.out.size() - 17), "\n\tInterrupted...\n");
        const std::string file = read_file(dir.file("r"));
        for (int i = 0; i < parts; ++i) {
            const std::uint64_t first = static_cast<std::uint64_t>(i) * size / parts;
            ASSERT_GE(file.size(), first + sent_per_part);
            EXPECT_EQ(file.compare(first, sent_per_part, body, first, sent_per_part), 0)
                << "part " << i;
        }
    }
}

}  // namespace
}  // namespace rapello_e2e
