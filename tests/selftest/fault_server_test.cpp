/*
 * Tests an in-process HTTP server by running libcurl transfers against it. The handler given to
 * the constructor answers a request through its connection, either by hand with response_head,
 * send and close, or through serve_resource and its options. The tests then compare what the
 * client received with what the server recorded in requests(). Handlers run while the test's own
 * thread waits in the client and capture locals by reference, so those locals are declared before
 * the server and outlive it.
 */
#include "fault_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "http_client.h"

namespace rapello_test {
namespace {

// Distinct 8-byte blocks let a body comparison notice data served from the wrong offset, which
// repeating content could hide. The set holds 131072 blocks for 1 MiB only if none occurs twice.
// Length 1001 is no multiple of 8, so the prefix check also covers a block cut in the middle.
TEST(make_pattern, deterministic_and_every_block_distinct) {
    const std::string a = make_pattern(1 << 20, 1);
    EXPECT_EQ(a, make_pattern(1 << 20, 1));
    EXPECT_NE(a, make_pattern(1 << 20, 2));
    // A prefix of a longer pattern is the shorter pattern: sizes do not shift data.
    EXPECT_EQ(make_pattern(1001, 1), a.substr(0, 1001));
    std::set<std::string> blocks;
    for (std::size_t i = 0; i < a.size(); i += 8) blocks.insert(a.substr(i, 8));
    EXPECT_EQ(blocks.size(), a.size() / 8);
}

TEST(fault_server, serve_resource_answers_like_a_static_file_server) {
    const std::string body = make_pattern(100000, 7);
    resource_options plain;
    resource_options ignoring;
    ignoring.ignore_range = true;
    resource_options no_ranges;
    no_ranges.accept_ranges = false;
    resource_options small_chunks;
    small_chunks.chunk = 1000;

    // One request and the reply it must get. An empty range sends no Range header, and an empty
    // content_range or accept_ranges expects header() to return an empty string. For HEAD, first
    // and length are not used: the body must be empty while Content-Length still gives the full
    // size.
    struct row {
        const char* name;
        const resource_options* opts;
        bool head;
        const char* range;
        long status;
        std::size_t first, length;  // expected slice of body
        const char* content_range;
        const char* accept_ranges;
    };
    const row rows[] = {
        {"full GET", &plain, false, "", 200, 0, 100000, "", "bytes"},
        {"HEAD", &plain, true, "", 200, 0, 0, "", "bytes"},
        {"closed range", &plain, false, "10-19", 206, 10, 10, "bytes 10-19/100000", "bytes"},
        {"open range", &plain, false, "99990-", 206, 99990, 10, "bytes 99990-99999/100000",
         "bytes"},
        {"suffix range", &plain, false, "-5", 206, 99995, 5, "bytes 99995-99999/100000", "bytes"},
        {"range past end clamped", &plain, false, "99000-200000", 206, 99000, 1000,
         "bytes 99000-99999/100000", "bytes"},
        {"unsatisfiable", &plain, false, "100000-", 416, 0, 0, "bytes */100000", ""},
        {"small chunks", &small_chunks, false, "12345-67890", 206, 12345, 55546,
         "bytes 12345-67890/100000", "bytes"},
        {"ignore_range", &ignoring, false, "10-19", 200, 0, 100000, "", "bytes"},
        {"no ranges", &no_ranges, false, "10-19", 200, 0, 100000, "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // A new server for each row keeps requests() down to this row's single request. It is
        // destroyed at the end of the iteration, before the r its handler refers to goes away.
        fault_server srv(
            [&](const http_request& req, connection& c) { serve_resource(req, c, body, *r.opts); });
        fetch_options fo;
        fo.head = r.head;
        fo.range = r.range;
        fetch_result res = http_fetch(srv.url("/file.bin"), fo);
        ASSERT_EQ(res.code, CURLE_OK) << res.error;
        EXPECT_EQ(res.status, r.status);
        EXPECT_EQ(res.header("Content-Range"), r.content_range);
        EXPECT_EQ(res.header("Accept-Ranges"), r.accept_ranges);
        if (r.head) {
            EXPECT_EQ(res.header("Content-Length"), "100000");
            EXPECT_TRUE(res.body.empty());
        } else {
            EXPECT_EQ(res.header("Content-Length"), std::to_string(r.length));
            // EXPECT_TRUE on the comparison instead of EXPECT_EQ, so a mismatch does not print two
            // bodies of up to 100000 bytes.
            EXPECT_TRUE(res.body == body.substr(r.first, r.length)) << "body differs";
        }
        std::vector<http_request> reqs = srv.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, r.head ? "HEAD" : "GET");
        EXPECT_EQ(reqs[0].target, "/file.bin");
        // libcurl puts "bytes=" before the range it is given, so the server sees "bytes=10-19" for
        // "10-19".
        EXPECT_EQ(reqs[0].header("range"), *r.range ? std::string("bytes=") + r.range : "");
    }
}

// Reusing one http_client lets libcurl keep its connection, so both requests carry connection id
// 1. http_fetch at the end does not share that client and has to open a second connection. Ids
// start at 1, and the accepted count includes connections from earlier fetches.
TEST(fault_server, keep_alive_serves_several_requests_on_one_connection) {
    const std::string body = make_pattern(5000, 3);
    fault_server srv([&](const http_request& req, connection& c) { serve_resource(req, c, body); });
    http_client client;
    fetch_options ua;
    ua.user_agent = "selftest/1";
    ASSERT_EQ(client.fetch(srv.url("/a"), ua).code, CURLE_OK);
    fetch_options ranged;
    ranged.range = "0-99";
    fetch_result second = client.fetch(srv.url("/b"), ranged);
    ASSERT_EQ(second.code, CURLE_OK) << second.error;
    EXPECT_TRUE(second.body == body.substr(0, 100));
    EXPECT_EQ(srv.connections_accepted(), 1u);
    std::vector<http_request> reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // Looked up in capitals on purpose: header names compare without regard to case.
    EXPECT_EQ(reqs[0].header("USER-AGENT"), "selftest/1");
    EXPECT_EQ(reqs[0].connection_id, 1);
    EXPECT_EQ(reqs[1].connection_id, 1);
    EXPECT_EQ(reqs[1].target, "/b");

    // A second client is a second connection.
    ASSERT_EQ(http_fetch(srv.url("/c")).code, CURLE_OK);
    EXPECT_EQ(srv.connections_accepted(), 2u);
    EXPECT_EQ(srv.requests().back().connection_id, 2);
}

// Both rows promise more bytes in Content-Length than they send before closing, which libcurl
// reports as CURLE_PARTIAL_FILE while keeping what arrived. The first row cuts by hand after 400
// of 1000 bytes. The second uses cut_after, and 2500 with chunks of 1000 ends inside the third
// chunk, so the cut must not be rounded to a chunk boundary.
TEST(fault_server, cuts_leave_the_client_with_a_short_body) {
    const std::string body = make_pattern(100000, 9);
    struct row {
        const char* name;
        std::function<void(const http_request&, connection&)> fn;
        std::size_t expect_len;
    };
    const row rows[] = {
        {"close after 400 bytes",
         [&](const http_request&, connection& c) {
             c.send(response_head(200, "OK", {{"Content-Length", "1000"}}));
             c.send(body.substr(0, 400));
             c.close();
             EXPECT_TRUE(c.closed());
             // After close() a send must report failure, which tells a handler's loop to end.
             EXPECT_FALSE(c.send("more"));
         },
         400},
        {"cut_after option",
         [&](const http_request& req, connection& c) {
             resource_options o;
             o.chunk = 1000;
             o.cut_after = 2500;
             serve_resource(req, c, body, o);
         },
         2500},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fault_server srv(r.fn);
        fetch_result res = http_fetch(srv.url("/x"));
        EXPECT_EQ(res.code, CURLE_PARTIAL_FILE) << res.error;
        EXPECT_TRUE(res.body == body.substr(0, r.expect_len)) << res.body.size();
    }
}

// Without Content-Length the close itself marks the end of the body, so the transfer succeeds. The
// same close after a promised length would be a partial file.
TEST(fault_server, resource_without_length_ends_by_closing) {
    const std::string body = make_pattern(30000, 4);
    resource_options o;
    o.send_length = false;
    fault_server srv(
        [&](const http_request& req, connection& c) { serve_resource(req, c, body, o); });
    fetch_result res = http_fetch(srv.url("/x"));
    ASSERT_EQ(res.code, CURLE_OK) << res.error;
    EXPECT_EQ(res.header("Content-Length"), "");
    EXPECT_TRUE(res.body == body);
}

// The handler sends a header that promises 10 bytes and then stalls, so the client is stuck too
// until stop() cuts in. The server is held by pointer so that the test can destroy it at a chosen
// point, after a second stop().
TEST(fault_server, stop_interrupts_a_stalled_handler) {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    // -1 means the handler never got this far, which keeps that case apart from the expected 0.
    std::atomic<int> wait_result{-1};
    std::atomic<int> send_after_stop{-1};
    auto srv = std::make_unique<fault_server>([&](const http_request&, connection& c) {
        c.send(response_head(200, "OK", {{"Content-Length", "10"}}));
        {
            std::lock_guard<std::mutex> lock(mu);
            entered = true;
        }
        cv.notify_all();
        // Far longer than the test's own bounds: only stop() can end it early.
        wait_result = c.wait_for(std::chrono::minutes(10)) ? 1 : 0;
        send_after_stop = c.send("0123456789") ? 1 : 0;
    });
    fetch_result res;
    std::thread client([&] {
        fetch_options fo;
        // Longer than the 30 seconds allowed for reaching the handler, so the client does not give
        // up first, yet still a bound if stop() fails to end the transfer.
        fo.timeout_s = 120;
        res = http_fetch(srv->url("/stall"), fo);
    });
    bool reached;
    {
        std::unique_lock<std::mutex> lock(mu);
        // stop() must not come before the handler is waiting, or there would be nothing to
        // interrupt. The predicate covers a notification sent before this wait began.
        reached = cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; });
    }
    srv->stop();
    client.join();
    // Checked only after the join: a fatal failure returns from the test, and destroying a thread
    // that is still joinable would terminate the program. The join also makes it valid to read res
    // here.
    ASSERT_TRUE(reached);
    // Reading the final values here relies on stop() returning only once the handler has finished.
    EXPECT_EQ(wait_result.load(), 0);
    EXPECT_EQ(send_after_stop.load(), 0);
    EXPECT_NE(res.code, CURLE_OK);
    // stop() is idempotent and the destructor after it is harmless.
    srv->stop();
    srv.reset();
}

// The last constructor argument selects the IPv6 loopback. A machine without ::1 makes the
// constructor throw, which skips the test instead of failing it. The URL needs brackets because
// the address itself contains colons, which would otherwise run into the port.
TEST(fault_server, listens_on_ipv6_loopback) {
    std::unique_ptr<fault_server> srv;
    try {
        srv = std::make_unique<fault_server>(
            [](const http_request& req, connection& c) { serve_resource(req, c, "hello"); }, true);
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no ::1 here: " << e.what();
    }
    EXPECT_EQ(srv->url("/p"), "http://[::1]:" + std::to_string(srv->port()) + "/p");
    fetch_result res = http_fetch(srv->url("/p"));
    ASSERT_EQ(res.code, CURLE_OK) << res.error;
    EXPECT_EQ(res.body, "hello");
}

}  // namespace
}  // namespace rapello_test
