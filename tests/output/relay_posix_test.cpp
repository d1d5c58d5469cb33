// The ordered relay: bytes stored in any order in a scratch file come out
// on the other descriptor in file order, each once, and a reader that goes
// away stops it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "rapello/file_system.h"
#include "rapello/output.h"
#include "rapello/unique_fd.h"

namespace rapello {
namespace {

using rapello_test::scoped_temp_dir;

std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
    return text;
}

TEST(ordered_relay, passes_on_what_follows_the_bytes_already_out_in_file_order) {
    // Larger than the relay's chunk, so that one stretch takes several copies.
    const std::uint64_t size = 3 * ordered_relay::copy_chunk + 17;
    const std::string bytes = pattern(size);
    using stores = std::vector<std::pair<std::uint64_t, std::uint64_t>>;  // offset, count
    const std::uint64_t third = size / 3;
    const struct {
        const char* name;
        stores stored;
        std::uint64_t out;  // what must come out
    } cases[] = {
        {"in order", {{0, third}, {third, third}, {2 * third, size - 2 * third}}, size},
        {"backwards", {{2 * third, size - 2 * third}, {third, third}, {0, third}}, size},
        {"overlapping, and stored again",
         {{10, third}, {0, 20}, {0, 5}, {third, size - third}, {5, 100}},
         size},
        {"a gap never filled", {{0, 100}, {200, size - 200}}, 100},
        {"nothing from the start", {{1, size - 1}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scoped_temp_dir dir;
        const unique_fd scratch(sys::create_scratch(dir.file("scratch")));
        ASSERT_TRUE(scratch);
        // Gone from the folder at once: nothing to leave behind.
        EXPECT_EQ(rapello_test::listing(dir.path()), std::vector<std::string>{});
        const unique_fd out(sys::create_new(dir.file("out")));
        ASSERT_TRUE(out);
        std::atomic<int> failures{0};
        ordered_relay relay(scratch.get(), out.get(), "", [&](int) { ++failures; });
        for (const auto& [offset, count] : c.stored) {
            const result<void> wrote = write_all(sys::positioned_write, scratch.get(),
                                                 bytes.data() + offset, count, offset);
            ASSERT_TRUE(wrote);
            relay.stored(offset, count);
        }
        EXPECT_EQ(relay.finish(), 0);
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(relay.passed(), c.out);
        EXPECT_TRUE(rapello_test::read_file(dir.file("out")) == bytes.substr(0, c.out));
    }
}

TEST(ordered_relay, a_reader_that_went_away_stops_it_with_epipe) {
    scoped_temp_dir dir;
    const unique_fd scratch(sys::create_scratch(dir.file("scratch")));
    ASSERT_TRUE(scratch);
    const std::string bytes = pattern(1000);
    ASSERT_TRUE(write_all(sys::positioned_write, scratch.get(), bytes.data(), bytes.size(), 0));
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    const unique_fd writer(ends[1]);
    std::atomic<int> failed{0};
    ordered_relay relay(scratch.get(), writer.get(), "sha-256", [&](int err) { failed = err; });
    relay.stored(0, bytes.size());
    // The process lives on: the signal a broken pipe raises is not its end.
    EXPECT_EQ(relay.finish(), EPIPE);
    EXPECT_EQ(failed.load(), EPIPE);
    EXPECT_EQ(relay.passed(), 0u);
}

}  // namespace
}  // namespace rapello
