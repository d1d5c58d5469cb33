/*
 * Table-driven checks of the helpers that search, split, replace and lower-case text, and of the
 * one that prints a byte count. The string tables state results at the edges: empty needles, a
 * start past the end, no match, and replacements that create new matches. SCOPED_TRACE adds a
 * row's input to a failure, since the expectations in a loop share one source line. The tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "rapello/paths.h"
#include "rapello/size_text.h"

namespace rapello {
namespace {

TEST(str_find, honours_start_index) {
    struct Case {
        const char* text;
        const char* needle;
        std::uint64_t start;
        bool found;
    };
    // An empty needle matches at the end of the text (start 3 of "abc") but not beyond it. The
    // UINT64_MAX row catches a bounds check that adds the needle's length to start, as that sum
    // wraps to 0. The newlines around the header rows make the match cover a whole line.
    static const Case kCases[] = {
        {"abc", "", 0, true},
        {"abc", "", 3, true},
        {"abc", "", 4, false},
        {"abc", "c", 2, true},
        {"abc", "c", 3, false},
        {"abcab", "ab", 1, true},
        {"abcab", "ab", 4, false},
        {"abc", "c", UINT64_MAX, false},
        {"\naccept-ranges: bytes\n", "\naccept-ranges: bytes\n", 0, true},
        {"\naccept-ranges: none\n", "\naccept-ranges: bytes\n", 0, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.needle + " @" + std::to_string(c.start));
        EXPECT_EQ(str_find(c.text, c.needle, c.start), c.found);
    }
}

TEST(erase_find, splits_at_first_occurrence) {
    struct Case {
        const char* text;
        const char* needle;
        const char* after;   // erase_find
        const char* before;  // erase_find_found_to_end
    };
    // Only the first needle splits, so "1-2-3" gives "1" and "2-3". Without a needle both
    // functions return the whole text, so equal results for "100199" mean there was no separator,
    // while "5-" gives an empty second half.
    static const Case kCases[] = {
        {"100-199", "-", "199", "100"},
        {"100199", "-", "100199", "100199"},
        {"-5", "-", "5", ""},
        {"5-", "-", "", "5"},
        {"1-2-3", "-", "2-3", "1"},
        {"a--b", "--", "-b", "a"},
        {"", "-", "", ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.needle);
        EXPECT_EQ(erase_find(c.text, c.needle), c.after);
        EXPECT_EQ(erase_find_found_to_end(c.text, c.needle), c.before);
    }
}

TEST(replace_string_all, replaces_as_documented) {
    struct Case {
        std::string text, search, replacement;
        int restart;
        std::string expected;
    };
    // With restart 0 the search goes on behind the replacement: "aaaa" with "aa" to "a" gives
    // "aa". With restart 1 it begins again at the front: "aaaa", "aaa", "aa", "a". The last rows
    // expect the single-pass result despite restart 1, so "aaba" still holds an "ab".
    static const Case kCases[] = {
        {"a\r\n\r\nb", "\r", "", 0, "a\n\nb"},
        {"\r\r\r", "\r", "", 0, ""},
        {"aaa", "a", "aa", 0, "aaaaaa"},
        {"aaaa", "aa", "a", 0, "aa"},
        {"aaaa", "aa", "a", 1, "a"},
        {"abab", "ab", "x", 0, "xx"},
        {"no match", "zz", "y", 0, "no match"},
        // Occurrences formed by a replacement are only caught when restarting.
        {"aab", "ab", "b", 0, "ab"},
        {"aab", "ab", "b", 1, "b"},
        // Cases that could never finish are cut short.
        {"abc", "", "x", 0, "abc"},
        {"abc", "", "x", 1, "abc"},
        {"aXa", "a", "aa", 1, "aaXaa"},
        {"aaab", "ab", "bba", 1, "aabba"},
        {"aaab", "ab", "ba", 1, "aaba"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text + " / " + c.search + " -> " + c.replacement + " restart " +
                     std::to_string(c.restart));
        EXPECT_EQ(replace_string_all(c.text, c.search, c.replacement, c.restart), c.expected);
    }
}

TEST(lower_case_converter, folds_ascii_capitals_only) {
    EXPECT_EQ(lower_case_converter("Accept-Ranges: BYTES"), "accept-ranges: bytes");
    EXPECT_EQ(lower_case_converter(""), "");

    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    const std::string lowered = lower_case_converter(all);
    // A fatal check, because the loop below indexes lowered by byte value. The input starts with a
    // NUL byte, so a conversion that stops there fails here.
    ASSERT_EQ(lowered.size(), all.size());
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        const int expected = (b >= 'A' && b <= 'Z') ? b + 0x20 : b;
        // Where char is signed, bytes from 0x80 up are negative, so the cast is needed before
        // comparing with an int from 0 to 255.
        EXPECT_EQ(static_cast<unsigned char>(lowered[static_cast<std::size_t>(b)]), expected);
    }
}

TEST(size_text, binary_units_with_one_decimal) {
    struct row {
        std::uint64_t bytes;
        const char* text;
    };
    static const row rows[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        // 1023.99 KiB would print as 1024.0 KiB: the next unit instead.
        {1048575, "1.0 MiB"},
        {12582912, "12.0 MiB"},
        {67108864, "64.0 MiB"},
        {1073741824, "1.0 GiB"},
        {44238597325, "41.2 GiB"},
        {INT64_MAX, "8.0 EiB"},
        {UINT64_MAX, "16.0 EiB"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.bytes);
        EXPECT_EQ(size_text(r.bytes), r.text);
    }
}

}  // namespace
}  // namespace rapello
