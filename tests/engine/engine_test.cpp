// The engine in the test process against the in-process server: each case
// is judged by the outcome value and the file, not by a program's output.
#include "rapello/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <functional>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "../e2e/e2e_server.h"
#include "engine_run.h"
#include "files.h"
#include "rapello/file_system.h"
#include "rapello/output.h"
#include "socket.h"
#include "test_settings.h"

namespace rapello {
namespace {

using rapello_e2e::eventually;
using rapello_e2e::range_header;
using rapello_e2e::ranges_seen;
using rapello_test::connection;
using rapello_test::http_request;
using rapello_test::serve_resource;

constexpr std::uint64_t mib = 1048576;

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(engine, typical_run_asks_the_exact_ranges_and_writes_the_exact_file) {
    const std::uint64_t size = 8 * mib + 12345;
    const std::string body = rapello_test::make_pattern(size, 31);
    run_gate gate(8);
    rapello_test::fault_server server([&](const http_request& req, connection& c) {
        serve_resource(req, c, body, gate.options());
    });
    engine_run run(server.url("/film.mkv"), 8);
    gate.run = &run;
    const download_outcome outcome = run.run();

    EXPECT_EQ(outcome.kind, outcome_kind::complete);
    EXPECT_FALSE(outcome.single_stream);
    EXPECT_EQ(outcome.size, size);
    EXPECT_EQ(outcome.parts, 8);
    EXPECT_EQ(run.file(), body);
    // The first part's requests are the probe's, for the first mebibyte,
    // and the rest of its region on the same connection: nine requests in
    // all, every one a GET of its range.
    std::vector<std::string> expected = rapello_e2e::first_part_ranges(8, 8, size),
                             seen = ranges_seen(server);
    for (int i = 1; i < 8; ++i) expected.push_back(range_header(i, 8, size));
    std::sort(seen.begin(), seen.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(server.requests().size(), 9u);
    EXPECT_EQ(run.observer.counts, std::vector<int>{8});
    EXPECT_EQ(run.observer.rounds_ended, 1);
    ASSERT_EQ(run.observer.final_bars.size(), 8u);
    for (const auto& [downloaded, total] : run.observer.final_bars) EXPECT_EQ(downloaded, total);
}

TEST(engine, a_dropped_connection_is_resumed_from_its_first_missing_byte) {
    const std::uint64_t size = 4 * mib + 100;
    const std::string body = rapello_test::make_pattern(size, 32);
    const std::string part2 = range_header(2, 4, size);
    const std::uint64_t first2 = 2 * size / 4;
    rapello_e2e::attempt_counter attempts;
    run_gate gate(4);
    rapello_test::fault_server server([&](const http_request& req, connection& c) {
        rapello_test::resource_options o = gate.options();
        if (req.header("Range") == part2 && attempts.next(part2) == 1) o.cut_after = 300000;
        serve_resource(req, c, body, o);
    });
    engine_run run(server.url("/r"), 4);
    gate.run = &run;
    const download_outcome outcome = run.run();

    EXPECT_EQ(outcome.kind, outcome_kind::complete);
    EXPECT_EQ(run.file(), body);
    const std::string retry =
        "bytes=" + std::to_string(first2 + 300000) + part2.substr(part2.find('-'));
    const auto seen = ranges_seen(server);
    EXPECT_NE(std::find(seen.begin(), seen.end(), retry), seen.end());
    // The parts', the first part's rest, and the retry.
    EXPECT_EQ(seen.size(), 6u);
}

// A transfer that fails after the last byte of its range (a chunked answer
// whose end never comes) has brought everything: it is done, not asked
// again for nothing.
TEST(engine, an_error_after_the_last_byte_of_a_range_completes_it) {
    const std::uint64_t size = 2 * mib;
    const std::string body = rapello_test::make_pattern(size, 33);
    const std::string part1 = range_header(1, 2, size);
    const std::uint64_t first1 = size / 2;
    // Part 1 answers by hand and at once; the first part waits for it.
    run_gate gate(0, run_gate::parts_came(2));
    rapello_test::fault_server server([&](const http_request& req, connection& c) {
        if (req.method != "GET" || req.header("Range") != part1) {
            serve_resource(req, c, body, gate.options());
            return;
        }
        const std::string bytes = body.substr(first1);
        char size_line[32];
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", bytes.size());
        if (!c.send(rapello_test::response_head(
                206, "Partial Content",
                {{"Content-Range", "bytes " + std::to_string(first1) + "-" +
                                       std::to_string(size - 1) + "/" + std::to_string(size)},
                 {"Transfer-Encoding", "chunked"}})))
            return;
        if (!c.send(size_line) || !c.send(bytes) || !c.send("\r\n")) return;
        c.wait_for(std::chrono::seconds(30));  // the last chunk never comes
    });
    engine_run run(server.url("/r"), 2);
    gate.run = &run;
    const download_outcome outcome = run.run();

    EXPECT_EQ(outcome.kind, outcome_kind::complete) << failure_text(outcome);
    EXPECT_EQ(run.file(), body);
    const auto seen = ranges_seen(server);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), part1), 1) << seen.size();
    EXPECT_EQ(seen.size(), 2u);
}

TEST(engine, a_region_short_on_every_attempt_is_reported_with_its_bytes) {
    const std::uint64_t size = 4 * mib;
    const std::string body = rapello_test::make_pattern(size, 33);
    const std::string last0 = range_header(0, 4, size).substr(range_header(0, 4, size).find('-'));
    std::atomic<int> attempts{0};
    rapello_test::fault_server server([&](const http_request& req, connection& c) {
        rapello_test::resource_options o;
        const std::string range = req.header("Range");
        // Region 0's first attempt is the probe's request, from byte 0 on.
        if (req.method == "GET" && (range == first_request_range || ends_with(range, last0))) {
            // Some bytes the first time, none after.
            o.cut_after = ++attempts == 1 ? 1000 : 0;
        }
        serve_resource(req, c, body, o);
    });
    engine_run run(server.url("/r"), 4);
    const download_outcome outcome = run.run();

    ASSERT_EQ(outcome.kind, outcome_kind::download_error);
    ASSERT_EQ(outcome.failures.size(), 1u);
    const region_failure& failure = outcome.failures[0];
    EXPECT_EQ(failure.part, 0);
    EXPECT_EQ(failure.bytes, (interval{0, size / 4 - 1}));
    // The attempt that brought bytes is no failure; five that brought none
    // are.
    EXPECT_EQ(failure.attempts, 6);
    // libcurl's own words for the last attempt's cut.
    EXPECT_EQ(failure.cause, "transfer closed with " + std::to_string(size / 4 - 1000) +
                                 " bytes remaining to read");
    EXPECT_EQ(attempts.load(), 6);
    const std::string file = run.file();
    // The first attempt's 1000 bytes are kept at their offsets; the rest is whole.
    EXPECT_EQ(file.substr(0, 1000), body.substr(0, 1000));
    EXPECT_EQ(file.substr(size / 4), body.substr(size / 4));
}

std::int64_t full_disk(int, const sys::io_piece*, int, std::uint64_t) {
    errno = ENOSPC;
    return -1;
}

TEST(engine, a_failed_write_ends_the_run_with_its_errno) {
    const std::uint64_t size = 3 * mib;
    const std::string body = rapello_test::make_pattern(size, 34);
    rapello_test::fault_server server(
        [&](const http_request& req, connection& c) { serve_resource(req, c, body); });
    engine_run run(server.url("/r"), 3);
    run.request.write = full_disk;
    const download_outcome outcome = run.run();

    EXPECT_EQ(outcome.kind, outcome_kind::file_error);
    EXPECT_EQ(outcome.error, ENOSPC);
    EXPECT_EQ(run.observer.rounds_ended, 1);
    EXPECT_EQ(run.file(), "");
}

TEST(engine, an_interruption_keeps_every_byte_received) {
    const std::uint64_t size = 8 * mib;
    const std::string body = rapello_test::make_pattern(size, 35);
    const std::uint64_t sent_per_part = 1500000;
    const int parts = 4;
    std::atomic<int> holding{0};
    rapello_test::fault_server server([&](const http_request& req, connection& c) {
        if (req.method != "GET") {
            serve_resource(req, c, body);
            return;
        }
        const asked_bytes asked = bytes_asked(req.header("Range"), size);
        if (!c.send(rapello_test::response_head(
                206, "Partial Content",
                {{"Content-Range", "bytes " + asked.content_range(size)},
                 {"Content-Length", std::to_string(asked.length())}})))
            return;
        // The probe's first mebibyte is sent whole, and so is the first
        // part's rest after it (less than sent_per_part); every other part
        // is held after its first bytes. Each part's last request counts.
        const std::uint64_t n = std::min(sent_per_part, asked.length());
        if (!c.send(std::string_view(body).substr(asked.first, n))) return;
        if (asked.first != 0) ++holding;
        if (n == asked.length()) return;
        c.wait_for(std::chrono::seconds(60));
    });
    engine_run run(server.url("/r"), parts);
    download_outcome outcome;
    std::thread engine([&] { outcome = run.run(); });
    // Every byte sent has reached the engine: what it holds is then exactly
    // what the server sent.
    const bool held = eventually([&] { return holding.load() == parts; }) && eventually([&] {
                          for (int i = 0; i < parts; ++i)
                              if (run.observer.received(i) < sent_per_part) return false;
                          return true;
                      });
    run.interrupt(SIGINT);
    engine.join();
    ASSERT_TRUE(held);

    EXPECT_EQ(outcome.kind, outcome_kind::interrupted);
    EXPECT_EQ(outcome.signal, SIGINT);
    const std::string file = run.file();
    for (int i = 0; i < parts; ++i) {
        const std::uint64_t first = static_cast<std::uint64_t>(i) * size / parts;
        ASSERT_GE(file.size(), first + sent_per_part);
        EXPECT_EQ(file.compare(first, sent_per_part, body, first, sent_per_part), 0)
            << "part " << i;
    }
}

TEST(engine, an_idle_connection_takes_over_the_tail_of_a_slow_one) {
    const std::uint64_t size = 8 * mib;
    const std::string body = rapello_test::make_pattern(size, 36);
    const std::string slow_part = range_header(1, 4, size);
    const std::uint64_t first1 = size / 4;
    const std::uint64_t last1 = 2 * size / 4 - 1;
    // The first part's requests are the probe's and its rest.
    std::vector<std::string> planned = rapello_e2e::first_part_ranges(4, 4, size);
    for (int i = 1; i < 4; ++i) planned.push_back(range_header(i, 4, size));
    const struct {
        const char* name;
        // Pause before answering a request for a piece taken over: while it
        // waits, its own tail is taken over in turn.
        std::chrono::milliseconds late_answer;
    } cases[] = {
        {"answered at once", std::chrono::milliseconds(0)},
        {"answered late and split again", std::chrono::milliseconds(1200)},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        run_gate gate(4);
        rapello_test::fault_server server([&](const http_request& req, connection& c) {
            rapello_test::resource_options o = gate.options();
            const std::string range = req.header("Range");
            if (range == slow_part) {
                // About 320 kB/s for good: the other parts are done long before.
                o.chunk_delay = std::chrono::milliseconds(50);
            } else if (!range.empty() &&
                       std::find(planned.begin(), planned.end(), range) == planned.end()) {
                if (!c.wait_for(tc.late_answer)) return;
            }
            serve_resource(req, c, body, o);
        });
        engine_run run(server.url("/r"), 4);
        gate.run = &run;
        const download_outcome outcome = run.run();

        ASSERT_EQ(outcome.kind, outcome_kind::complete) << failure_text(outcome);
        EXPECT_EQ(run.file(), body);
        std::vector<std::string> extra;
        for (const std::string& range : ranges_seen(server))
            if (std::find(planned.begin(), planned.end(), range) == planned.end())
                extra.push_back(range);
        // The slow interval's tail was asked for on another connection; every
        // new request lies inside the slow region and past what the slow
        // connection kept, so only bytes it had in flight were asked for twice.
        ASSERT_FALSE(extra.empty());
        for (const std::string& range : extra) {
            SCOPED_TRACE(range);
            const asked_bytes asked = bytes_asked(range, size);
            EXPECT_GE(asked.first, first1 + 262144);
            EXPECT_LE(asked.last, last1);
        }
        ASSERT_EQ(run.observer.final_bars.size(), 4u);
        for (const auto& [downloaded, total] : run.observer.final_bars)
            EXPECT_EQ(downloaded, total);
    }
}

// The request of part 1 is answered 500 twice, part 3 is slow for good, and the first
// connection that takes over part 3's tail stalls after its first bytes.
// Each state shows on the bar whose bytes it holds up: the waits on part 1's
// with the attempt to come, the stall on part 3's although the connection
// began on another part, and nothing on the parts that are done.
TEST(engine, a_part_that_waits_or_stalls_shows_it_on_its_own_bar) {
    const std::uint64_t size = 8 * mib;
    const std::string body = rapello_test::make_pattern(size, 40);
    std::vector<std::string> planned{first_request_range};
    for (int i = 1; i < 4; ++i) planned.push_back(range_header(i, 4, size));
    // The first part's rest, asked on the probe's connection after its answer.
    const std::string first_rest = rapello_e2e::first_part_ranges(4, 4, size).back();
    rapello_e2e::attempt_counter attempts;
    std::atomic<bool> stalled_once{false};
    // The first part goes on once parts 2 and 3 have bytes and part 1 waits
    // for its next attempt: it never reads into a region of its own.
    run_gate gate(2, [](const engine_run& r) {
        return r.observer.received(2) > 0 && r.observer.received(3) > 0 &&
               r.observer.look(1).state == part_state::waiting;
    });
    rapello_test::fault_server server([&](const http_request& req, connection& c) {
        const std::string range = req.header("Range");
        rapello_test::resource_options o = gate.options();
        if (range == planned[1] && attempts.next(range) <= 2) {
            c.send(rapello_test::response_head(500, "Internal Server Error",
                                               {{"Content-Length", "0"}}));
            return;
        }
        if (range == planned[3]) o.chunk_delay = std::chrono::milliseconds(50);
        const bool taken_over = !range.empty() && req.method == "GET" && range != first_rest &&
                                std::find(planned.begin(), planned.end(), range) == planned.end();
        if (taken_over && !stalled_once.exchange(true)) {
            const asked_bytes asked = bytes_asked(range, size);
            const std::string_view piece =
                std::string_view(body).substr(asked.first, asked.length());
            if (!c.send(rapello_test::response_head(
                    206, "Partial Content",
                    {{"Content-Range", "bytes " + asked.content_range(size)},
                     {"Content-Length", std::to_string(piece.size())}})) ||
                !c.send(piece.substr(0, 16384)) || !c.wait_for(std::chrono::milliseconds(2500)))
                return;
            c.send(piece.substr(16384));
            return;
        }
        serve_resource(req, c, body, o);
    });
    engine_run run(server.url("/r"), 4);
    gate.run = &run;
    // Waits long enough to be seen; libcurl's own limit must not end the stall.
    run.request.transfer.limits.backoff_s[0] = 0.5;
    run.request.transfer.limits.backoff_s[1] = 0.5;
    run.request.transfer.limits.low_speed_time_s = 30;
    std::atomic<bool> done{false};
    std::set<std::pair<int, part_look>> seen;
    std::thread watcher([&] {
        while (!done.load()) {
            for (int i = 0; i < 4; ++i) seen.insert({i, run.observer.look(i)});
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const download_outcome outcome = run.run();
    done = true;
    watcher.join();

    ASSERT_EQ(outcome.kind, outcome_kind::complete) << failure_text(outcome);
    EXPECT_EQ(run.file(), body);
    const part_look none{};
    const part_look stalled{part_state::stalled, 0, 0};
    const std::set<std::pair<int, part_look>> expected = {
        {0, none},
        {1, none},
        {1, part_look{part_state::waiting, 2, 5}},
        {1, part_look{part_state::waiting, 3, 5}},
        {2, none},
        {3, none},
        {3, stalled},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(run.observer.final_states, std::vector<part_look>(4, none));
    // Two waits, both for part 1.
    EXPECT_EQ(outcome.retries, 2);
    EXPECT_EQ(outcome.retried_parts, 1);
}

TEST(engine, a_resumed_file_fetches_its_holes_and_its_bars_start_at_the_kept_share) {
    const std::uint64_t size = 4 * mib;
    const std::string body = rapello_test::make_pattern(size, 37);
    rapello_test::resource_options o;
    o.etag = "\"e1\"";
    rapello_test::fault_server server(
        [&](const http_request& req, connection& c) { serve_resource(req, c, body, o); });
    engine_run run(server.url("/r"), 4);
    // An earlier run kept region 0 whole, the first half of region 1 and a
    // piece in the middle of region 3; region 2 has nothing.
    control_record earlier;
    earlier.url = run.request.url;
    earlier.size = size;
    earlier.etag = "\"e1\"";
    earlier.parts = 4;
    earlier.map = byte_map(size);
    const interval kept[] = {
        {0, mib - 1}, {mib, mib + mib / 2 - 1}, {3 * mib + 1000, 3 * mib + 99999}};
    std::string file(size, '\0');
    for (const interval& k : kept) {
        earlier.map.mark_written(k);
        file.replace(k.first, k.length(), body, k.first, k.length());
    }
    rapello_test::write_file(run.path(), file);
    run.request.resume = earlier;
    const download_outcome outcome = run.run();

    ASSERT_EQ(outcome.kind, outcome_kind::complete);
    EXPECT_EQ(outcome.resumed_bytes, mib + mib / 2 + 99000);
    EXPECT_EQ(run.file(), body);
    EXPECT_TRUE(run.observer.notes.empty());
    EXPECT_EQ(run.observer.initial_bars, (std::vector<std::uint64_t>{mib, mib / 2, 0, 99000}));
    std::vector<std::string> seen = ranges_seen(server);
    std::sort(seen.begin(), seen.end());
    // The probe's answer from byte 0 is not taken over: region 0 is whole
    // already. Then the holes, each asked once.
    const std::vector<std::string> asked = {
        first_request_range,
        "bytes=" + std::to_string(mib + mib / 2) + "-" + std::to_string(2 * mib - 1),
        "bytes=" + std::to_string(2 * mib) + "-" + std::to_string(3 * mib - 1),
        "bytes=" + std::to_string(3 * mib) + "-" + std::to_string(3 * mib + 999),
        "bytes=" + std::to_string(3 * mib + 100000) + "-" + std::to_string(4 * mib - 1),
    };
    EXPECT_EQ(seen, asked);
    for (const auto& [downloaded, total] : run.observer.final_bars) EXPECT_EQ(downloaded, total);
}

TEST(engine, a_body_less_busy_answer_is_retried_after_its_retry_after) {
    const std::uint64_t size = 2 * mib;
    const std::string body = rapello_test::make_pattern(size, 38);
    const auto http_date = [](std::chrono::seconds ahead) {
        const std::time_t when = std::time(nullptr) + ahead.count();
        // The shared result of std::gmtime is safe here: the cases are made
        // before any other thread of the test runs.
        const std::tm* gmt = std::gmtime(&when);
        char text[64];
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", gmt);
        return std::string(text);
    };
    const struct {
        const char* name;
        std::string retry_after;
    } cases[] = {
        {"seconds", "1"},
        {"an HTTP date", http_date(std::chrono::seconds(3))},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::mutex mu;
        std::vector<std::chrono::steady_clock::time_point> asked;
        rapello_test::fault_server server([&](const http_request& req, connection& c) {
            if (req.method == "GET") {
                std::lock_guard<std::mutex> lock(mu);
                asked.push_back(std::chrono::steady_clock::now());
                if (asked.size() == 1) {
                    c.send(rapello_test::response_head(
                        503, "Busy", {{"Retry-After", tc.retry_after}, {"Content-Length", "0"}}));
                    return;
                }
            }
            serve_resource(req, c, body);
        });
        engine_run run(server.url("/r"), 1);
        const download_outcome outcome = run.run();
        ASSERT_EQ(outcome.kind, outcome_kind::complete);
        ASSERT_EQ(asked.size(), 2u);
        // The test build caps the server's wish at half a second; its own
        // first back-off step would be a tenth of that.
        EXPECT_GE(asked[1] - asked[0], std::chrono::milliseconds(450));
    }
}

TEST(engine, a_bar_never_passes_its_region) {
    const std::uint64_t size = 3 * mib;
    const std::string body = rapello_test::make_pattern(size + 5000, 39);
    const std::string part1 = range_header(1, 3, size);
    // Part 1 answers by hand and at once; the first part waits for it and
    // for part 2.
    run_gate gate(1, run_gate::parts_came(3));
    rapello_test::fault_server server([&](const http_request& req, connection& c) {
        if (req.header("Range") != part1) {
            serve_resource(req, c, body.substr(0, size), gate.options());
            return;
        }
        // The right head, then 5000 bytes more than it announced.
        const std::uint64_t first = size / 3, last = 2 * size / 3 - 1;
        c.send(rapello_test::response_head(
            206, "Partial Content",
            {{"Content-Range", "bytes " + part1.substr(6) + "/" + std::to_string(size)},
             {"Connection", "close"}}));
        c.send(std::string_view(body).substr(first, last - first + 1 + 5000));
        c.close();
    });
    engine_run run(server.url("/r"), 3);
    gate.run = &run;
    const download_outcome outcome = run.run();
    ASSERT_EQ(outcome.kind, outcome_kind::download_error);
    ASSERT_EQ(run.observer.final_bars.size(), 3u);
    for (const auto& [downloaded, total] : run.observer.final_bars) EXPECT_LE(downloaded, total);
}

TEST(engine, a_probe_failure_is_an_outcome_not_an_exit) {
    const struct {
        std::function<void(const http_request&, connection&)> answer;
        const char* cause;
    } cases[] = {
        {[](const http_request&, connection& c) {
             c.send(rapello_test::response_head(404, "Not Found", {{"Content-Length", "0"}}));
         },
         "HTTP 404 Not Found"},
        {[](const http_request&, connection& c) {
             c.send(rapello_test::response_head(500, "Oops", {{"Content-Length", "0"}}));
         },
         "HTTP 500 Internal Server Error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        rapello_test::fault_server one(c.answer);
        engine_run run(one.url("/r"), 4);
        const download_outcome outcome = run.run();
        EXPECT_EQ(outcome.kind, outcome_kind::probe_failed);
        // The standard reason phrase, not the server's own.
        EXPECT_EQ(outcome.cause, std::string(c.cause) + " for " + one.url("/r"));
        EXPECT_TRUE(run.observer.counts.empty());
    }
}

}  // namespace
}  // namespace rapello
