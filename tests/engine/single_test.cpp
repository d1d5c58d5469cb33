// The single stream, one plain transfer of a resource whose length is not
// known: its deliveries, however small, reach the file in few writes, and
// every byte received is in the file however the transfer ends.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <string_view>
#include <thread>

#include "../e2e/e2e_server.h"
#include "engine_run.h"
#include "rapello/file_system.h"

namespace rapello {
namespace {

using rapello_e2e::eventually;
using rapello_test::connection;
using rapello_test::http_request;

// The write seam: counts the writes, and fails them all while the disk is
// full.
std::atomic<int> writes{0};
std::atomic<bool> disk_full{false};

std::int64_t counted_write(int fd, const sys::io_piece* pieces, int count, std::uint64_t offset) {
    ++writes;
    if (disk_full.load()) {
        errno = ENOSPC;
        return -1;
    }
    return sys::positioned_write(fd, pieces, count, offset);
}

// body as chunks of one byte each: libcurl delivers each chunk on its own.
std::string one_byte_chunks(const std::string& body) {
    std::string out;
    out.reserve(body.size() * 6);
    for (char c : body) {
        out += "1\r\n";
        out += c;
        out += "\r\n";
    }
    return out;
}

TEST(single_stream, tiny_deliveries_take_few_writes_and_every_byte_received_stays) {
    // More than two flush thresholds, so that writes come on size too.
    const std::string body = rapello_test::make_pattern(600 * 1024, 81);
    const std::string chunks = one_byte_chunks(body);
    enum class ending { whole, cut, interrupted, full_disk };
    const struct {
        const char* name;
        ending how;
        outcome_kind kind;
        int most_writes;
    } cases[] = {
        {"whole", ending::whole, outcome_kind::complete, 3},
        {"connection closed mid-body", ending::cut, outcome_kind::download_error, 3},
        {"interrupted", ending::interrupted, outcome_kind::interrupted, 3},
        // The first write fails, and no delivery is taken after it.
        {"disk full", ending::full_disk, outcome_kind::file_error, 1},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // No Accept-Ranges and no length: the run is one plain GET.
        rapello_test::fault_server server([&](const http_request&, connection& c) {
            if (!c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") || !c.send(chunks))
                return;
            if (tc.how == ending::interrupted) {
                c.wait_for(std::chrono::seconds(60));
            } else if (tc.how == ending::cut) {
                c.close();
            } else {
                c.send("0\r\n\r\n");
            }
        });
        engine_run run(server.url("/r"), 4);
        run.request.transfer.limits = transfer_limits{};
        run.request.write = counted_write;
        writes = 0;
        disk_full = tc.how == ending::full_disk;
        download_outcome outcome;
        std::thread engine([&] { outcome = run.run(); });
        if (tc.how == ending::interrupted) {
            // Every byte sent has reached the engine, and sits in its
            // buffer: the interruption must not lose it.
            EXPECT_TRUE(eventually([&] { return run.observer.single_received == body.size(); }));
            run.interrupt(SIGINT);
        }
        engine.join();
        disk_full = false;

        EXPECT_EQ(outcome.kind, tc.kind) << failure_text(outcome);
        EXPECT_TRUE(outcome.single_stream);
        EXPECT_GE(writes.load(), 1);
        EXPECT_LE(writes.load(), tc.most_writes);
        if (tc.how == ending::full_disk) {
            EXPECT_EQ(outcome.error, ENOSPC);
            EXPECT_EQ(run.file(), "");
            continue;
        }
        EXPECT_EQ(outcome.in_file, body.size());
        EXPECT_EQ(run.file(), body);
    }
}

}  // namespace
}  // namespace rapello
