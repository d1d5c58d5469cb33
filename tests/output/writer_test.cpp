/*
 * Checks how data_writer gathers deliveries in a wrtdatafn__ part and passes them through an
 * output_sink to a real file. The sink is given recording_pwritev as its write call, which logs
 * offsets and sizes, can cut a write short or fail it, and otherwise writes to the file, so tests
 * can compare both the calls made and the bytes stored. The log and the two failure switches are
 * globals shared by the tests, and SetUp resets them before building the sink. A part points to
 * the fixture's sink, so the sink has to exist before make_part is called and outlive the part's
 * deliveries.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "pattern.h"
#include "rapello/file_system.h"
#include "rapello/output.h"

namespace rapello {
namespace {

struct recorded_write {
    std::uint64_t offset;
    std::size_t count;
};

// Holds the calls that got past the fail_errno check, in call order, with absolute file offsets
// and the sizes left after any max_per_call cut.
std::vector<recorded_write> writes;
int fail_errno = 0;            // the next writes fail with this errno
std::size_t max_per_call = 0;  // > 0: every call writes at most this much

std::int64_t recording_pwritev(int fd, const sys::io_piece* pieces, int count,
                               std::uint64_t offset) {
    // A simulated failure returns before the log and the file are touched, so a failed attempt
    // leaves no entry in writes.
    if (fail_errno != 0) {
        errno = fail_errno;
        return -1;
    }
    std::string bytes;
    // The pieces are joined first so that the cap applies to the call as a whole and one call
    // makes one log entry, however many pieces it was given.
    for (int i = 0; i < count; ++i) bytes.append(pieces[i].base, pieces[i].length);
    if (max_per_call > 0 && bytes.size() > max_per_call) bytes.resize(max_per_call);
    writes.push_back({offset, bytes.size()});
    const sys::io_piece all{bytes.data(), bytes.size()};
    return sys::positioned_write(fd, &all, 1, offset);
}

class writer_test : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.path() + "/out.bin";
        fd_ = sys::create_new(path_);
        ASSERT_GE(fd_, 0);
        writes.clear();
        fail_errno = 0;
        max_per_call = 0;
        sink_ = std::make_unique<output_sink>(fd_, recording_pwritev);
    }
    void TearDown() override {
        // gtest runs TearDown even after a fatal failure in SetUp, when fd_ may still be negative.
        if (fd_ >= 0) sys::close_file(fd_);
    }

    // retarget takes the offset of the last byte, not one past it: start 10 and length 4500 give
    // 10 to 4509. A length of 0 would put the end before the start, and at start 0 the subtraction
    // would wrap around.
    wrtdatafn__ make_part(std::uint64_t start, std::uint64_t length) {
        wrtdatafn__ part;
        part.sink = sink_.get();
        part.retarget(start, start + length - 1);
        return part;
    }

    // Delivers bytes [from, to) of data to the part in pieces of piece bytes.
    static void deliver(wrtdatafn__& part, std::string& data, std::size_t from, std::size_t to,
                        std::size_t piece) {
        for (std::size_t at = from; at < to; at += piece) {
            const std::size_t n = std::min(piece, to - at);
            // A full delivery returns its own size, so any other value means refused or cut bytes.
            // ASSERT leaves just this helper, not the test that called it.
            ASSERT_EQ(data_writer(&data[at], 1, n, &part), n) << "at " << at;
        }
    }

    rapello_test::scoped_temp_dir dir_;
    std::string path_;
    int fd_ = -1;
    std::unique_ptr<output_sink> sink_;
};

TEST_F(writer_test, flushes_at_exactly_the_threshold_and_at_completion) {
    struct flush_case {
        std::uint64_t length;
        std::size_t piece;
        std::vector<recorded_write> expected;  // offsets relative to the part
    };
    const std::uint64_t t = flush_threshold;
    const flush_case cases[] = {
        {t, 16384, {{0, t}}},
        {t + 1, 16384, {{0, t}, {t, 1}}},
        {t - 1, 16384, {{0, t - 1}}},
        {100, 7, {{0, 100}}},
        // A delivery that crosses the threshold flushes everything pending.
        {3 * t, static_cast<std::size_t>(t / 4 * 3), {{0, t / 2 * 3}, {t / 2 * 3, t / 2 * 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        writes.clear();
        // A start other than 0 shows that the writes use absolute file offsets and not offsets
        // within the part.
        const std::uint64_t start = 12345;
        wrtdatafn__ part = make_part(start, c.length);
        std::string data = rapello_test::make_pattern(c.length, 7);
        deliver(part, data, 0, data.size(), c.piece);
        ASSERT_EQ(writes.size(), c.expected.size());
        for (std::size_t i = 0; i < writes.size(); ++i) {
            EXPECT_EQ(writes[i].offset, start + c.expected[i].offset);
            EXPECT_EQ(writes[i].count, c.expected[i].count);
        }
        EXPECT_EQ(part.written(), c.length);
        EXPECT_EQ(part.pending(), 0u);
        // A complete part gives its buffer back.
        EXPECT_EQ(part.buffer(), nullptr);
        EXPECT_EQ(part.capacity(), 0u);
        EXPECT_EQ(rapello_test::read_file(path_).substr(start, c.length), data);
    }
}

TEST_F(writer_test, nothing_reaches_the_file_below_the_threshold) {
    // The part is twice the threshold long, so these bytes cannot complete it and cause a flush
    // that way.
    wrtdatafn__ part = make_part(0, 2 * flush_threshold);
    std::string data = rapello_test::make_pattern(flush_threshold - 1, 3);
    deliver(part, data, 0, data.size(), 16384);
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(part.received(), flush_threshold - 1);
    EXPECT_EQ(part.pending(), flush_threshold - 1);
    EXPECT_EQ(part.written(), 0u);
    // The part's buffer never holds more than the threshold.
    EXPECT_LE(part.capacity(), flush_threshold);
}

TEST_F(writer_test, parts_completing_in_any_order_build_the_whole_file) {
    const std::size_t size = 3 * 1048576 + 777;
    std::string data = rapello_test::make_pattern(size, 11);
    const std::size_t count = 5;
    std::vector<wrtdatafn__> parts;
    for (std::size_t i = 0; i < count; ++i) {
        // A part's last byte is the next part's first minus one, by the same formula, so the parts
        // meet without gap or overlap. Here 3146505 bytes make five parts of 629301, the first
        // being 0 to 629300.
        const std::uint64_t first = static_cast<std::uint64_t>(i) * size / count;
        const std::uint64_t last = static_cast<std::uint64_t>(i + 1) * size / count - 1;
        parts.push_back(make_part(first, last - first + 1));
    }
    // One entry per piece naming its part, shuffled: each part's pieces
    // still arrive in order, but the parts interleave and finish in any order.
    const std::size_t piece = 10000;
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < count; ++i) {
        // Rounds up: 629301 bytes in pieces of 10000 give 63 entries per part, the last one for
        // 9301 bytes.
        for (std::uint64_t at = 0; at < parts[i].expected(); at += piece) order.push_back(i);
    }
    // A fixed seed keeps the interleaving the same from run to run.
    std::mt19937 rng(42);
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<std::size_t> next(count, 0);
    for (std::size_t i : order) {
        wrtdatafn__& part = parts[i];
        const std::size_t at = next[i];
        const std::size_t n = std::min<std::size_t>(piece, part.expected() - at);
        ASSERT_EQ(data_writer(&data[part.start() + at], 1, n, &part), n);
        next[i] += n;
    }
    for (const auto& part : parts) EXPECT_EQ(part.written(), part.expected());
    EXPECT_EQ(rapello_test::read_file(path_), data);
}

TEST_F(writer_test, writes_beyond_four_gibibytes_land_exactly) {
    // Just past what a signed 32-bit offset holds, just past an unsigned one, and far beyond. Cut
    // to 32 bits, the second would land at 3 and the third at 1048573.
    const std::uint64_t offsets[] = {(1ULL << 31) + 5, (1ULL << 32) + 3, (5ULL << 32) + 1048573};
    for (std::uint64_t start : offsets) {
        SCOPED_TRACE(start);
        wrtdatafn__ part = make_part(start, 5000);
        std::string data = rapello_test::make_pattern(5000, static_cast<unsigned>(start));
        deliver(part, data, 0, data.size(), 1024);
        // Reads back just the 5000 bytes: the file's size passes 20 GiB at the last offset, nearly
        // all of it holes, too much to load whole.
        std::ifstream in(path_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(start));
        std::string back(5000, '\0');
        ASSERT_TRUE(in.read(&back[0], 5000));
        EXPECT_EQ(back, data);
    }
}

TEST_F(writer_test, short_writes_are_completed) {
    max_per_call = 1000;
    wrtdatafn__ part = make_part(10, 4500);
    std::string data = rapello_test::make_pattern(4500, 5);
    deliver(part, data, 0, data.size(), 4500);
    // With 1000 bytes per call, 4500 take four full calls and one of 500, each going on where the
    // last one stopped.
    EXPECT_EQ(writes.size(), 5u);
    EXPECT_EQ(rapello_test::read_file(path_).substr(10), data);
}

TEST_F(writer_test, refuses_bytes_past_its_range) {
    wrtdatafn__ part = make_part(0, 100);
    std::string data = rapello_test::make_pattern(150, 9);
    ASSERT_EQ(data_writer(&data[0], 1, 60, &part), 60u);
    // 60 + 90 passes the end at 100, and the delivery is refused whole: the 40 bytes that would
    // fit are not taken either.
    EXPECT_EQ(data_writer(&data[60], 1, 90, &part), 0u);
    EXPECT_TRUE(part.overflow());
    EXPECT_EQ(part.received(), 60u);
    EXPECT_TRUE(writes.empty());
}

TEST_F(writer_test, a_failed_write_stops_every_part_and_keeps_written) {
    for (int err : {ENOSPC, EFBIG, EIO}) {
        SCOPED_TRACE(err);
        // An error stays with its sink, so each errno needs a fresh one. The parts are made after
        // it, since they keep a pointer to it.
        sink_ = std::make_unique<output_sink>(fd_, recording_pwritev);
        writes.clear();
        const std::uint64_t t = flush_threshold;
        wrtdatafn__ part = make_part(0, 2 * t);
        wrtdatafn__ other = make_part(2 * t, 1000);
        std::string data = rapello_test::make_pattern(2 * t, 1);
        // Stops one delivery short of the threshold, so nothing has been written yet and the next
        // 16384 bytes set off the first write, which fails.
        deliver(part, data, 0, t - 16384, 16384);
        fail_errno = err;
        EXPECT_EQ(data_writer(&data[t - 16384], 1, 16384, &part), 0u);
        EXPECT_EQ(sink_->error(), err);
        // Nothing counts as written; the pending bytes are kept and the
        // refused delivery is not taken.
        EXPECT_EQ(part.written(), 0u);
        EXPECT_EQ(part.pending(), t - 16384);
        EXPECT_EQ(part.received(), t - 16384);
        // Writing would work again from here, and 10 of 1000 bytes would not cause a write anyway:
        // the other part is refused because of the error the sink remembers.
        fail_errno = 0;
        EXPECT_EQ(data_writer(&data[0], 1, 10, &other), 0u);
        EXPECT_EQ(other.received(), 0u);
    }
}

TEST_F(writer_test, a_refused_first_delivery_stores_nothing) {
    wrtdatafn__ part = make_part(0, 100);
    // The delivery would fill the part and so be written at once if the hook let it through.
    part.accept_first = [](wrtdatafn__&) { return false; };
    std::string data(100, 'x');
    EXPECT_EQ(data_writer(&data[0], 1, 100, &part), 0u);
    EXPECT_EQ(part.received(), 0u);
    EXPECT_TRUE(writes.empty());
}

// What the engine does to a part's interval, after 50 of its 100 bytes
// (offsets 100 to 199) came, and what the writer then takes of the next
// delivery: received never passes the end, and an end before a byte
// already received is refused.
TEST_F(writer_test, interval_operations_keep_received_within_the_end) {
    enum class op { retarget, end_at, extend_to, begin_at, unbounded };
    struct op_case {
        const char* what;
        op operation;
        std::uint64_t a, b;  // the operation's arguments
        bool before_any;     // applied before the 50 bytes came
        bool accepted;
        std::uint64_t start, expected, received;
        bool shortened;
        std::size_t more, taken;  // the next delivery and what of it is taken
    };
    const std::uint64_t none = std::numeric_limits<std::uint64_t>::max();
    // Ends are inclusive: end_at 159 leaves 100 to 159, 60 bytes, and with 50 received a delivery
    // of 50 is cut to 10. An end of 148 would leave room for 49, fewer than came, so it is refused
    // and the part stays as it was. A delivery too long for its part is cut if the part was
    // shortened, as here, but refused whole otherwise: "end past the end" takes 0 of 60.
    const op_case cases[] = {
        {"new work", op::retarget, 300, 349, false, true, 300, 50, 0, false, 60, 0},
        {"split inside", op::end_at, 159, 0, false, true, 100, 60, 50, true, 50, 10},
        {"split at the next byte", op::end_at, 149, 0, false, true, 100, 50, 50, true, 10, 0},
        {"split before a byte received", op::end_at, 148, 0, false, false, 100, 100, 50, false, 50,
         50},
        {"end past the end", op::end_at, 200, 0, false, false, 100, 100, 50, false, 60, 0},
        {"reads on", op::extend_to, 299, 0, false, true, 100, 200, 50, false, 150, 150},
        {"reads on to less", op::extend_to, 150, 0, false, false, 100, 100, 50, false, 50, 50},
        {"handed back", op::begin_at, 120, 20, true, true, 120, 80, 0, false, 100, 100},
        {"handed back too late", op::begin_at, 120, 20, false, false, 100, 100, 50, false, 50, 50},
        {"handed back before its start", op::begin_at, 99, 0, true, false, 100, 100, 0, false, 100,
         100},
        {"the single stream", op::unbounded, 0, 0, false, true, 0, none, 0, false, 1000, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        wrtdatafn__ part = make_part(100, 100);
        // Covers the 50 bytes sent first and the longest next delivery, 1000 bytes, which is read
        // from offset 50.
        std::string data = rapello_test::make_pattern(1050, 13);
        if (!c.before_any) deliver(part, data, 0, 50, 50);
        bool accepted = true;
        switch (c.operation) {
            case op::retarget:
                part.retarget(c.a, c.b);
                break;
            case op::end_at:
                accepted = part.end_at(c.a);
                break;
            case op::extend_to:
                accepted = part.extend_to(c.a);
                break;
            case op::begin_at:
                accepted = part.begin_at(c.a, c.b);
                break;
            case op::unbounded:
                part.unbounded();
                break;
        }
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(part.start(), c.start);
        EXPECT_EQ(part.expected(), c.expected);
        EXPECT_EQ(part.received(), c.received);
        EXPECT_EQ(part.shortened(), c.shortened);
        // Read before the next delivery, while the bytes to skip are still outstanding; a refused
        // begin_at leaves it at 0.
        EXPECT_EQ(part.skip(), c.operation == op::begin_at && c.accepted ? c.b : 0);
        EXPECT_EQ(data_writer(&data[50], 1, c.more, &part), c.taken);
        EXPECT_LE(part.received(), part.expected());
        EXPECT_LE(part.written(), part.expected());
    }
}

}  // namespace
}  // namespace rapello
