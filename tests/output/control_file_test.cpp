/*
 * Exercises the text form of a control record and the file operations that store it. Records built
 * field by field go through format_control and back through parse_control, and the result is
 * compared with the original, span by span. The parser is then fed cut and edited texts, each of
 * which it has to refuse with a reason. The file tests work on real directories and compare the
 * errno, the content and the whole directory listing, so a stray temporary file shows up. Tests
 * share only constants and can run in any order, as each makes its own temporary directory.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "files.h"
#include "output_cases.h"
#include "rapello/atomic_file.h"
#include "rapello/control.h"
#include "rapello/result.h"

namespace rapello {

// Readable failure output for the spans the round trips compare.
static void PrintTo(const byte_map::span& s, std::ostream* os) {
    // Indexed by the numeric value of the span's state, so the order here must match the order of
    // the enumerators; a new state needs a name at its own position or the lookup reads past the
    // array.
    static const char* const names[] = {"missing", "fetching", "written"};
    *os << s.bytes.first << '-' << s.bytes.last << ' ' << names[static_cast<int>(s.what)];
}

namespace {

using output_cases::code_of;
using rapello_test::listing;
using rapello_test::read_file;
using rapello_test::scoped_temp_dir;
using rapello_test::write_file;

// 2 to the 32nd, 4294967296: sizes built from it do not fit in 32 bits, so a size or offset
// narrowed anywhere on the way to the text and back comes out different.
constexpr std::uint64_t k4g = std::uint64_t{1} << 32;

// Takes the record's fields in the order the file lists them, with the written intervals last.
// Both ends of an interval are included: {0, 99} is 100 bytes, and the last byte of a 1000-byte
// file is {999, 999}.
control_record make_record(std::string url, std::string effective_url, std::uint64_t size,
                           std::string etag, std::string last_modified, int parts, long pid,
                           const std::vector<interval>& written) {
    control_record r;
    r.url = std::move(url);
    r.effective_url = std::move(effective_url);
    r.size = size;
    r.etag = std::move(etag);
    r.last_modified = std::move(last_modified);
    r.parts = parts;
    r.pid = pid;
    // The map has to get its size before any interval is marked; assigning it later would throw
    // the marks away.
    r.map = byte_map(size);
    for (const interval& bytes : written) r.map.mark_written(bytes);
    return r;
}

// Uses EXPECT throughout, so one run reports every field that differs instead of stopping at the
// first. The spans are compared as well as the map's size, since two maps of equal size can still
// differ in which bytes are written.
void expect_same(const control_record& got, const control_record& want) {
    EXPECT_EQ(got.url, want.url);
    EXPECT_EQ(got.effective_url, want.effective_url);
    EXPECT_EQ(got.size, want.size);
    EXPECT_EQ(got.etag, want.etag);
    EXPECT_EQ(got.last_modified, want.last_modified);
    EXPECT_EQ(got.parts, want.parts);
    EXPECT_EQ(got.pid, want.pid);
    EXPECT_EQ(got.map.size(), want.map.size());
    EXPECT_EQ(got.map.spans(), want.map.spans());
}

// The largest pid the file takes: 32 bits, what a pid_t holds on Linux and
// what a long holds on Windows.
const long kMaxPid = static_cast<long>(std::numeric_limits<std::int32_t>::max());

TEST(control_file, round_trip) {
    // The NUL is appended as a string of its own because a string built from a plain literal ends
    // at the first NUL, which would drop "end" unnoticed. The byte ff occurs in no UTF-8 text, so
    // the URL also has to survive as raw bytes.
    const std::string awkward_url =
        std::string("http://h/a b%20c\xc3\xa9\xff\n\t\r") + std::string(1, '\0') + "end";
    // Two rows probe the encoding's own signs: an effective URL of "-" must not come back as
    // empty, and an etag of "%2D" must not come back as "-". The last row sits at the numeric
    // limit: with size UINT64_MAX the last byte is UINT64_MAX - 1, the highest offset a file of
    // that size can have.
    const struct {
        const char* name;
        control_record record;
    } cases[] = {
        {"validators, no byte written", make_record("http://h/f", "http://h/f", 100, "\"abc\"",
                                                    "Tue, 01 Jan 2030 00:00:00 GMT", 4, 1234, {})},
        {"empty validators, one interval",
         make_record("http://h/f", "http://h/f", 1000, "", "", 2, 1, {{0, 99}})},
        {"weak etag, several intervals",
         make_record("https://h/f", "https://cdn.h/f?sig=a%2Fb", 1000, "W/\"x\"", "", 8, 77,
                     {{0, 9}, {20, 29}, {999, 999}})},
        {"awkward bytes in every text",
         make_record(awkward_url, "-", 10, "%2D", " ", 3, 5, {{1, 8}})},
        {"past 4 GiB, complete", make_record("http://h/big", "http://mirror/big", 5 * k4g + 3,
                                             "\"big\"", "x", 20, kMaxPid, {{0, 5 * k4g + 2}})},
        {"largest size, last byte written",
         make_record("http://h/f", "http://h/f", UINT64_MAX, "", "", 1, 1,
                     {{UINT64_MAX - 1, UINT64_MAX - 1}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = format_control(c.record);
        const result<control_record> back = parse_control(text);
        // Has to be an ASSERT, since the next line dereferences the result. The error text is read
        // only when the assertion fails, which is when there is one.
        ASSERT_TRUE(back.has_value()) << back.error().text << "\n" << text;
        expect_same(*back, c.record);
    }
}

TEST(control_file, exact_text) {
    // Other tools and people read this file: its form must not drift.
    const control_record r =
        make_record("http://h/f", "http://h/g", 100, "", "Tue, 01 Jan 2030 00:00:00 GMT", 4, 1234,
                    {{0, 9}, {50, 59}});
    // An empty etag is written as "-", and spaces become %20 while commas and colons stay as they
    // are. Only written bytes are listed, ends included, so the gap from 10 to 49 is missing
    // simply by not appearing.
    EXPECT_EQ(format_control(r),
              "rapello-control 1\n"
              "url http://h/f\n"
              "effective-url http://h/g\n"
              "size 100\n"
              "etag -\n"
              "last-modified Tue,%2001%20Jan%202030%2000:00:00%20GMT\n"
              "parts 4\n"
              "pid 1234\n"
              "written\n"
              "0-9\n"
              "50-59\n"
              "end\n");
}

// A lone "-" stands for the empty value, so a real "-" has to be escaped as %2D, while "--" and
// "a-b" cannot be confused with it and stay plain. The percent sign is escaped too, or "100%"
// would read back as the start of an escape.
TEST(control_file, value_encoding) {
    const struct {
        std::string value;
        const char* encoded;
    } cases[] = {
        {"", "-"},        {"-", "%2D"},       {"--", "--"},           {"a-b", "a-b"},
        {"a b", "a%20b"}, {"100%", "100%25"}, {"W/\"x\"", "W/\"x\""}, {"!~", "!~"},
        {"\n", "%0A"},    {"\x7f", "%7F"},    {"\xc3\xa9", "%C3%A9"}, {std::string(1, '\0'), "%00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoded);
        // The etag carries the value under test; the other fields are the smallest that parse,
        // such as size 1 and pid 1.
        const control_record r = make_record("u", "u", 1, c.value, "", 1, 1, {});
        const std::string text = format_control(r);
        // The newlines on both sides make this a match of the whole line. Without the last one,
        // the expected "-" would also be found at the start of "--".
        EXPECT_NE(text.find(std::string("\netag ") + c.encoded + "\n"), std::string::npos) << text;
        const result<control_record> back = parse_control(text);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->etag, c.value);
    }
}

TEST(control_file, truncated_at_every_byte) {
    const control_record r =
        make_record("http://h/f", "http://h/f", 1000, "\"e\"", "", 4, 42, {{0, 99}, {500, 599}});
    const std::string text = format_control(r);
    // Runs from the empty text to the one that lacks only its final newline. Every shorter text
    // must fail, because a file cut off in the middle of an interval list would otherwise pass for
    // a complete record with fewer written bytes.
    for (std::size_t length = 0; length < text.size(); ++length) {
        SCOPED_TRACE("length " + std::to_string(length));
        const result<control_record> cut = parse_control(text.substr(0, length));
        ASSERT_FALSE(cut.has_value());
        EXPECT_FALSE(cut.error().text.empty());
    }
    // Parsing the uncut text shows that the refusals above came from the cut and not from
    // something else in the record.
    const result<control_record> whole = parse_control(text);
    ASSERT_TRUE(whole.has_value());
    expect_same(*whole, r);
}

// The text the refusal cases edit. It holds two intervals so that order and overlap can be broken,
// and each case's `from` must occur in it; changing a line here means checking the cases that name
// it and the line numbers in their reasons.
constexpr char kGood[] =
    "rapello-control 1\n"
    "url http://h/f\n"
    "effective-url http://h/f\n"
    "size 100\n"
    "etag \"abc\"\n"
    "last-modified Tue,%2001%20Jan\n"
    "parts 4\n"
    "pid 1234\n"
    "written\n"
    "0-9\n"
    "50-59\n"
    "end\n";

TEST(control_file, refusals) {
    // If the unedited text were refused, each case below could pass without its edit having any
    // effect.
    ASSERT_TRUE(parse_control(kGood).has_value());
    // Each case edits the first occurrence of `from` in the good text.
    static const struct {
        const char* name;
        const char* from;
        const char* to;
        // A part of the expected message, enough to tell that the intended check refused the text.
        // The numeric rows sit just past a limit: with size 100 the last byte is 99, so 50-100 is
        // refused; 2147483648 is one more than the largest pid; 18446744073709551616 is 2 to the
        // 64th, one more than 64 bits hold.
        const char* reason;
    } cases[] = {
        {"empty file", kGood, "", "empty file"},
        {"line before the header", "rapello-control", "\nrapello-control",
         "not a rapello control file"},
        {"byte order mark", "rapello-control", "\xef\xbb\xbfrapello-control",
         "not a rapello control file"},
        {"other version", "control 1\n", "control 2\n", "format version 2, not 1"},
        {"no version", "control 1\n", "control \n", "line 1: bad format version"},
        {"unknown line", "size 100\n", "size 100\ncolor red\n",
         "line 5: unknown line, expected 'etag'"},
        {"lines out of order", "etag \"abc\"\nlast-modified Tue,%2001%20Jan\n",
         "last-modified Tue,%2001%20Jan\netag \"abc\"\n", "line 5: 'last-modified' where 'etag'"},
        {"missing line", "parts 4\n", "", "line 7: 'pid' where 'parts' belongs"},
        {"repeated line", "url http://h/f\n", "url http://h/f\nurl http://h/f\n",
         "line 3: 'url' where 'effective-url' belongs"},
        {"missing written line", "written\n", "", "line 9: unknown line, expected 'written'"},
        {"written with a value", "written\n", "written 2\n", "'written' takes no value"},
        {"missing end", "end\n", "", "no end line"},
        {"end without newline", "end\n", "end", "no end line"},
        {"end with a value", "end\n", "end 1\n", "no end line"},
        {"byte after end", "end\n", "end\nx", "bytes after the end line"},
        {"empty line after end", "end\n", "end\n\n", "bytes after the end line"},
        {"second end", "end\n", "end\nend\n", "bytes after the end line"},
        {"escape with one digit", "url http://h/f\n", "url http://h/f%2\n", "line 2: bad escape"},
        {"escape not hex", "url http://h/f\n", "url http://h/%G0\n", "line 2: bad escape"},
        {"escape in lower case", "url http://h/f\n", "url http://h/%2f\n", "line 2: bad escape"},
        {"raw space in value", "url http://h/f\n", "url http://h/ f\n", "line 2: unencoded byte"},
        {"raw high byte in value", "etag \"abc\"\n", "etag \"\xe9\"\n", "line 5: unencoded byte"},
        {"key without value", "url http://h/f\n", "url\n", "line 2: no value"},
        {"empty value", "url http://h/f\n", "url \n", "line 2: no value"},
        {"carriage return", "size 100\n", "size 100\r\n", "size is not a decimal number"},
        {"size 0", "size 100\n", "size 0\n", "size must be at least 1"},
        {"negative size", "size 100\n", "size -1\n", "size is not a decimal number"},
        {"size with exponent", "size 100\n", "size 1e2\n", "size is not a decimal number"},
        {"size in hex", "size 100\n", "size 0x64\n", "size is not a decimal number"},
        {"size overflows", "size 100\n", "size 18446744073709551616\n", "size too large"},
        {"parts 0", "parts 4\n", "parts 0\n", "parts must be 1 to 20"},
        {"parts 21", "parts 4\n", "parts 21\n", "parts must be 1 to 20"},
        {"parts with sign", "parts 4\n", "parts +4\n", "parts is not a decimal number"},
        {"parts overflow", "parts 4\n", "parts 99999999999999999999\n", "parts too large"},
        {"negative pid", "pid 1234\n", "pid -1\n", "pid is not a decimal number"},
        {"pid 0", "pid 1234\n", "pid 0\n", "pid out of range"},
        {"pid past 32 bits", "pid 1234\n", "pid 2147483648\n", "pid out of range"},
        {"pid overflows", "pid 1234\n", "pid 18446744073709551616\n", "pid too large"},
        {"interval past the size", "50-59\n", "50-100\n", "past the end of the file"},
        {"size below the intervals", "size 100\n", "size 50\n", "past the end of the file"},
        {"intervals out of order", "0-9\n50-59\n", "50-59\n0-9\n", "not in order"},
        {"overlapping intervals", "0-9\n50-59\n", "0-9\n5-59\n", "overlaps the previous"},
        {"interval backwards", "50-59\n", "59-50\n", "last before first"},
        {"malformed interval", "0-9\n", "0-9 \n", "written intervals, line 1: malformed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = kGood;
        const std::size_t at = text.find(c.from);
        // Stops a case whose `from` no longer occurs in the good text, since replace at npos would
        // throw instead of saying which case is stale.
        ASSERT_NE(at, std::string::npos) << "the case does not apply to the good text";
        text.replace(at, std::string(c.from).size(), c.to);
        const result<control_record> back = parse_control(text);
        ASSERT_FALSE(back.has_value()) << text;
        EXPECT_NE(back.error().text.find(c.reason), std::string::npos)
            << "reason: " << back.error().text;
    }
}

// The suffix goes after the whole path, extension included, so the control file lies in the same
// folder as its output.
TEST(control_file, control_path) {
    EXPECT_EQ(control_path("out/file.iso"), "out/file.iso.rapello");
}

TEST(control_file, read_small_file_reads) {
    scoped_temp_dir dir;
    // The NUL in the middle catches a reader that treats the content as a C string: it would lose
    // "tail" and return 100000 bytes instead of 100005.
    const std::string big = std::string(100000, 'x') + std::string(1, '\0') + "tail";
    const struct {
        const char* name;
        std::string content;
    } cases[] = {{"empty", ""}, {"short", "rapello-control 1\n"}, {"many reads", big}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        write_file(path, c.content);
        // The limit is exactly the content's size, which must still be accepted; for the empty
        // file that is a limit of 0.
        const result<std::string> got = read_small_file(path, c.content.size());
        ASSERT_TRUE(got.has_value()) << "errno " << got.error().code;
        EXPECT_EQ(*got, c.content);
    }
}

TEST(control_file, read_small_file_refuses) {
    scoped_temp_dir dir;
    write_file(dir.file("target"), "0123456789");
    ASSERT_TRUE(std::filesystem::create_directory(dir.file("folder")));
    // The target holds ten bytes, so a limit of 9 is one too few and must give EFBIG rather than
    // the first nine bytes. A folder and a missing name each keep their own errno, so a caller can
    // tell them apart.
    output_cases::expect_unreadable(dir, {
                                             {"folder", 100, EISDIR},
                                             {"target", 9, EFBIG},
                                             {"missing", 100, ENOENT},
                                         });
}

TEST(control_file, create_control_file) {
    const struct {
        const char* name;
        bool existing;
        int err;
    } cases[] = {
        {"new name", false, 0},
        {"existing file", true, EEXIST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scoped_temp_dir dir;
        const std::string path = dir.file("out.rapello");
        if (c.existing) write_file(path, "keep");
        // An existing file must be reported and left as it was; the content check below would show
        // it truncated to empty.
        EXPECT_EQ(code_of(create_private_file(path)), c.err);
        // symlink_status looks at the name itself, so a link to a regular file would not pass
        // here.
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
        EXPECT_EQ(read_file(path), c.existing ? "keep" : "");
        EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"out.rapello"});
    }
}

TEST(control_file, replace_file) {
    enum class before { nothing, old_text, stale_temporary };
    const struct {
        const char* name;
        before what;
        // Compared as a whole and in order, so a temporary file left behind fails the case just as
        // a missing name does.
        std::vector<std::string> names;  // the directory afterwards
    } cases[] = {
        {"no file yet", before::nothing, {"out.rapello"}},
        // The hard link keeps the old file visible: it must still hold the
        // whole old text, so the new text went to another file and was renamed.
        {"old text", before::old_text, {"old", "out.rapello"}},
        // A file at the name the temporary file once had (a killed run's,
        // or another download whose name is that): not this save's to
        // remove.
        {"a file at the temporary form",
         before::stale_temporary,
         {"out.rapello", "out.rapello.tmp." + std::to_string(::getpid())}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scoped_temp_dir dir;
        const std::string path = dir.file("out.rapello");
        if (c.what == before::old_text) {
            // Longer than the new text on purpose: writing over it without truncating would leave
            // the end of the old line in the file.
            write_file(path, "old text that is longer than the new one\n");
            // The link must exist before the save. Both names then share one file, and only a
            // rename over the path separates them; writing in place would change what "old" holds.
            std::filesystem::create_hard_link(path, dir.file("old"));
        }
        if (c.what == before::stale_temporary) {
            write_file(path + ".tmp." + std::to_string(::getpid()), "left by a killed run");
        }
        EXPECT_EQ(code_of(replace_file(path, "new text\n")), 0);
        EXPECT_EQ(read_file(path), "new text\n");
        EXPECT_EQ(listing(dir.path()), c.names);
        if (c.what == before::stale_temporary) {
            // The listing shows only that the name is still there; this shows that the save did
            // not write its own text into that file either.
            EXPECT_EQ(read_file(path + ".tmp." + std::to_string(::getpid())),
                      "left by a killed run");
        }
        if (c.what == before::old_text) {
            EXPECT_EQ(read_file(dir.file("old")), "old text that is longer than the new one\n");
        }
    }
}

TEST(control_file, replace_file_failures) {
    const struct {
        const char* name;
        const char* target;
        int err;
        // Empty for the missing directory: the save must not create the folder on its own.
        std::vector<std::string> names;  // the directory afterwards
    } cases[] = {
        {"missing directory", "missing/out.rapello", ENOENT, {}},
        // A rename cannot put a file over a directory: the temporary file
        // written before must go again.
        {"target is a directory", "out.rapello", EISDIR, {"out.rapello"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scoped_temp_dir dir;
        // The expected errno also picks the setup: only the EISDIR case needs a directory already
        // standing at the target's name.
        if (c.err == EISDIR) {
            ASSERT_TRUE(std::filesystem::create_directory(dir.file(c.target)));
        }
        EXPECT_EQ(code_of(replace_file(dir.file(c.target), "text\n")), c.err);
        EXPECT_EQ(listing(dir.path()), c.names);
    }
}

}  // namespace
}  // namespace rapello
