/*
 * Checks a map that gives each byte of a file one of three states: missing, fetching by an owner,
 * or written. Tables of edits are replayed through apply() on a fresh map, then compared with
 * exact span lists or with the answers of the queries. A seeded random test runs the same edits
 * against a plain array of bytes, and the last tests cover the text that save() writes and load()
 * reads. Intervals include both ends throughout, so a file of 100 bytes ends at 99 and an interval
 * whose last is below its first is empty.
 */
#include "rapello/byte_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace rapello {

// Readable failure output for the values the tables compare.
static void PrintTo(const interval& bytes, std::ostream* os) {
    *os << bytes.first << '-' << bytes.last;
}

// GoogleTest finds PrintTo by argument-dependent lookup, which searches rapello but not an unnamed
// namespace inside it. Moved into the unnamed namespace below, this printer would no longer be
// picked up.
static void PrintTo(const byte_map::span& s, std::ostream* os) {
    // Indexed by the numeric value of the state, so the order here must follow the enum's own, and
    // a fourth state would need a fourth name.
    static const char* const names[] = {"missing", "fetching", "written"};
    *os << s.bytes.first << '-' << s.bytes.last << ' ' << names[static_cast<int>(s.what)];
    // Only a fetching span has an owner worth printing; the expected spans of the other two states
    // carry -1.
    if (s.what == byte_map::state::fetching) *os << " by " << s.owner;
}

namespace {

using state = byte_map::state;
using span = byte_map::span;

// Offset kTop itself is thus past the end of every possible file, and adding 1 to it wraps to 0.
// Cases built on it catch arithmetic such as last + 1 that overflows.
constexpr std::uint64_t kTop = UINT64_MAX;  // a size whose last byte is kTop - 1
// The first offset that does not fit in 32 bits, so a truncated offset would land near 0 and show
// in the spans.
constexpr std::uint64_t k4g = std::uint64_t{1} << 32;

// Builders for the expected spans, with both bounds inclusive. M and W fill in owner -1, the value
// for bytes that nobody is fetching.
span M(std::uint64_t first, std::uint64_t last) { return {{first, last}, state::missing, -1}; }
span W(std::uint64_t first, std::uint64_t last) { return {{first, last}, state::written, -1}; }
span F(std::uint64_t first, std::uint64_t last, int owner) {
    return {{first, last}, state::fetching, owner};
}

enum class act { claim, write, release, split };

// One edit and what it must answer: claim and split report whether they were
// accepted, and an accepted split the interval it gave up.
struct step {
    // Decides which of the fields below apply() reads; the rest keep their defaults.
    act what;
    std::uint64_t first = 0;  // split: the `at` offset
    std::uint64_t last = 0;
    int owner = -1;
    // Read for claim and split only. Writes and releases return nothing that apply() checks, so
    // their effect shows only in the final state.
    bool accepted = true;
    interval given{};
};

// These helpers only describe an edit and share their names with the map's operations to keep the
// tables readable. Nothing touches a map until apply() runs the list.
step claim(std::uint64_t first, std::uint64_t last, int owner, bool accepted = true) {
    return {act::claim, first, last, owner, accepted, {}};
}
step write(std::uint64_t first, std::uint64_t last) { return {act::write, first, last}; }
step release(int owner) { return {act::release, 0, 0, owner}; }
// An empty `given` stands for a refusal. For example, split(1, 16, interval{16, 17}) expects owner
// 1 to give up 16-17, while split(1, 25, refused) expects no change.
step split(int owner, std::uint64_t at, std::optional<interval> given) {
    return {act::split, at, 0, owner, given.has_value(), given.value_or(interval{})};
}
const std::optional<interval> refused;

// Runs the steps in order on one map, so each step sees what the earlier ones left. A wrong answer
// is reported with its step number but does not stop the list, and the caller still compares the
// final state.
void apply(byte_map& map, const std::vector<step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const step& s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        switch (s.what) {
            case act::claim:
                EXPECT_EQ(map.claim({s.first, s.last}, s.owner), s.accepted);
                break;
            case act::write:
                map.mark_written({s.first, s.last});
                break;
            case act::release:
                map.release(s.owner);
                break;
            case act::split: {
                const std::optional<interval> given = map.split(s.owner, s.first);
                EXPECT_EQ(given.has_value(), s.accepted);
                // The interval is compared only when both sides accepted. Otherwise the line above
                // has already reported the difference, and there may be no interval to
                // dereference.
                if (given && s.accepted) {
                    EXPECT_EQ(*given, s.given);
                }
                break;
            }
        }
    }
}

// Covers the edits by their end result. A claim needs missing bytes throughout, a write overrides
// whatever was there, a split returns the upper part of a run to missing, and a release does so
// for all runs of one owner.
TEST(byte_map, edits_leave_expected_spans) {
    struct Case {
        const char* name;
        std::uint64_t size;
        std::vector<step> steps;
        // The whole file in ascending order without gaps. Neighbours with the same state and owner
        // must appear as one span, so a map that forgot to merge would fail even with every byte
        // right.
        std::vector<span> spans;
    };
    // In "split only considers the lowest run", writing 18-20 cuts the claim 10-29 into 10-17 and
    // 21-29. A split at 25 is refused because it falls in the second run; one at 16 leaves 10-15
    // with the owner and gives back 16-17. In "split at the edges", a split at 10 is refused
    // because the owner would keep nothing, while one at 19 gives back the single byte 19.
    static const Case kCases[] = {
        {"new map is all missing", 100, {}, {M(0, 99)}},
        {"empty file has no spans",
         0,
         {claim(0, 0, 1, false), write(0, 10), split(1, 0, refused), release(1)},
         {}},
        {"claim in the middle", 100, {claim(10, 19, 1)}, {M(0, 9), F(10, 19, 1), M(20, 99)}},
        {"claim the whole file then the single last byte of another",
         1,
         {claim(0, 0, 4), claim(0, 0, 5, false)},
         {F(0, 0, 4)}},
        {"adjacent claims of two owners stay apart",
         100,
         {claim(10, 19, 1), claim(20, 29, 2)},
         {M(0, 9), F(10, 19, 1), F(20, 29, 2), M(30, 99)}},
        {"adjacent claims of one owner merge",
         100,
         {claim(20, 29, 1), claim(10, 19, 1)},
         {M(0, 9), F(10, 29, 1), M(30, 99)}},
        {"claim overlapping a fetch is refused",
         100,
         {claim(10, 19, 1), claim(15, 25, 2, false), claim(5, 10, 2, false),
          claim(0, 99, 2, false)},
         {M(0, 9), F(10, 19, 1), M(20, 99)}},
        {"claim touching written bytes is refused",
         100,
         {write(40, 49), claim(45, 50, 1, false), claim(30, 40, 1, false), claim(49, 49, 1, false),
          claim(50, 59, 1)},
         {M(0, 39), W(40, 49), F(50, 59, 1), M(60, 99)}},
        {"claim past the end or empty is refused",
         100,
         {claim(90, 100, 1, false), claim(100, 100, 1, false), claim(20, 19, 1, false),
          claim(0, kTop, 1, false), claim(99, 99, 1)},
         {M(0, 98), F(99, 99, 1)}},
        {"adjacent writes merge",
         100,
         {write(10, 19), write(0, 9), write(20, 29)},
         {W(0, 29), M(30, 99)}},
        {"overlapping writes merge",
         100,
         {write(5, 30), write(20, 40), write(0, 7)},
         {W(0, 40), M(41, 99)}},
        {"write clips at the end and ignores empty intervals",
         100,
         {write(90, 200), write(100, 150), write(50, 40), write(kTop, kTop)},
         {M(0, 89), W(90, 99)}},
        {"write of everything completes", 100, {claim(3, 7, 1), write(0, kTop)}, {W(0, 99)}},
        {"write over the start of a fetch shrinks it",
         100,
         {claim(10, 29, 1), write(10, 14)},
         {M(0, 9), W(10, 14), F(15, 29, 1), M(30, 99)}},
        {"write inside a fetch cuts it in two",
         100,
         {claim(10, 29, 1), write(18, 20)},
         {M(0, 9), F(10, 17, 1), W(18, 20), F(21, 29, 1), M(30, 99)}},
        {"split only considers the lowest run",
         100,
         {claim(10, 29, 1), write(18, 20), split(1, 25, refused), split(1, 16, interval{16, 17})},
         {M(0, 9), F(10, 15, 1), M(16, 17), W(18, 20), F(21, 29, 1), M(30, 99)}},
        {"split at the edges",
         100,
         {claim(10, 19, 1), split(1, 10, refused), split(1, 5, refused), split(1, 20, refused),
          split(1, kTop, refused), split(2, 15, refused), split(1, 19, interval{19, 19}),
          split(1, 11, interval{11, 18}), split(1, 11, refused)},
         {M(0, 9), F(10, 10, 1), M(11, 99)}},
        {"split gives bytes back next to a missing neighbour",
         100,
         {claim(0, 49, 1), claim(50, 99, 2), split(2, 75, interval{75, 99}),
          split(1, 25, interval{25, 49})},
         {F(0, 24, 1), M(25, 49), F(50, 74, 2), M(75, 99)}},
        {"fetch fully written leaves nothing to release or split",
         100,
         {claim(10, 19, 1), write(10, 19), split(1, 15, refused), release(1)},
         {M(0, 9), W(10, 19), M(20, 99)}},
        {"one byte left to fetch cannot be split",
         100,
         {claim(10, 19, 1), write(10, 18), split(1, 19, refused)},
         {M(0, 9), W(10, 18), F(19, 19, 1), M(20, 99)}},
        {"release frees every run of the owner only",
         100,
         {claim(10, 19, 1), claim(30, 39, 2), claim(50, 59, 1), write(15, 16), release(1),
          release(7)},
         {M(0, 14), W(15, 16), M(17, 29), F(30, 39, 2), M(40, 99)}},
        {"released bytes can be claimed again",
         100,
         {claim(0, 99, 1), release(1), claim(0, 99, 2)},
         {F(0, 99, 2)}},
        {"offsets past 4 GiB",
         2 * k4g,
         {claim(k4g - 1, k4g + 99, 3), split(3, k4g + 50, interval{k4g + 50, k4g + 99}),
          write(k4g, k4g + 9), write(2 * k4g - 10, 3 * k4g)},
         {M(0, k4g - 2), F(k4g - 1, k4g - 1, 3), W(k4g, k4g + 9), F(k4g + 10, k4g + 49, 3),
          M(k4g + 50, 2 * k4g - 11), W(2 * k4g - 10, 2 * k4g - 1)}},
        {"the largest size",
         kTop,
         {claim(kTop - 10, kTop - 1, 1), claim(kTop - 1, kTop, 2, false),
          split(1, kTop - 1, interval{kTop - 1, kTop - 1}), write(kTop - 5, kTop),
          claim(kTop - 20, kTop - 11, 1)},
         {M(0, kTop - 21), F(kTop - 20, kTop - 6, 1), W(kTop - 5, kTop - 1)}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        byte_map map(c.size);
        apply(map, c.steps);
        // Writes and claims that reach past the end must not grow the file.
        EXPECT_EQ(map.size(), c.size);
        EXPECT_EQ(map.spans(), c.spans);
    }
}

// Each case builds one state and asks every query of it, so the answers are also checked for
// agreement with each other.
TEST(byte_map, queries_report_the_spans) {
    struct Case {
        const char* name;
        std::uint64_t size;
        std::vector<step> steps;
        std::vector<interval> missing;
        std::vector<interval> written;
        // The owner passed to fetching(), which answers with that owner's lowest run, or nothing
        // when it has none.
        int owner;
        std::optional<interval> fetching;
        // The argument of written_bytes(range). It may run past the end or be reversed; only
        // written bytes inside both the range and the file count.
        interval range;
        std::uint64_t written_in_range;
        std::uint64_t written_total;
        // True only when every byte is written; a byte still being fetched is not enough. An empty
        // file has nothing left to write and so starts complete.
        bool complete;
    };
    // In "mixed", the range 5-35 meets 5-9 (5 bytes) and 30-35 (6 bytes), which gives 11 of the 30
    // written. In the last case, kTop - 5 to kTop holds four written bytes: kTop - 5, kTop - 4,
    // kTop - 3 and kTop - 1. The byte kTop - 2 is missing and kTop lies outside the file.
    static const Case kCases[] = {
        {"empty file", 0, {}, {}, {}, 1, std::nullopt, {0, 10}, 0, 0, true},
        {"new map", 10, {}, {{0, 9}}, {}, 1, std::nullopt, {0, 9}, 0, 0, false},
        {"mixed",
         100,
         {write(0, 9), claim(10, 19, 1), write(30, 39), claim(50, 59, 2), write(90, 99)},
         {{20, 29}, {40, 49}, {60, 89}},
         {{0, 9}, {30, 39}, {90, 99}},
         2,
         interval{50, 59},
         {5, 35},
         11,
         30,
         false},
        {"lowest run of an owner cut by a write",
         100,
         {claim(10, 29, 1), write(15, 16)},
         {{0, 9}, {30, 99}},
         {{15, 16}},
         1,
         interval{10, 14},
         {16, 16},
         1,
         2,
         false},
        {"range clipped at the end",
         100,
         {write(95, 99)},
         {{0, 94}},
         {{95, 99}},
         1,
         std::nullopt,
         {98, kTop},
         2,
         5,
         false},
        {"range empty or past the end",
         100,
         {write(0, 99)},
         {},
         {{0, 99}},
         1,
         std::nullopt,
         {100, 200},
         0,
         100,
         true},
        {"reversed range counts nothing",
         100,
         {write(0, 99)},
         {},
         {{0, 99}},
         1,
         std::nullopt,
         {50, 49},
         0,
         100,
         true},
        {"one fetching byte keeps it incomplete",
         100,
         {write(0, 98), claim(99, 99, 1)},
         {},
         {{0, 98}},
         1,
         interval{99, 99},
         {0, kTop},
         99,
         99,
         false},
        {"counts near the top of the range",
         kTop,
         {write(0, kTop - 3), write(kTop - 1, kTop - 1)},
         {{kTop - 2, kTop - 2}},
         {{0, kTop - 3}, {kTop - 1, kTop - 1}},
         1,
         std::nullopt,
         {kTop - 5, kTop},
         4,
         kTop - 1,
         false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        byte_map map(c.size);
        apply(map, c.steps);
        EXPECT_EQ(map.missing(), c.missing);
        EXPECT_EQ(map.written(), c.written);
        EXPECT_EQ(map.fetching(c.owner), c.fetching);
        EXPECT_EQ(map.written_bytes(c.range), c.written_in_range);
        EXPECT_EQ(map.written_bytes(), c.written_total);
        EXPECT_EQ(map.complete(), c.complete);
    }
}

// The map against a plain per-byte array: long runs of random edits on a small
// file reach interleavings that hand-written cases miss.
TEST(byte_map, agrees_with_a_byte_by_byte_model) {
    // Small enough that random intervals of up to 7 bytes keep colliding with each other and with
    // both ends of the file.
    constexpr std::uint64_t size = 24;
    // The defaults describe a missing byte, so assigning {} to an element releases it.
    struct byte {
        state what = state::missing;
        int owner = -1;
    };
    // The seed is fixed, so the run and edit numbers in a failure lead back to the same sequence
    // when the same build runs again.
    std::mt19937_64 rng(20240611);
    const auto pick = [&](std::uint64_t n) { return rng() % n; };
    // The model's answer to fetching(owner). The first byte of the owner opens the run, the
    // following ones extend it, and the first byte that is not the owner's ends the search. With
    // 10-14 and 17-29 fetched by one owner, the result is 10-14.
    const auto lowest_run = [](const std::vector<byte>& model, int owner) {
        std::optional<interval> run;
        for (std::uint64_t i = 0; i < model.size(); ++i) {
            const bool mine = model[i].what == state::fetching && model[i].owner == owner;
            if (mine && !run) {
                run = interval{i, i};
            } else if (mine && run->last + 1 == i) {
                run->last = i;
            } else if (run) {
                break;
            }
        }
        return run;
    };

    for (int run = 0; run < 50; ++run) {
        byte_map map(size);
        std::vector<byte> model(size);
        for (int edit = 0; edit < 200; ++edit) {
            SCOPED_TRACE("run " + std::to_string(run) + " edit " + std::to_string(edit));
            const int owner = static_cast<int>(pick(3));
            // Yields 0 to 25, so the offsets 24 and 25, just past the end, come up too.
            std::uint64_t first = pick(size + 2);
            // The length is 0 to 7. Length 0 at first = 0 makes last the largest 64-bit value: a
            // claim of that is refused as past the end, while a write of it covers the whole file.
            std::uint64_t last = first + pick(8) - 1;  // empty, or wrapping to the top from 0
            switch (pick(4)) {
                case 0: {
                    // A claim is all or nothing: not empty, inside the file, and missing
                    // throughout. The bounds are settled before the loop, which therefore never
                    // indexes past the model.
                    bool ok = first <= last && last < size;
                    for (std::uint64_t i = first; ok && i <= last; ++i) {
                        ok = model[i].what == state::missing;
                    }
                    if (ok) {
                        for (std::uint64_t i = first; i <= last; ++i) {
                            model[i] = {state::fetching, owner};
                        }
                    }
                    // Fatal, because once map and model disagree every later edit would start from
                    // different states and report only noise.
                    ASSERT_EQ(map.claim({first, last}, owner), ok);
                    break;
                }
                case 1:
                    map.mark_written({first, last});
                    // The test against size does the clipping that mark_written() must do, and it
                    // also ends the loop when last has wrapped to the top.
                    for (std::uint64_t i = first; i <= last && i < size; ++i) {
                        model[i] = {state::written, -1};
                    }
                    break;
                case 2:
                    map.release(owner);
                    // Every run of the owner is freed, not just the lowest one that split() looks
                    // at.
                    for (byte& b : model) {
                        if (b.what == state::fetching && b.owner == owner) b = {};
                    }
                    break;
                default: {
                    const std::optional<interval> run_of_owner = lowest_run(model, owner);
                    std::optional<interval> given;
                    // The offset must lie strictly after the start of the lowest run, so that the
                    // owner keeps at least one byte. With a run of 10-19, offset 10 is refused, 11
                    // gives back 11-19 and 19 gives back 19-19.
                    if (run_of_owner && run_of_owner->first < first &&
                        first <= run_of_owner->last) {
                        given = interval{first, run_of_owner->last};
                        for (std::uint64_t i = given->first; i <= given->last; ++i) model[i] = {};
                    }
                    ASSERT_EQ(map.split(owner, first), given);
                    break;
                }
            }

            // The spans and counts are rebuilt from the bytes after each edit, independent of how
            // the map merges or cuts its own.
            std::vector<span> expected;
            std::uint64_t written = 0;
            std::uint64_t written_in_range = 0;
            // Adding 0 or 24 to the second number gives ranges that end past the file as well as
            // ranges inside it. It can also come out below the first, as in 20-5, and then no byte
            // counts.
            const interval range{pick(size), pick(size) + pick(2) * size};
            for (std::uint64_t i = 0; i < size; ++i) {
                if (model[i].what == state::written) {
                    ++written;
                    written_in_range += range.first <= i && i <= range.last;
                }
                // Extends the last span while state and owner stay the same. Comparing the owner
                // keeps touching fetches of two owners apart.
                if (!expected.empty() && expected.back().what == model[i].what &&
                    expected.back().owner == model[i].owner) {
                    expected.back().bytes.last = i;
                } else {
                    expected.push_back({{i, i}, model[i].what, model[i].owner});
                }
            }
            ASSERT_EQ(map.spans(), expected);
            ASSERT_EQ(map.written_bytes(), written);
            ASSERT_EQ(map.written_bytes(range), written_in_range);
            // All three owners are asked, since an edit for one must leave the runs of the others
            // alone and a write can cut anyone's.
            for (int o = 0; o < 3; ++o) ASSERT_EQ(map.fetching(o), lowest_run(model, o));
            ASSERT_EQ(map.complete(), written == size);
            // Every state reached must survive a round trip. Only the written intervals are
            // compared, because the saved text does not hold fetches.
            const std::optional<byte_map> reloaded = byte_map::load(map.save(), size);
            ASSERT_TRUE(reloaded.has_value());
            ASSERT_EQ(reloaded->written(), map.written());
        }
    }
}

TEST(byte_map, save_writes_the_written_intervals_and_loads_back) {
    struct Case {
        const char* name;
        std::uint64_t size;
        std::vector<step> steps;
        // One line for each written interval in ascending order: first and last in decimal, joined
        // by a hyphen and ended by a newline. With nothing written the text is empty.
        const char* text;
    };
    static const Case kCases[] = {
        {"empty file", 0, {}, ""},
        {"nothing written", 100, {claim(0, 9, 1)}, ""},
        {"fetching bytes are not saved",
         100,
         {write(0, 9), claim(10, 19, 1), write(20, 20), write(99, 99)},
         "0-9\n20-20\n99-99\n"},
        {"complete", 100, {write(0, 99)}, "0-99\n"},
        {"offsets past 4 GiB", 3 * k4g, {write(k4g, 2 * k4g)}, "4294967296-8589934592\n"},
        {"the largest size", kTop, {write(0, kTop)}, "0-18446744073709551614\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        byte_map map(c.size);
        apply(map, c.steps);
        EXPECT_EQ(map.save(), c.text);
        std::string why;
        // The text does not hold the size, so load() has to be given it again.
        const std::optional<byte_map> loaded = byte_map::load(map.save(), c.size, &why);
        ASSERT_TRUE(loaded.has_value()) << why;
        EXPECT_EQ(loaded->size(), c.size);
        EXPECT_EQ(loaded->written(), map.written());
        // A fetch belongs to a connection of the run that saved it, so it
        // comes back as missing.
        for (const span& s : loaded->spans()) EXPECT_NE(s.what, state::fetching);
    }
}

// Text that save() would not produce itself can still be valid; saving it again yields the normal
// form.
TEST(byte_map, load_accepts_equivalent_text) {
    struct Case {
        const char* text;
        std::uint64_t size;
        std::vector<interval> written;
        const char* saved;
    };
    // A line starting at 10 right after 0-9 touches it, and the two become 0-19. Starting at 11
    // leaves byte 10 missing, so they stay separate. Leading zeros are accepted and dropped on the
    // next save.
    static const Case kCases[] = {
        {"", 100, {}, ""},
        {"0-9\n10-19\n", 100, {{0, 19}}, "0-19\n"},
        {"0-9\n11-19\n", 100, {{0, 9}, {11, 19}}, "0-9\n11-19\n"},
        {"00-009\n", 100, {{0, 9}}, "0-9\n"},
        {"5-5\n", 6, {{5, 5}}, "5-5\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        std::string why;
        const std::optional<byte_map> loaded = byte_map::load(c.text, c.size, &why);
        ASSERT_TRUE(loaded.has_value()) << why;
        EXPECT_EQ(loaded->written(), c.written);
        EXPECT_EQ(loaded->save(), c.saved);
    }
}

TEST(byte_map, load_refuses_bad_text) {
    struct Case {
        // A std::string rather than a C string, because one case contains a NUL byte. As a C
        // string it would end before the NUL and turn into the valid text of one line.
        std::string text;
        std::uint64_t size;
        const char* why;
    };
    static const Case kCases[] = {
        {"0-9", 100, "line 1: no final newline"},
        {"0-9\n20-2", 100, "line 2: no final newline"},
        {"0-9\nx", 100, "line 2: malformed"},
        {"0-9\n\n", 100, "line 2: malformed"},
        {"\n", 100, "line 1: malformed"},
        {" 0-9\n", 100, "line 1: malformed"},
        {"0 -9\n", 100, "line 1: malformed"},
        {"0- 9\n", 100, "line 1: malformed"},
        {"0-9 \n", 100, "line 1: malformed"},
        {"0-9\r\n", 100, "line 1: malformed"},
        {"-9\n", 100, "line 1: malformed"},
        {"0-\n", 100, "line 1: malformed"},
        {"0--9\n", 100, "line 1: malformed"},
        {"+0-9\n", 100, "line 1: malformed"},
        {"0-9-\n", 100, "line 1: malformed"},
        {"0\n", 100, "line 1: malformed"},
        {std::string("0-9\n\0", 5), 100, "line 2: malformed"},
        {"9-0\n", 100, "line 1: last before first"},
        {"20-29\n0-9\n", 100, "line 2: not in order"},
        {"0-9\n5-19\n", 100, "line 2: overlaps"},
        {"0-9\n9-19\n", 100, "line 2: overlaps"},
        {"0-9\n0-9\n", 100, "line 2: overlaps"},
        {"0-9\n20-29\n30-100\n", 100, "line 3: past the end of the file"},
        {"0-0\n", 0, "line 1: past the end of the file"},
        {"0-18446744073709551615\n", kTop, "line 1: past the end of the file"},
        {"0-18446744073709551616\n", kTop, "line 1: number too large"},
        {"99999999999999999999-1\n", kTop, "line 1: number too large"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        std::string why;
        EXPECT_FALSE(byte_map::load(c.text, c.size, &why).has_value());
        // Matches a part of the message, so load() may put more words around the line number and
        // reason.
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        EXPECT_FALSE(byte_map::load(c.text, c.size).has_value());  // no reason asked for
    }
}

// A progress file cut short by a crash must never pass for a different
// progress: only cuts right after a line load, and then as exactly those lines.
TEST(byte_map, load_of_a_truncated_save) {
    byte_map map(3 * k4g);
    map.mark_written({0, 9});
    map.mark_written({1000, 123456});
    map.mark_written({k4g + 7, 2 * k4g});
    map.mark_written({3 * k4g - 1, 3 * k4g - 1});
    const std::string text = map.save();
    const std::vector<interval> all = map.written();
    // The four writes neither touch nor overlap, so each is a line of its own and the number of
    // lines in a prefix can index this list.
    ASSERT_EQ(all.size(), 4u);

    // Tries every length from the empty text to the whole of it.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        const std::string prefix = text.substr(0, cut);
        SCOPED_TRACE("cut at " + std::to_string(cut) + ": " + prefix);
        std::string why;
        const std::optional<byte_map> loaded = byte_map::load(prefix, map.size(), &why);
        // A cut inside a number can leave a plausible line, such as 1000-123 from 1000-123456.
        // Only the missing newline gives it away, which is why load() insists on one. The test for
        // 0 comes first because there is no character before it.
        const bool whole_lines = cut == 0 || text[cut - 1] == '\n';
        ASSERT_EQ(loaded.has_value(), whole_lines) << why;
        if (loaded) {
            std::size_t lines = 0;
            for (const char ch : prefix) lines += ch == '\n';
            // The intervals loaded must be the first ones of the full save, as many as there are
            // complete lines, with nothing taken from a line that was cut.
            EXPECT_EQ(loaded->written(),
                      std::vector<interval>(all.begin(),
                                            all.begin() + static_cast<std::ptrdiff_t>(lines)));
            EXPECT_EQ(loaded->save(), prefix);
        } else {
            EXPECT_FALSE(why.empty());
        }
    }
}

}  // namespace
}  // namespace rapello
