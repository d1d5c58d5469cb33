/*
 * Pins down the helpers that turn numbers into display text: rounding, conversion to strings,
 * padding, megabytes to bytes, transfer rates, and the progress line with its timing rule. The
 * functions are called directly, with no shared fixture and no order between the tests. Larger
 * sets of cases sit in tables, where a trace message identifies the row, so a failed check points
 * at its input and the remaining rows still run.
 */
#include "rapello/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "rapello/legacy_names.h"

namespace {

using rapello::add_gaps;
using rapello::conv2str;
using rapello::double_precision;
using rapello::float_precision;
using rapello::MB2B;

// Halves go to the even neighbour: 0.5 gives 0, while 1.5 and 2.5 both give 2. 0.125 is exact in
// binary, so two digits make it a real tie as well, and it gives 0.12.
TEST(float_precision, rounds_to_nearest_with_ties_to_even) {
    struct row {
        float value;
        int digits;
        float expected;
    };
    static const row rows[] = {
        {45.6f, 0, 46.0f},  {0.5f, 0, 0.0f},  {1.5f, 0, 2.0f},    {2.5f, 0, 2.0f},
        {99.9f, 0, 100.0f}, {1.99f, 0, 2.0f}, {0.125f, 2, 0.12f}, {120.0f, 0, 120.0f},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.value << " to " << r.digits << " digits");
        // The comparison is exact: the result must be the very float the literal names, not merely
        // one close to it.
        EXPECT_EQ(float_precision(r.value, r.digits), r.expected);
    }
}

// A literal that looks like a tie need not be one: 0.95 goes down to 0.9, while 0.95000076 goes up
// to 1.0. 2.5 is a real tie and goes to the even 2.
TEST(double_precision, rounds_the_stored_value) {
    struct row {
        double value;
        int digits;
        double expected;
    };
    static const row rows[] = {
        // The stored value of 0.95 lies just below 0.95.
        {1.4305, 1, 1.4}, {985.661, 0, 986.0},  {1.2345, 2, 1.23},   {2.5, 0, 2.0},
        {0.95, 1, 0.9},   {0.95000076, 1, 1.0}, {11.7737, 2, 11.77}, {0.0, 2, 0.0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.value << " to " << r.digits << " digits");
        EXPECT_EQ(double_precision(r.value, r.digits), r.expected);
    }
}

// Floating values keep six significant digits, so 1234567 loses its last digit and takes the
// exponent form. Integers keep all their digits, up to the 64-bit maximum.
TEST(conv2str, default_stream_format) {
    EXPECT_EQ(conv2str<double>(1.0), "1");
    EXPECT_EQ(conv2str<double>(12.3), "12.3");
    EXPECT_EQ(conv2str<double>(1234567.0), "1.23457e+06");
    EXPECT_EQ(conv2str<double>(1234.5), "1234.5");
    EXPECT_EQ(conv2str<float>(100.0f), "100");
    EXPECT_EQ(conv2str<unsigned long long>(0), "0");
    EXPECT_EQ(conv2str<unsigned long long>(18446744073709551615ull), "18446744073709551615");
}

// The pad string is added width minus length times. "ab" to width 5 needs three, and three copies
// of "xy" make eight characters in all, not five. A width at or below the length, even a negative
// one, leaves the text alone.
TEST(add_gaps, pads_count_times_from_the_original_length) {
    struct row {
        const char* text;
        int width;
        // 1 puts the padding in front of the text, 0 behind it.
        int side;
        const char* pad;
        const char* expected;
    };
    static const row rows[] = {
        {"1.4", 5, 1, " ", "  1.4"},     {"986", 5, 1, " ", "  986"},
        {"123456", 5, 1, " ", "123456"}, {"", 3, 1, " ", "   "},
        {"ab", 5, 0, "xy", "abxyxyxy"},  {"ab", 5, 1, "xy", "xyxyxyab"},
        {"12345", 5, 1, " ", "12345"},   {"a", -3, 1, " ", "a"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << '"' << r.text << "\" width " << r.width);
        EXPECT_EQ(add_gaps(r.text, r.width, r.side, r.pad), r.expected);
    }
}

TEST(MB2B, multiplies_by_two_to_the_twentieth) {
    EXPECT_EQ(MB2B(1.0f), 1048576u);
    EXPECT_EQ(MB2B(0.5f), 524288u);
    EXPECT_EQ(MB2B(0.0f), 0u);
    // Products from 2^63 up still convert over the full unsigned range.
    EXPECT_EQ(MB2B(8796093022208.0f), 9223372036854775808ull);
    // The argument is 1.5 times 2^43, which a float holds exactly, so the product is exactly 1.5
    // times 2^63, beyond the signed 64-bit range.
    EXPECT_EQ(MB2B(13194139533312.0f), 13835058055282163712ull);
}

// Zero or negative time gives 0 instead of a division. A quotient too large for 64 bits gives the
// maximum, since converting such a double directly would be undefined behaviour.
TEST(rate_per_second, bytes_of_an_interval_over_its_measured_length) {
    struct row {
        std::uint64_t bytes;
        double seconds;
        std::uint64_t rate;
    };
    static const row rows[] = {
        {1000, 1.0, 1000},
        {1500000, 1.5, 1000000},
        {750000, 0.5, 1500000},
        {3, 2.0, 2},  // 1.5 rounds up
        {0, 2.0, 0},
        // No time, no figure; an absurdly short time saturates.
        {5, 0.0, 0},
        {5, -1.0, 0},
        {UINT64_MAX, 1e-9, UINT64_MAX},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.bytes << " bytes in " << r.seconds << " s");
        EXPECT_EQ(rapello::rate_per_second(r.bytes, r.seconds), r.rate);
    }
}

TEST(progress_line, size_share_speed_and_time) {
    struct row {
        std::uint64_t done, total, per_second;
        double elapsed;
        const char* line;
    };
    static const row rows[] = {
        {12582912, 67108864, 8493466, 7.5,
         "rapello: 12.0 MiB of 64.0 MiB (18 %) at 8.1 MiB/s, 7.5 s\n"},
        // Unknown length: neither total nor share.
        {12582912, 0, 8493466, 7.5, "rapello: 12.0 MiB at 8.1 MiB/s, 7.5 s\n"},
        // The share rounds down: 100 % only once every byte is there.
        {999, 1000, 0, 2.04, "rapello: 999 B of 1000 B (99 %) at 0 B/s, 2.0 s\n"},
        {1000, 1000, 512, 12.0, "rapello: 1000 B of 1000 B (100 %) at 512 B/s, 12.0 s\n"},
        {1500, 1000, 512, 12.0, "rapello: 1.5 KiB of 1000 B (100 %) at 512 B/s, 12.0 s\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.line);
        EXPECT_EQ(rapello::progress_line(r.done, r.total, r.per_second, r.elapsed), r.line);
    }
}

// The gap is measured from the last line written, not from a fixed grid: after a line at 7.6 s,
// 12.5 is only 4.9 s later and too early, while 12.7 is due.
TEST(progress_line, the_first_after_two_seconds_then_every_five) {
    struct row {
        double elapsed;
        // -1 means no line has been written yet, so the two-second rule applies instead of the
        // five-second one.
        double last_line;
        bool due;
    };
    static const row rows[] = {
        {0.0, -1.0, false}, {1.99, -1.0, false}, {2.0, -1.0, true},  {30.0, -1.0, true},
        {6.9, 2.0, false},  {7.0, 2.0, true},    {12.5, 7.6, false}, {12.7, 7.6, true},
        {7.0, 7.0, false},  {100.0, 2.0, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.elapsed << " s, last at " << r.last_line);
        EXPECT_EQ(rapello::progress_line_due(r.elapsed, r.last_line), r.due);
    }
}

}  // namespace
