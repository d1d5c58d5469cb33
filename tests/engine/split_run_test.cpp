// Moving work between connections against servers that make it costly: a
// signed URL that expires while the run goes on, answers that start with a
// drip. The engine runs in the test process against the in-process server;
// each case is judged by the outcome, the file and the requests the server
// saw, never by the wall time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../e2e/e2e_server.h"
#include "engine_run.h"
#include "files.h"
#include "rapello/engine.h"
#include "rapello/file_system.h"
#include "socket.h"
#include "test_settings.h"

namespace rapello {
namespace {

using rapello_e2e::range_header;
using rapello_test::connection;
using rapello_test::http_request;
using rapello_test::serve_resource;

constexpr std::uint64_t mib = 1048576;

// What the server answered to the range requests, in order of arrival.
struct answer_log {
    struct entry {
        std::string range;
        int status;
    };
    void add(const std::string& range, int status) {
        std::lock_guard<std::mutex> lock(mu);
        entries.push_back({range, status});
    }
    // The requests for other ranges than the planned parts: work moved.
    std::vector<entry> moved(const std::vector<std::string>& planned) const {
        std::lock_guard<std::mutex> lock(mu);
        std::vector<entry> out;
        for (const entry& e : entries)
            if (std::find(planned.begin(), planned.end(), e.range) == planned.end())
                out.push_back(e);
        return out;
    }
    mutable std::mutex mu;
    std::vector<entry> entries;
};

// The ranges the run's first requests ask for, by part: the first part's
// is the probe's request, from byte 0 on, whose answer it takes over.
std::vector<std::string> planned_ranges(int parts, std::uint64_t size) {
    std::vector<std::string> planned{first_request_range};
    for (int i = 1; i < parts; ++i) planned.push_back(range_header(i, parts, size));
    // The first part's rest after the probe's answer, last: planned[i] is
    // part i's own request.
    const std::vector<std::string> first = rapello_e2e::first_part_ranges(parts, parts, size);
    if (first.size() > 1) planned.push_back(first.back());
    return planned;
}

// Four parts, one of them slow (about 1 MB/s for 2 MiB: the others are done
// long before), from a URL that has expired by the time the idle
// connections ask for the slow tail: every request but the planned ones is
// refused. The slow connection's request was answered and goes on;
// the run must finish with it, whatever became of the requests for its
// tail.
TEST(split_run, a_url_that_expires_costs_no_byte_when_work_moves) {
    const std::uint64_t size = 8 * mib;
    const std::string body = rapello_test::make_pattern(size, 61);
    const std::vector<std::string> planned = planned_ranges(4, size);
    const struct {
        const char* name;
        int status;
        bool with_body;
        bool for_good;
    } cases[] = {
        {"403 with a body", 403, true, true},
        {"410 without a body", 410, false, true},
        {"503 now, then served", 503, false, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        answer_log log;
        std::atomic<int> refused{0};
        run_gate gate(4);
        rapello_test::fault_server server([&](const http_request& req, connection& c) {
            const std::string range = req.header("Range");
            if (req.method == "GET") {
                // Expired for every request after the planned ones: judged by
                // what is asked, not by the clock, so that a slow machine
                // cannot refuse a planned part.
                const bool expired =
                    std::find(planned.begin(), planned.end(), range) == planned.end();
                // A busy server refuses one request only.
                if (expired && (tc.for_good || refused.load() == 0)) {
                    ++refused;
                    log.add(range, tc.status);
                    const std::string text = tc.with_body ? "the link has expired\n" : "";
                    c.send(rapello_test::response_head(
                               tc.status, "Refused",
                               {{"Content-Length", std::to_string(text.size())},
                                {"Content-Type", "text/plain"}}) +
                           text);
                    return;
                }
                log.add(range, 206);
            }
            rapello_test::resource_options o = gate.options();
            if (range == planned[1]) o.chunk_delay = std::chrono::milliseconds(15);
            serve_resource(req, c, body, o);
        });
        engine_run run(server.url("/signed"), 4);
        gate.run = &run;
        const download_outcome outcome = run.run();

        ASSERT_EQ(outcome.kind, outcome_kind::complete) << failure_text(outcome);
        EXPECT_EQ(run.file(), body);
        const auto moved = log.moved(planned);
        // The idle connections did ask for the slow tail, and were refused.
        ASSERT_FALSE(moved.empty());
        EXPECT_EQ(moved.front().status, tc.status);
        if (tc.for_good) {
            // After a refusal for good no request moves work any more.
            EXPECT_EQ(moved.size(), 1u);
        } else {
            // Refused for now: work moved later all the same.
            EXPECT_GE(moved.size(), 2u);
            EXPECT_EQ(moved.back().status, 206);
        }
    }
}

// Every answer drips a byte every quarter of a second for two seconds, then
// sends the rest: parts 0, 2 and 3 at once, part 1 at about 1 MB/s. When the
// fast parts are done the slow one has less to go than a new request would
// take to start: no work moves.
TEST(split_run, answers_that_start_slowly_are_not_split_into_more_slow_starts) {
    const std::uint64_t size = 8 * mib;
    const std::string body = rapello_test::make_pattern(size, 62);
    const std::vector<std::string> planned = planned_ranges(4, size);
    rapello_test::fault_server server([&](const http_request& req, connection& c) {
        const std::string range = req.header("Range");
        if (req.method != "GET" || range.empty()) {
            serve_resource(req, c, body);
            return;
        }
        const asked_bytes asked = bytes_asked(range, size);
        const std::uint64_t last = asked.last;
        if (!c.send(rapello_test::response_head(
                206, "Partial Content",
                {{"Content-Range", "bytes " + asked.content_range(size)},
                 {"Content-Length", std::to_string(asked.length())}})))
            return;
        std::uint64_t at = asked.first;
        for (int i = 0; i < 8 && at <= last; ++i, ++at) {
            if (!c.send(std::string_view(body).substr(at, 1))) return;
            if (!c.wait_for(std::chrono::milliseconds(250))) return;
        }
        const bool slow = range == planned[1];
        const std::uint64_t chunk = 16384;
        while (at <= last) {
            const std::uint64_t n = std::min(chunk, last - at + 1);
            if (!c.send(std::string_view(body).substr(at, n))) return;
            at += n;
            if (slow && !c.wait_for(std::chrono::milliseconds(15))) return;
        }
    });
    engine_run run(server.url("/drip"), 4);
    // The drip is slow, not stalled: no attempt ends for want of speed.
    run.request.transfer.limits.low_speed_time_s = 20;
    const download_outcome outcome = run.run();

    ASSERT_EQ(outcome.kind, outcome_kind::complete) << failure_text(outcome);
    EXPECT_EQ(run.file(), body);
    std::vector<std::string> seen = rapello_e2e::ranges_seen(server);
    std::sort(seen.begin(), seen.end());
    std::vector<std::string> expected = planned;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
}

// A server that serves only k bodies at once and turns the other requests
// away: 503, 503 or 429 with Retry-After, or a connection closed unanswered.
// The run goes on with the k connections served, which take over the bytes
// of the ones turned away; it ends complete, turns few requests into
// refusals (once the first requests were refused three times, a step up
// only after rests that double, never a retry storm) and says once how
// many it uses.
TEST(split_run, a_server_that_serves_k_connections_at_once_is_used_with_k) {
    const std::uint64_t size = 8 * mib;
    const std::string body = rapello_test::make_pattern(size, 63);
    const int parts = 8;
    enum class turn_away { busy, busy_retry_after, too_many_retry_after, closed };
    const struct {
        const char* name;
        turn_away how;
    } ways[] = {
        {"503", turn_away::busy},
        {"503 with Retry-After", turn_away::busy_retry_after},
        {"429 with Retry-After", turn_away::too_many_retry_after},
        {"closed unanswered", turn_away::closed},
    };
    for (const int k : {1, 2, 4}) {
        for (const auto& way : ways) {
            SCOPED_TRACE(std::string(way.name) + ", k = " + std::to_string(k));
            std::atomic<int> serving{0};
            std::atomic<int> refused{0};
            rapello_test::fault_server server([&](const http_request& req, connection& c) {
                if (req.method != "GET" || req.header("Range").empty()) {
                    serve_resource(req, c, body);
                    return;
                }
                if (++serving > k) {
                    --serving;
                    ++refused;
                    const char* retry_after = way.how == turn_away::busy ? nullptr : "1";
                    const int status = way.how == turn_away::too_many_retry_after ? 429 : 503;
                    if (way.how == turn_away::closed) {
                        c.close();
                        return;
                    }
                    std::vector<std::pair<std::string, std::string>> head{{"Content-Length", "0"}};
                    if (retry_after != nullptr) head.emplace_back("Retry-After", retry_after);
                    c.send(rapello_test::response_head(status, "Busy", head));
                    return;
                }
                // An answer stops counting among the k as its last chunk
                // goes out: the program may ask on another connection as
                // soon as it has the last byte, sooner than this thread
                // comes back from sending it (a slow machine, Wine).
                const std::uint64_t length = bytes_asked(req.header("Range"), size).length();
                bool counted = true;
                rapello_test::resource_options o;
                o.chunk_delay = std::chrono::milliseconds(2);
                o.pace = [&](connection&, std::uint64_t, std::uint64_t sent) {
                    if (counted && sent + o.chunk >= length) {
                        counted = false;
                        --serving;
                    }
                    return true;
                };
                serve_resource(req, c, body, o);
                if (counted) --serving;
            });
            engine_run run(server.url("/capped"), parts);
            const download_outcome outcome = run.run();

            ASSERT_EQ(outcome.kind, outcome_kind::complete) << failure_text(outcome);
            EXPECT_EQ(run.file(), body);
            EXPECT_EQ(outcome.parts, parts);
            // Every request turned away is one the run counted, and there
            // are few: those of the first round of requests, which turn the
            // step beyond k away often enough that it is tried again only
            // after a rest (one or two in the second or so of the run),
            // and on a loaded machine a few that come while no connection is
            // served (between two intervals) and are retried as usual. The
            // first part's request is the probe's, from byte 0 on: the
            // server counts it among the k from the start.
            EXPECT_GE(outcome.refused_requests, 1);
            EXPECT_LE(outcome.refused_requests, refused.load());
            EXPECT_LE(refused.load(), parts + 7);
            const std::string said = "the server serves at most " + std::to_string(k) +
                                     (k == 1 ? " connection" : " connections") +
                                     " at once: using " + std::to_string(k) + " of " +
                                     std::to_string(parts);
            EXPECT_EQ(run.observer.notes, std::vector<std::string>{said});
        }
    }
}

// Client sockets of this process's net namespace connected to port and
// closed by their peer but not by the client (CLOSE_WAIT), from the
// kernel's table; -1 where there is none to read.
int half_closed_to(int port) {
#ifdef __linux__
    int count = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // column titles
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const int remote_port = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
            if (remote_port == port && state == "08") ++count;
        }
    }
    return count;
#else
    (void)port;
    return -1;
#endif
}

// Sends the bytes range asks for of body (206), a chunk at a time, after
// each chunk but the first the pause pace(offset of the next chunk) gives;
// false: the pause or a send was cut short.
bool send_paced(connection& c, const std::string& body, const std::string& range,
                const std::function<bool(connection&, std::uint64_t)>& pace) {
    const asked_bytes asked = bytes_asked(range, body.size());
    if (!c.send(rapello_test::response_head(
            206, "Partial Content",
            {{"Content-Range", "bytes " + asked.content_range(body.size())},
             {"Content-Length", std::to_string(asked.length())}})))
        return false;
    constexpr std::uint64_t chunk = 16384;
    for (std::uint64_t at = asked.first; at <= asked.last; at += chunk) {
        if (at != asked.first && !pace(c, at)) return false;
        if (!c.send(std::string_view(body).substr(at, std::min(chunk, asked.last + 1 - at))))
            return false;
    }
    return true;
}

// A server, or a relay before it, that turns new requests away for a
// moment and then serves them all: the round's first requests are turned
// away while the probe's is served, which tells nothing from a server that
// serves one connection at once, so the run goes on with one. After a rest
// (the longest back-off pause: 8 s as shipped) it tries one more, which is
// served, and climbs back to every part; nothing says the server serves
// only one. When the window lasts into that try, the run says the server
// serves one, rests twice as long, and says so when it climbs back. The
// server closes each connection it turned away, after a 503 that does not
// say so: the run has closed them already, and none waits half closed in
// libcurl's cache. The first part's answer waits for the climb, and every
// answer is paced, so that there is work for every connection.
TEST(split_run, a_refusal_that_passes_is_no_lasting_cap) {
    const int parts = 16;
    const std::uint64_t size = 16 * mib;
    const std::string body = rapello_test::make_pattern(size, 65);
    const std::string capped = "the server serves at most 1 connection at once: using 1 of 16";
    const std::string again = "the server serves all 16 connections again";
    const struct {
        const char* name;
        int refused;  // the first requests turned away
        bool short_pauses;
        std::vector<std::string> notes;
    } cases[] = {
        {"the round's first requests", parts - 1, false, {}},
        // As shipped the second rest would be 16 s more: the pauses are
        // those of the test build, the rest as shipped.
        {"and the first step up", parts, true, {capped, again}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::atomic<int> to_refuse{tc.refused};
        std::atomic<int> serving{0};
        std::atomic<int> most{0};
        rapello_test::fault_server server([&](const http_request& req, connection& c) {
            const std::string range = req.header("Range");
            if (range != first_request_range && to_refuse.fetch_sub(1) > 0) {
                c.send(rapello_test::response_head(503, "Busy", {{"Content-Length", "0"}}));
                c.close();
                return;
            }
            const int now = ++serving;
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            send_paced(c, body, range, [&](connection& conn, std::uint64_t at) {
                // The first part's answer waits, a little way into its
                // region, for the climb, so that every other region is
                // left for it.
                if (range == first_request_range && at == 4 * 16384)
                    return conn.wait_until([&] { return most.load() == parts; },
                                           std::chrono::seconds(30));
                return conn.wait_for(std::chrono::milliseconds(30));
            });
            --serving;
        });
        engine_run run(server.url("/f"), parts);
        run.request.transfer.limits = transfer_limits{};
        if (tc.short_pauses) {
            const transfer_limits fast = rapello_test::fast_limits();
            std::copy(std::begin(fast.backoff_s), std::end(fast.backoff_s),
                      run.request.transfer.limits.backoff_s);
        }
        std::atomic<bool> over{false};
        std::atomic<int> half_closed{0};
        std::thread watch([&] {
            using namespace std::chrono;
            const auto start = steady_clock::now();
            std::optional<steady_clock::time_point> window_over;
            while (!over.load()) {
                // Bounded: a run that never climbs back is ended.
                if (steady_clock::now() - start > seconds(30)) {
                    run.interrupt(SIGINT);
                    return;
                }
                // Between the refusals and the climb, the refused
                // connections have had time to close.
                if (to_refuse.load() <= 0 && !window_over) window_over = steady_clock::now();
                if (window_over && steady_clock::now() - *window_over > milliseconds(100) &&
                    most.load() < 2)
                    half_closed = std::max(half_closed.load(), half_closed_to(server.port()));
                std::this_thread::sleep_for(milliseconds(20));
            }
        });
        const download_outcome outcome = run.run();
        over = true;
        watch.join();
        server.stop();

        EXPECT_EQ(most.load(), parts);
        EXPECT_EQ(run.observer.notes, tc.notes);
        EXPECT_LE(half_closed.load(), 0);
        ASSERT_EQ(outcome.kind, outcome_kind::complete) << failure_text(outcome);
        EXPECT_TRUE(run.file() == body);
        EXPECT_EQ(outcome.refused_requests, tc.refused);
        EXPECT_EQ(outcome.retries, 0);
    }
}

// A server that turns every request for a part's range away serves no
// connection: nothing makes progress, so the refusals are failures of the
// bytes, each region's after the usual attempts, with the cause as the
// server gave it. The probe learns the length all the same: its request
// from byte 0 is answered with that byte only, as a server may, so no part
// takes its answer over and every region asks on its own.
TEST(split_run, a_server_that_serves_no_range_at_all_fails_the_run) {
    // The first part's own range is longer than the probe's.
    const std::uint64_t size = 4 * mib + 4;
    const std::string body = rapello_test::make_pattern(size, 64);
    rapello_test::fault_server server([&](const http_request& req, connection& c) {
        if (req.method != "GET" || req.header("Range").empty()) {
            serve_resource(req, c, body);
        } else if (req.header("Range") == first_request_range) {
            c.send(
                rapello_test::response_head(206, "Partial Content",
                                            {{"Content-Range", "bytes 0-0/" + std::to_string(size)},
                                             {"Content-Length", "1"}}) +
                body.substr(0, 1));
        } else {
            c.send(rapello_test::response_head(503, "Busy", {{"Content-Length", "0"}}));
        }
    });
    engine_run run(server.url("/busy"), 4);
    const download_outcome outcome = run.run();

    ASSERT_EQ(outcome.kind, outcome_kind::download_error);
    ASSERT_EQ(outcome.failures.size(), 4u);
    for (const region_failure& f : outcome.failures) {
        EXPECT_EQ(f.cause, "HTTP 503 Service Unavailable");
        EXPECT_EQ(f.attempts, run.request.transfer.limits.max_attempts);
    }
    EXPECT_TRUE(run.observer.notes.empty());
    // The probe once, then every region's own attempts.
    const auto seen = rapello_e2e::ranges_seen(server);
    EXPECT_EQ(seen.size(),
              static_cast<std::size_t>(1 + 4 * run.request.transfer.limits.max_attempts));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), first_request_range), 1);
}

}  // namespace
}  // namespace rapello
