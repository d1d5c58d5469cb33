// On a link with latency the other parts' connections are set up while the
// probe's answer is awaited, a GET of the first byte each, and the parts
// then ask on them.
// Here the limits say to set them up at once, and the server decides when
// each answer comes, so that each way is taken for certain.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>

#include "engine_run.h"
#include "fault_server.h"
#include "rapello/engine.h"
#include "rapello/transfer.h"

namespace rapello {
namespace {

using rapello_test::connection;
using rapello_test::http_request;
using rapello_test::serve_resource;

constexpr std::uint64_t mib = 1048576;

TEST(warm, the_parts_ask_on_the_connections_set_up_beside_the_probe) {
    enum class warm_answer { given, after_first_bytes, never, refused, whole };
    struct {
        const char* name;
        std::uint64_t size;
        int parts;  // asked for
        warm_answer how;
        // Whether every part but the first asks on a connection set up
        // beside the probe, and how many connections the server saw.
        bool parts_on_warm;
        std::size_t connections;
    } cases[] = {
        {"answered before the probe", 4 * mib, 4, warm_answer::given, true, 4},
        // The parts wait for them, and the first part does not.
        {"answered once the first part has bytes", 4 * mib, 4, warm_answer::after_first_bytes, true,
         4},
        // Not waited for beyond the probe's own time: the parts open their
        // own, and the warm connections are closed.
        {"never answered", 4 * mib, 4, warm_answer::never, false, 7},
        {"refused and their connections closed", 4 * mib, 4, warm_answer::refused, false, 7},
        // Cut after its head: the connection goes with it.
        {"answered with the whole resource", 4 * mib, 4, warm_answer::whole, false, 7},
        // Too small for more than one part: nothing waits for them.
        {"a file of one part", mib, 4, warm_answer::never, false, 4},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string body = rapello_test::make_pattern(tc.size, 23);
        const int warm = tc.parts - 1;
        std::atomic<int> warm_answered{0};
        std::atomic<int> warm_seen{0};
        std::atomic<bool> run_over{false};
        std::atomic<engine_run*> current{nullptr};
        run_gate gate(static_cast<int>(
            std::min<std::uint64_t>(static_cast<std::uint64_t>(tc.parts), tc.size / mib)));
        rapello_test::fault_server server([&](const http_request& req, connection& c) {
            const std::string range = req.header("Range");
            if (range == "bytes=0-0") {
                ++warm_seen;
                if (tc.how == warm_answer::never) {
                    c.wait_until([&] { return run_over.load(); });
                    c.close();
                    return;
                }
                if (tc.how == warm_answer::refused) {
                    c.send(rapello_test::response_head(
                        503, "Service Unavailable",
                        {{"Content-Length", "0"}, {"Connection", "close"}}));
                    c.close();
                    return;
                }
                if (tc.how == warm_answer::after_first_bytes)
                    c.wait_until([&] { return current.load()->observer.received(0) > 0; });
                if (tc.how == warm_answer::whole) {
                    if (c.send(rapello_test::response_head(
                            200, "OK", {{"Content-Length", std::to_string(body.size())}})))
                        c.send(body);
                    return;
                }
                serve_resource(req, c, body);
                ++warm_answered;
                return;
            }
            // The probe's answer waits for the others to be asked, or
            // answered where it should find them done.
            if (range == "bytes=0-" && tc.how == warm_answer::given)
                c.wait_until([&] { return warm_answered.load() == warm; });
            if (range == "bytes=0-" && tc.how != warm_answer::given)
                c.wait_until([&] { return warm_seen.load() == warm; });
            // A probe that took this long leaves the others as long again.
            if (range == "bytes=0-" && tc.how == warm_answer::after_first_bytes)
                c.wait_for(std::chrono::milliseconds(300));
            serve_resource(req, c, body, gate.options());
        });
        engine_run run(server.url("/f"), tc.parts);
        run.request.transfer.limits.warm_up_after_s = 0;
        current = &run;
        gate.run = &run;
        const download_outcome outcome = run.run();
        run_over = true;
        server.stop();

        ASSERT_EQ(outcome.kind, outcome_kind::complete) << failure_text(outcome);
        EXPECT_EQ(run.file(), body);
        EXPECT_EQ(outcome.retries, 0);
        std::set<int> warm_connections;
        int gets = 0;
        for (const http_request& req : server.requests())
            if (req.header("Range") == "bytes=0-0") warm_connections.insert(req.connection_id);
        EXPECT_EQ(warm_connections.size(), static_cast<std::size_t>(warm));
        for (const http_request& req : server.requests()) {
            const std::string range = req.header("Range");
            if (range == "bytes=0-0") continue;
            ++gets;
            if (range == "bytes=0-") {
                EXPECT_EQ(warm_connections.count(req.connection_id), 0u);
            } else {
                EXPECT_EQ(warm_connections.count(req.connection_id) == 1, tc.parts_on_warm)
                    << range << " on connection " << req.connection_id;
            }
        }
        EXPECT_EQ(gets, static_cast<int>(std::min<std::uint64_t>(
                            static_cast<std::uint64_t>(tc.parts), tc.size / mib)));
        // The probe's request, for the first mebibyte, was made again for
        // every byte before it went out, as the connections beside it were
        // set up: on the connection it was making, not on one of its own.
        EXPECT_EQ(server.connections_accepted(), tc.connections);
    }
}

// A server whose connection is made at once is near, however long its
// answer takes: nothing is set up beside the probe.
TEST(warm, none_for_a_server_whose_connection_is_made_at_once) {
    const std::string body = rapello_test::make_pattern(4 * mib, 29);
    run_gate gate(4);
    rapello_test::fault_server server([&](const http_request& req, connection& c) {
        if (req.header("Range") == "bytes=0-") c.wait_for(std::chrono::milliseconds(300));
        serve_resource(req, c, body, gate.options());
    });
    engine_run run(server.url("/f"), 4);
    gate.run = &run;
    run.request.transfer.limits.warm_up_after_s = 0.1;
    const download_outcome outcome = run.run();
    server.stop();

    ASSERT_EQ(outcome.kind, outcome_kind::complete) << failure_text(outcome);
    EXPECT_EQ(run.file(), body);
    for (const http_request& req : server.requests())
        EXPECT_NE(req.header("Range"), "bytes=0-0") << "on connection " << req.connection_id;
    EXPECT_EQ(server.connections_accepted(), 4u);
}

#ifdef TCP_QUICKACK
// Answers on a kept-alive connection, each request sent right after the
// last answer: Linux then holds the client's acknowledgements back. The
// session's handle, asked to at each answer's head, leaves its connection
// acknowledging at once (TCP_QUICKACK reads 1) after every answer.
TEST(warm, a_connection_acknowledges_at_once_after_each_answer) {
    rapello_test::fault_server server([](const http_request&, connection& c) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    });
    const transfer_session session(transfer_settings{});
    easy_handle handle(curl_easy_init());
    ASSERT_TRUE(handle);
    session.set_common_options(handle.get(), server.url("/f"));
    const auto at_head = [](char* data, std::size_t size, std::size_t nmemb, void* user) {
        if (size * nmemb == 2 && data[0] == '\r') ack_promptly(static_cast<CURL*>(user));
        return size * nmemb;
    };
    curl_easy_setopt(handle.get(), CURLOPT_HEADERFUNCTION,
                     static_cast<curl_write_callback>(at_head));
    curl_easy_setopt(handle.get(), CURLOPT_HEADERDATA, handle.get());
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, ignore_header);
    for (int round = 1; round <= 6; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(curl_easy_perform(handle.get()), CURLE_OK);
        curl_socket_t socket = CURL_SOCKET_BAD;
        ASSERT_EQ(curl_easy_getinfo(handle.get(), CURLINFO_ACTIVESOCKET, &socket), CURLE_OK);
        ASSERT_NE(socket, CURL_SOCKET_BAD);
        int prompt = 0;
        socklen_t length = sizeof prompt;
        ASSERT_EQ(::getsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &prompt, &length), 0);
        EXPECT_EQ(prompt, 1);
    }
    EXPECT_EQ(server.connections_accepted(), 1u);
}
#endif

}  // namespace
}  // namespace rapello
