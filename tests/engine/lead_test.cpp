// The first part's transfer is the probe's answer from byte 0. It reads on
// into the next region only while that region's request has not gone out,
// and that request is then never sent; where a region's request is out,
// the first part ends at the region's first byte, so that no byte is asked
// for twice. The server here decides who comes first, so that each way is
// taken for certain; the limits are the ones that ship.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "../e2e/e2e_server.h"
#include "engine_run.h"
#include "rapello/engine.h"

namespace rapello {
namespace {

using rapello_test::connection;
using rapello_test::http_request;
using rapello_test::serve_resource;

constexpr std::uint64_t mib = 1048576;
constexpr std::uint64_t size = 4 * mib;

TEST(lead, the_first_part_reads_on_only_where_no_request_is_out) {
    const std::string body = rapello_test::make_pattern(size, 71);
    struct {
        const char* name;
        // The parts wait for the connections set up beside the probe, which
        // the server never answers: their requests stay unsent while the
        // first part brings the file.
        bool parts_wait;
    } cases[] = {
        {"the regions' requests are out", false},
        {"the regions' requests wait for a connection", true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The probe's answer stops half way through region 0 until every
        // part has asked, then 300000 bytes into region 1 until the program
        // either closes its connection there or has read into region 1 (and
        // waits for the rest); the parts are answered then.
        const std::uint64_t half = mib / 2;
        // The probe asks for every byte where the connections beside it are
        // set up (a far server), else for the first mebibyte, which this
        // server answers with every byte all the same.
        const std::string probe = tc.parts_wait ? "bytes=0-" : first_request_range;
        const std::uint64_t pause_at = mib + 300000;
        std::atomic<int> parts_asked{0};
        std::atomic<bool> probe_cut{false};
        std::atomic<bool> run_over{false};
        std::atomic<int> warm_seen{0};
        std::atomic<engine_run*> current{nullptr};
        rapello_test::fault_server server([&](const http_request& req, connection& c) {
            const std::string range = req.header("Range");
            if (range == "bytes=0-0") {
                ++warm_seen;
                c.wait_until([&] { return run_over.load(); }, std::chrono::seconds(20));
                c.close();
                return;
            }
            if (range == probe && tc.parts_wait) {
                // The parts wait for the connections beside the probe as
                // long again as the probe took.
                c.wait_until([&] { return warm_seen.load() == 3; });
                c.wait_for(std::chrono::milliseconds(300));
                serve_resource(req, c, body);
                return;
            }
            if (range == probe) {
                if (!c.send(rapello_test::response_head(
                        206, "Partial Content",
                        {{"Content-Range",
                          "bytes 0-" + std::to_string(size - 1) + "/" + std::to_string(size)},
                         {"Content-Length", std::to_string(size)}})) ||
                    !c.send(std::string_view(body).substr(0, half)) ||
                    !c.wait_until([&] { return parts_asked.load() == 3; }) ||
                    !c.send(std::string_view(body).substr(half, pause_at - half)))
                    return;
                if (c.wait_peer_close(std::chrono::seconds(3))) {
                    probe_cut = true;
                    return;
                }
                c.send(std::string_view(body).substr(pause_at));
                return;
            }
            ++parts_asked;
            c.wait_until(
                [&] { return probe_cut.load() || current.load()->observer.received(1) > 0; });
            serve_resource(req, c, body);
        });
        engine_run run(server.url("/f"), 4);
        run.request.transfer.limits = transfer_limits{};
        // On loopback the probe is answered before the connections beside
        // it would be set up: here they are set up at once.
        if (tc.parts_wait) run.request.transfer.limits.warm_up_after_s = 0;
        current = &run;
        const download_outcome outcome = run.run();
        run_over = true;
        server.stop();

        ASSERT_EQ(outcome.kind, outcome_kind::complete) << failure_text(outcome);
        EXPECT_EQ(run.file(), body);
        ASSERT_EQ(run.observer.final_bars.size(), 4u);
        for (const auto& [downloaded, total] : run.observer.final_bars)
            EXPECT_EQ(downloaded, total);
        EXPECT_EQ(outcome.retries, 0);
        std::vector<std::string> asked;
        for (const http_request& req : server.requests())
            if (req.header("Range") != "bytes=0-0") asked.push_back(req.header("Range"));
        if (tc.parts_wait) {
            // The first part brought every region: no part's request went out.
            EXPECT_EQ(asked, std::vector<std::string>{probe});
        } else {
            // It ended where region 1's answer was due, and that answer
            // brought all of region 1.
            EXPECT_TRUE(probe_cut.load());
            EXPECT_EQ(asked.size(), 4u);
        }
    }
}

}  // namespace
}  // namespace rapello
