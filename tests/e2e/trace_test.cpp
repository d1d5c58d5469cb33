// The --verbose trace, end to end with the program as it ships (default
// limits, the lead and warm connections on): the decisions that depend on
// timing are asserted from its lines, the timing being the server's, and
// nothing of a login, a cookie or a server's control bytes reaches it raw.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <regex>

#include "../engine/engine_run.h"
#include "e2e_support.h"

namespace rapello_e2e {
namespace {

using rapello::asked_bytes;
using rapello::bytes_asked;
using rapello_test::read_file;
using rapello_test::run_program;
using rapello_test::scoped_temp_dir;
using rapello_test::serve_resource;

constexpr std::uint64_t mib = 1048576;

// The trace's lines in standard error, without "rapello: [t=SECONDS] ".
std::vector<std::string> trace_lines(const std::string& err) {
    static const std::regex prefix(R"(^rapello: \[t=[0-9]+\.[0-9]{3}\] )");
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, prefix)) lines.push_back(m.suffix());
    }
    return lines;
}

// The lines that match pattern (a regular expression, searched).
std::vector<std::string> matching(const std::vector<std::string>& lines,
                                  const std::string& pattern) {
    const std::regex re(pattern);
    std::vector<std::string> out;
    for (const std::string& line : lines)
        if (std::regex_search(line, re)) out.push_back(line);
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// A run of the release build in 4 parts with --verbose, which must save
// body exactly: its standard error in err, the trace's lines in trace.
void run_traced(const std::string& url, const std::string& body, std::string& err,
                std::vector<std::string>& trace) {
    scoped_temp_dir out;
    const auto r =
        run_program({rapello_test::rapello_bin(), url, out.file("f"), "--parts", "4", "--verbose"},
                    release_options(out.path()));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(read_file(out.file("f")) == body);
    err = r.err;
    trace = trace_lines(r.err);
}

// Answers the ranges asked for of body with 206 (reason, and the header
// lines extra besides the range's), but the answer from byte 0 (the first
// part's) goes on past its first chunk only once others other answers have
// been sent whole: the first part then reads on into no other part, and
// every part's request is answered.
class first_waits {
public:
    first_waits(const std::string& body, int others, std::string reason = "Partial Content",
                std::vector<std::pair<std::string, std::string>> extra = {})
        : body_(body), others_(others), reason_(std::move(reason)), extra_(std::move(extra)) {}
    void serve(const http_request& req, connection& c) {
        const std::string range = req.header("Range");
        if (range.rfind("bytes=", 0) != 0) {
            serve_resource(req, c, body_);
            return;
        }
        const asked_bytes asked = bytes_asked(range, body_.size());
        auto head = extra_;
        head.emplace_back("Content-Range", "bytes " + asked.content_range(body_.size()));
        head.emplace_back("Content-Length", std::to_string(asked.length()));
        const std::string_view bytes = std::string_view(body_).substr(asked.first, asked.length());
        if (!c.send(rapello_test::response_head(206, reason_, head))) return;
        if (asked.first != 0) {
            if (c.send(bytes)) ++sent_;
            return;
        }
        constexpr std::size_t chunk = 16384;
        if (c.send(bytes.substr(0, chunk)) && c.wait_until([&] { return sent_.load() >= others_; }))
            c.send(bytes.substr(chunk));
    }

private:
    const std::string& body_;
    const int others_;
    const std::string reason_;
    const std::vector<std::pair<std::string, std::string>> extra_;
    std::atomic<int> sent_{0};
};

// A server that serves two ranged answers at once and turns the others away
// (503): the first requests beyond two are parked, the count drops to two,
// and a step up follows after the back-off. The two answers served wait
// after their first chunk until the server has turned a third request
// away, which only that step up can be: the trace must show it whatever
// the machine's pace.
TEST(trace, a_capped_server_run_shows_park_cap_and_step_up) {
    const std::uint64_t size = 8 * mib;
    const std::string body = rapello_test::make_pattern(size, 71);
    std::atomic<int> serving{0};
    std::atomic<int> refused{0};
    rapello_test::fault_server server([&](const http_request& req, connection& c) {
        const std::string range = req.header("Range");
        // A warm connection's one byte (a loaded machine's slow connect)
        // takes no place.
        if (range.empty() || range == "bytes=0-0") {
            serve_resource(req, c, body);
            return;
        }
        if (++serving > 2) {
            --serving;
            c.send(rapello_test::response_head(503, "Busy", {{"Content-Length", "0"}}));
            // Counted once the program has ended the refused answer (it
            // closes the connection at the answer's head): the answers
            // served then go on only after it has judged the refusal, with
            // them still running.
            c.wait_peer_close(std::chrono::seconds(5));
            ++refused;
            return;
        }
        const asked_bytes asked = bytes_asked(range, size);
        const bool sent =
            c.send(rapello_test::response_head(
                206, "Partial Content",
                {{"Content-Range", "bytes " + asked.content_range(size)},
                 {"Content-Length", std::to_string(asked.length())}})) &&
            c.send(std::string_view(body).substr(asked.first, 16384)) &&
            c.wait_until([&] { return refused.load() >= 3; }, std::chrono::seconds(20)) &&
            c.send(std::string_view(body).substr(asked.first + 16384, asked.length() - 16384));
        (void)sent;
        --serving;
    });
    std::string err;
    std::vector<std::string> trace;
    ASSERT_NO_FATAL_FAILURE(run_traced(server.url("/f"), body, err, trace));
    SCOPED_TRACE(joined(trace));
    // Two of the parts' first requests turned away, each parked.
    EXPECT_GE(matching(trace, R"(^#[2-4] answer HTTP/1\.1 503 Busy$)").size(), 2u);
    EXPECT_GE(
        matching(trace, R"(^#[2-4] park: turned away \(HTTP 503 Service Unavailable\))").size(),
        2u);
    EXPECT_EQ(matching(trace, R"(^#[2-4] cap: 2, as many as are served)").size(), 1u);
    // The step beyond two, refused, and the count said once.
    EXPECT_GE(
        matching(trace, R"(^#[2-4] step-up: one connection more than the 2 the server serves$)")
            .size(),
        1u);
    EXPECT_GE(
        matching(trace, R"(^#[2-4] step-up-refused: the server serves 2; the next step up in)")
            .size(),
        1u);
    EXPECT_EQ(matching(trace, R"(^cap-noted: the server serves at most 2 of 4$)").size(), 1u);
    EXPECT_NE(err.find("rapello: the server serves at most 2 connections at once: using 2 of 4"),
              std::string::npos);
}

// Four parts, the third of them slow (16 KiB every 20 ms) until another
// connection has fetched its tail: the connections done early take that
// tail over, and the trace names the victim, the piece and the take-over,
// which the server saw asked for. The first answer goes on past its first
// chunk only once every part has answered, so that it has no part to read
// on into.
TEST(trace, a_split_shows_the_victim_and_the_take_over) {
    const std::uint64_t size = 8 * mib;
    const std::string body = rapello_test::make_pattern(size, 72);
    const std::string slow = range_header(2, 4, size);
    std::atomic<int> answered{0};
    std::atomic<bool> tail_sent{false};
    rapello_test::fault_server server([&](const http_request& req, connection& c) {
        const std::string range = req.header("Range");
        if (range.empty() || range == "bytes=0-0") {
            serve_resource(req, c, body);
            return;
        }
        const asked_bytes asked = bytes_asked(range, size);
        const bool tail = asked.first > 4 * mib && asked.first < 6 * mib && range != slow;
        if (!c.send(rapello_test::response_head(
                206, "Partial Content",
                {{"Content-Range", "bytes " + asked.content_range(size)},
                 {"Content-Length", std::to_string(asked.length())}})))
            return;
        constexpr std::uint64_t chunk = 16384;
        for (std::uint64_t at = asked.first; at <= asked.last; at += chunk) {
            if (at == asked.first + chunk && asked.first == 0 &&
                !c.wait_until([&] { return answered.load() >= 3; }))
                return;
            if (range == slow && at != asked.first && !tail_sent.load() &&
                !c.wait_for(std::chrono::milliseconds(20)))
                return;
            if (!c.send(std::string_view(body).substr(at, std::min(chunk, asked.last + 1 - at))))
                return;
            if (at == asked.first && asked.first != 0 && !tail) ++answered;
        }
        if (tail) tail_sent = true;
    });
    std::string err;
    std::vector<std::string> trace;
    ASSERT_NO_FATAL_FAILURE(run_traced(server.url("/f"), body, err, trace));
    SCOPED_TRACE(joined(trace));
    const std::vector<std::string> splits =
        matching(trace, R"(^#[124] split: asks for the tail of #3, bytes [0-9]+-6291455, )"
                        R"(as #3 is expected to end last)");
    ASSERT_GE(splits.size(), 1u);
    const std::vector<std::string> taken =
        matching(trace, R"(^#[124] take-over: bytes [0-9]+-6291455 from #3, which now ends at )");
    ASSERT_EQ(taken.size(), 1u);
    // The piece taken over is one the server was asked for.
    const std::string piece = taken[0].substr(taken[0].find("bytes ") + 6);
    const std::vector<std::string> seen = ranges_seen(server);
    EXPECT_NE(std::find(seen.begin(), seen.end(), "bytes=" + piece.substr(0, piece.find(' '))),
              seen.end());
}

// A login, a password in the URL and a cookie go with the requests, never
// into the trace: the URLs are shown without their user information (the
// one a redirect led to as well), and no header line is traced.
TEST(trace, no_credential_or_cookie_reaches_the_trace) {
    const std::uint64_t size = 3 * mib;
    const std::string body = rapello_test::make_pattern(size, 73);
    std::atomic<int> logged_in{0};
    first_waits parts(body, 2);
    rapello_test::fault_server server([&](const http_request& req, connection& c) {
        if (req.header("Authorization").empty()) {
            c.send(rapello_test::response_head(
                401, "Unauthorized",
                {{"WWW-Authenticate", "Basic realm=\"r\""}, {"Content-Length", "0"}}));
            return;
        }
        ++logged_in;
        if (req.target == "/f") {
            c.send(rapello_test::response_head(302, "Found",
                                               {{"Location", "/g"}, {"Content-Length", "0"}}));
            return;
        }
        EXPECT_EQ(req.header("Cookie"), "x=secret");
        parts.serve(req, c);
    });
    const std::string url = "http://u:secret@127.0.0.1:" + std::to_string(server.port()) + "/f";
    scoped_temp_dir out;
    const auto r = run_program({rapello_test::rapello_bin(), url, out.file("f"), "--parts", "3",
                                "--verbose", "--user", "a:secret", "--header", "Cookie: x=secret"},
                               release_options(out.path()));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(read_file(out.file("f")) == body);
    EXPECT_EQ(logged_in.load(), 4) << r.err;
    const std::vector<std::string> trace = trace_lines(r.err);
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(
        matching(trace, "^#0 request GET " + first_request_range(3) + " " + origin + "/f$").size(),
        1u)
        << r.err;
    EXPECT_GE(matching(trace, R"(^#0 answer HTTP/1\.1 401 Unauthorized$)").size(), 1u) << r.err;
    EXPECT_EQ(matching(trace, "^#0 probe: length 3145728, .*, at " + origin + "/g$").size(), 1u)
        << r.err;
    EXPECT_GE(matching(trace, R"(^#[23] request GET bytes=)").size(), 2u) << r.err;
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
}

// A status line and a Server header full of control bytes (ESC sequences,
// a bell, a carriage return, a C1 control, a byte that is no UTF-8) reach
// the trace escaped, each on its one line.
TEST(trace, a_servers_control_bytes_stay_escaped_on_one_line) {
    const std::uint64_t size = 2 * mib;
    const std::string body = rapello_test::make_pattern(size, 74);
    const std::string reason = "Par\x1b[31mtial\x07\rContent\xc2\x9b\xff";
    const std::string name = "evil\x1b]0;owned\x07";
    first_waits parts(body, 1, reason, {{"Server", name}});
    rapello_test::fault_server server(
        [&](const http_request& req, connection& c) { parts.serve(req, c); });
    scoped_temp_dir out;
    const auto r = run_program(
        {rapello_test::rapello_bin(), server.url("/f"), out.file("f"), "--parts", "2", "--verbose"},
        release_options(out.path()));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(read_file(out.file("f")) == body);
    EXPECT_FALSE(has_escape(r.err)) << r.err;
    EXPECT_EQ(r.err.find('\r'), std::string::npos);
    EXPECT_EQ(r.err.find('\x07'), std::string::npos);
    const std::vector<std::string> trace = trace_lines(r.err);
    const std::string shown = R"(Par\x1b[31mtial\x07\x0dContent\xc2\x9b\xff)";
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "#0 answer HTTP/1.1 206 " + shown), 1)
        << r.err;
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "#2 answer HTTP/1.1 206 " + shown), 1)
        << r.err;
    EXPECT_EQ(matching(trace, R"(^#0 probe: .*, server evil\\x1b\]0;owned\\x07$)").size(), 1u)
        << r.err;
}

// Four parts of 8 MiB, one connection at a sixteenth of the others' pace:
// the first (the probe's answer, read on as the first part) or a later one.
// It is replaced while the others still fetch, its rest asked for on a new
// connection, well before its tail would be split off once they are done.
// The server paces every answer and tells how much of the slow one it had
// sent when another request first asked for a byte of that region: less
// than a second of its pace, where the others need a second for their part.
TEST(trace, a_slow_connection_is_replaced_while_the_others_fetch) {
    const std::uint64_t size = 32 * mib;
    const std::string body = rapello_test::make_pattern(size, 35);
    constexpr std::uint64_t chunk = 16384;
    constexpr auto fast_pace = std::chrono::milliseconds(2);  // 8 MiB/s
    constexpr auto slow_pace = std::chrono::milliseconds(32);
    constexpr std::uint64_t slow_second = chunk * 1000 / 32;  // what it gets in a second
    for (const int slow_part : {0, 2}) {
        SCOPED_TRACE(slow_part);
        const std::uint64_t region_first = static_cast<std::uint64_t>(slow_part) * size / 4;
        const std::uint64_t region_last = region_first + size / 4 - 1;
        // The first connection asks twice for its part: the first request's
        // mebibyte, then the rest. Both answers are the slow connection's.
        const std::vector<std::string> slow_ranges =
            slow_part == 0 ? first_part_ranges(4, 4, size)
                           : std::vector<std::string>{range_header(slow_part, 4, size)};
        std::atomic<std::size_t> slow_taken{0};
        std::atomic<std::uint64_t> slow_sent{0};
        std::atomic<std::int64_t> sent_when_asked_again{-1};
        rapello_test::fault_server server([&](const http_request& req, connection& c) {
            const std::string range = req.header("Range");
            if (range.rfind("bytes=", 0) != 0) {
                serve_resource(req, c, body);
                return;
            }
            const asked_bytes asked = bytes_asked(range, size);
            const bool slow =
                std::find(slow_ranges.begin(), slow_ranges.end(), range) != slow_ranges.end() &&
                slow_taken.fetch_add(1) < slow_ranges.size();
            if (!slow && asked.first > region_first && asked.first <= region_last) {
                std::int64_t none = -1;
                sent_when_asked_again.compare_exchange_strong(
                    none, static_cast<std::int64_t>(slow_sent.load()));
            }
            if (!c.send(rapello_test::response_head(
                    206, "Partial Content",
                    {{"Content-Range", "bytes " + asked.content_range(size)},
                     {"Content-Length", std::to_string(asked.length())}})))
                return;
            for (std::uint64_t at = asked.first; at <= asked.last; at += chunk) {
                const std::uint64_t n = std::min(chunk, asked.last + 1 - at);
                if (!c.send(std::string_view(body).substr(at, n))) return;
                if (slow) slow_sent += n;
                if (!c.wait_for(slow ? slow_pace : fast_pace)) return;
            }
        });
        std::string err;
        std::vector<std::string> trace;
        ASSERT_NO_FATAL_FAILURE(run_traced(server.url("/f"), body, err, trace));
        SCOPED_TRACE(joined(trace));
        // The replacement's request, traced next, asks for the region's rest.
        const std::string id = "#" + std::to_string(slow_part + 1);
        const std::regex replaced("^" + id + " replace: [0-9]+ B/s, below [0-9]+ B/s for ");
        const auto at = std::find_if(trace.begin(), trace.end(), [&](const std::string& line) {
            return std::regex_search(line, replaced);
        });
        ASSERT_NE(at, trace.end());
        ASSERT_NE(at + 1, trace.end());
        std::smatch m;
        ASSERT_TRUE(std::regex_match(
            *(at + 1), m,
            std::regex("^" + id + " request GET bytes=([0-9]+)-" + std::to_string(region_last) +
                       " for part " + std::to_string(slow_part + 1))));
        EXPECT_GT(std::stoull(m[1].str()), region_first);
        EXPECT_GE(sent_when_asked_again.load(), 0);
        EXPECT_LT(sent_when_asked_again.load(), static_cast<std::int64_t>(slow_second));
    }
}

}  // namespace
}  // namespace rapello_e2e
