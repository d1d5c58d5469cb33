// The first part's transfer is the probe's answer from byte 0. While the
// next region's own answer has not come, it reads on into that region. When
// the answer comes, the first part keeps the region it reads inside, or the
// region's connection is handed what is left; that connection stops asking
// when the first part brought it all. The server here decides who comes
// first, so that each way is taken for certain.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "../e2e/e2e_server.h"
#include "engine_run.h"
#include "rapello/engine.h"

namespace rapello {
namespace {

using rapello_e2e::range_header;
using rapello_test::connection;
using rapello_test::http_request;
using rapello_test::serve_resource;

constexpr std::uint64_t mib = 1048576;
constexpr std::uint64_t size = 4 * mib;

// The answer to the probe's "bytes=0-": the bytes up to `pause` at once,
// then, once go_on() holds, the rest (or a closed connection, and dropped
// set).
void answer_probe(connection& c, const std::string& body, std::uint64_t pause,
                  const std::function<bool()>& go_on, std::atomic<bool>* dropped) {
    const std::string total = std::to_string(body.size());
    if (!c.send(rapello_test::response_head(
            206, "Partial Content",
            {{"Content-Range", "bytes 0-" + std::to_string(body.size() - 1) + "/" + total},
             {"Content-Length", total}})))
        return;
    if (!c.send(std::string_view(body).substr(0, pause))) return;
    if (!c.wait_until(go_on) || dropped != nullptr) {
        c.close();
        if (dropped != nullptr) *dropped = true;
        return;
    }
    c.send(std::string_view(body).substr(pause));
}

TEST(lead, the_first_part_reads_on_until_each_region_is_answered) {
    const std::string body = rapello_test::make_pattern(size, 71);
    struct {
        const char* name;
        // Regions are answered once the first part has brought bytes of
        // region `inside`, or only after the run, when no answer is of use.
        bool regions_answer;
        int inside;
        // The probe's answer pauses in that region until the region is
        // answered, or is cut there at once.
        bool pause;
        bool drop;
    } cases[] = {
        {"region 1 answered while the first part reads it", true, 1, true, false},
        // Region 1 waits for the first part too: whichever answer comes
        // first, the first part keeps region 2 or hands back its rest.
        {"regions answered while the first part reads region 2", true, 2, true, false},
        {"no region answered before the first part brought them", false, 1, false, false},
        {"the first part's connection drops inside region 1", true, 1, false, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string awaited = range_header(tc.inside, 4, size);
        // where the probe's answer pauses
        const std::uint64_t pause_at = static_cast<std::uint64_t>(tc.inside) * mib + 300000;
        std::atomic<bool> awaited_answered{false};
        std::atomic<bool> dropped{false};
        std::atomic<bool> run_over{false};
        std::atomic<engine_run*> current{nullptr};
        rapello_test::fault_server server([&](const http_request& req, connection& c) {
            const std::string range = req.header("Range");
            if (range == "bytes=0-") {
                if (!tc.pause && !tc.drop) {
                    serve_resource(req, c, body);
                    return;
                }
                answer_probe(
                    c, body, pause_at, [&] { return !tc.pause || awaited_answered.load(); },
                    tc.drop ? &dropped : nullptr);
                return;
            }
            c.wait_until([&] {
                return run_over.load() ||
                       (tc.regions_answer && current.load()->observer.received(tc.inside) > 0 &&
                        (!tc.drop || dropped.load()));
            });
            if (run_over.load()) return;
            serve_resource(req, c, body);
            if (range == awaited) awaited_answered = true;
        });
        engine_run run(server.url("/f"), 4);
        current = &run;
        const download_outcome outcome = run.run();
        run_over = true;

        ASSERT_EQ(outcome.kind, outcome_kind::complete) << failure_text(outcome);
        EXPECT_EQ(run.file(), body);
        ASSERT_EQ(run.observer.final_bars.size(), 4u);
        for (const auto& [downloaded, total] : run.observer.final_bars)
            EXPECT_EQ(downloaded, total);
        // Region 1's answer normally comes after the drop, and takes the
        // rest over; should it come first, the first part keeps the region
        // and asks again once for what the drop cut off.
        EXPECT_LE(outcome.retries, tc.drop ? 1 : 0);
    }
}

}  // namespace
}  // namespace rapello
