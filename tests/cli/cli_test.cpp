#include "rapello/cli.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace rapello {
namespace {

const std::string rule(57, '_');

TEST(part_count, conversion) {
    const struct {
        const char* text;
        bool ok;
        int value;
    } cases[] = {
        {"8", true, 8},
        {"8x", true, 8},
        {"  12", true, 12},
        {"+4", true, 4},
        {"-3", true, -3},
        {"0", true, 0},
        {"7 parts", true, 7},
        {"\t25", true, 25},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483647 - 1},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"99999999999999999999", false, 0},
        {"", false, 0},
        {"   ", false, 0},
        {"x8", false, 0},
        {"+", false, 0},
        {"- 3", false, 0},
        {"++3", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        int value = -99;
        EXPECT_EQ(parse_part_count(c.text, value), c.ok);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        }
    }
}

TEST(command_line, forms) {
    const struct {
        std::vector<const char*> args;  // after the program name
        invocation expected;
        int parts;
        const char* url;
        const char* path;
    } cases[] = {
        {{}, invocation::prompts, 5, "", ""},
        {{"-v"}, invocation::version, 5, "", ""},
        {{"--version"}, invocation::version, 5, "", ""},
        {{"-h"}, invocation::help, 5, "", ""},
        {{"--help"}, invocation::help, 5, "", ""},
        {{"-V"}, invocation::argument_error, 5, "", ""},
        {{"--Help"}, invocation::argument_error, 5, "", ""},
        {{"--parts"}, invocation::argument_error, 5, "", ""},
        {{"http://x/f"}, invocation::argument_error, 5, "", ""},
        {{"-v", "out"}, invocation::download, 5, "-v", "out"},
        {{"u", "p"}, invocation::download, 5, "u", "p"},
        {{"u", "p", "--parts"}, invocation::download, 5, "u", "p"},
        {{"u", "p", "--parts", "8", "more", "words"}, invocation::download, 8, "u", "p"},
        {{"u", "p", "-x", "8"}, invocation::download, 5, "u", "p"},
        {{"u", "p", "--PARTS", "8"}, invocation::download, 5, "u", "p"},
        {{"u", "p", "--parts", "-1"}, invocation::download, -1, "u", "p"},
        {{"u", "p", "--parts", "30"}, invocation::download, 30, "u", "p"},
        {{"u", "p", "--parts", "many"}, invocation::argument_error, 5, "u", "p"},
        {{"u", "p", "--parts", "4294967301"}, invocation::argument_error, 5, "u", "p"},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv = {"rapello"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::Message() << argv.size() - 1 << " arguments, first "
                                        << (argv.size() > 1 ? argv[1] : "-"));
        request req;
        EXPECT_EQ(parse_command_line(static_cast<int>(argv.size()), argv.data(), req), c.expected);
        EXPECT_EQ(req.threads, c.parts);
        if (c.expected == invocation::download) {
            EXPECT_EQ(req.url, c.url);
            EXPECT_EQ(req.path, c.path);
        }
        // The version flag leaves the argument count alone.
        EXPECT_EQ(req.cli_args,
                  c.expected == invocation::version ? 1 : static_cast<int>(argv.size()));
    }
}

TEST(command_line, texts) {
    EXPECT_EQ(banner_text(),
              "\n      Rapello by " + std::string(author_contact) + "\n" + rule + "\n");
    EXPECT_EQ(help_text(), "\n      Rapello By " + std::string(author_contact) + "\n" + rule +
                               "\n\n      Usage : \n        \n"
                               "        rapello http/https-url output-file\n"
                               "        rapello http/https-url output-file --parts 10\n"
                               "\n      Flags : parts (5)\n");
}

TEST(prompts, read_whole_lines_and_the_part_count) {
    const struct {
        std::string input;
        bool ok;
        std::string url, path;
        int parts;
    } cases[] = {
        {"http://h/a b\n  my file.bin  \n\n", true, "http://h/a b", "  my file.bin  ", 5},
        {"u\np\n0\n", true, "u", "p", 0},
        {"u\np\n25\n", true, "u", "p", 25},
        {"u\np\n7 parts\n", true, "u", "p", 7},
        {"u\np\n   \n", false, "u", "p", 5},
        {"u\np\nlots\n", false, "u", "p", 5},
        {"u\n", true, "u", "", 5},  // end of input: empty path, default count
        {"", true, "", "", 5},
    };
    const std::string expected_out = banner_text() +
                                     "\n\tEnter http/https URL : "
                                     "\tEnter output file path : "
                                     "\tEnter number of parts (max=20, default=5) : ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        std::istringstream in(c.input);
        std::ostringstream out;
        request req;
        EXPECT_EQ(run_prompts(in, out, req), c.ok);
        EXPECT_EQ(out.str(), expected_out);
        EXPECT_EQ(req.url, c.url);
        EXPECT_EQ(req.path, c.path);
        if (c.ok) {
            EXPECT_EQ(req.threads, c.parts);
        }
    }
}

TEST(printable, control_bytes_are_escaped_and_utf8_kept) {
    const struct {
        std::string text, expected;
    } cases[] = {
        {"plain text: 'f.bin' (404)", "plain text: 'f.bin' (404)"},
        {"CN=\x1b]2;owned\x07\x1b[31m", "CN=\\x1b]2;owned\\x07\\x1b[31m"},
        {"tab\tnew\nline\rdel\x7f", "tab\\x09new\\x0aline\\x0ddel\\x7f"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        // C1 controls, raw and as UTF-8.
        {"\x9b"
         "31m",
         "\\x9b"
         "31m"},
        {"\xc2\x9b"
         "31m",
         "\\xc2\\x9b"
         "31m"},
        {"\xc2\xa0", "\xc2\xa0"},
        // Broken sequences.
        {"\xe2\x82", "\\xe2\\x82"},
        {"\xc3", "\\xc3"},
        {"\xff\xfe", "\\xff\\xfe"},
        // Overlong forms (of ESC, of CSI), a surrogate, past U+10FFFF.
        {"\xe0\x80\x9b", "\\xe0\\x80\\x9b"},
        {"\xe0\x82\x9b", "\\xe0\\x82\\x9b"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(printable(c.text), c.expected);
    }
}

}  // namespace
}  // namespace rapello
