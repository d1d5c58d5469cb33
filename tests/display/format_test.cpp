#include <gtest/gtest.h>

#include <string>

#include "rapello/display.h"

namespace {

using rapello::add_gaps;
using rapello::conv2str;
using rapello::double_precision;
using rapello::float_precision;
using rapello::MB2B;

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
        EXPECT_EQ(float_precision(r.value, r.digits), r.expected);
    }
}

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

TEST(conv2str, default_stream_format) {
    EXPECT_EQ(conv2str<double>(1.0), "1");
    EXPECT_EQ(conv2str<double>(12.3), "12.3");
    EXPECT_EQ(conv2str<double>(1234567.0), "1.23457e+06");
    EXPECT_EQ(conv2str<double>(1234.5), "1234.5");
    EXPECT_EQ(conv2str<float>(100.0f), "100");
    EXPECT_EQ(conv2str<unsigned long long>(0), "0");
    EXPECT_EQ(conv2str<unsigned long long>(18446744073709551615ull), "18446744073709551615");
}

TEST(add_gaps, pads_count_times_from_the_original_length) {
    struct row {
        const char* text;
        int width;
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
    EXPECT_EQ(MB2B(13194139533312.0f), 13835058055282163712ull);
}

}  // namespace
