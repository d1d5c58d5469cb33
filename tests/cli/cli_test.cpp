/*
 * Checks the command-line front end by running tables of inputs through it and comparing the
 * results with what each row expects. The largest tables build an argument vector, pass it to
 * parse_command_line and read the outcome from the request it fills: the count of parts, the URLs,
 * the path, the options, or an error text. Further tests cover a configuration file read beneath
 * the arguments, the interactive prompts, the hiding of passwords, the fixed texts and the
 * escaping of text for display. The rows share no request, so their order does not matter within a
 * table. The test of the configuration path changes the process's environment and puts it back at
 * its end.
 */
#include "rapello/cli.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"

namespace rapello {
namespace {

// The parentheses matter: they ask for 57 copies of the character, where braces would make a
// two-character string from the values 57 and '_'.
const std::string rule(57, '_');

// The converter skips leading blanks, takes one optional sign and then digits, and ignores what
// follows them, so "7 parts" gives 7. It needs at least one digit directly after the sign, which
// is why "- 3" and "++3" fail, and a value outside the 32-bit int range is a failure, not a clamp.
// The --parts option is stricter about trailing text: there "5x" is refused.
TEST(part_count, conversion) {
    const struct {
        const char* text;
        bool ok;
        // Has no meaning where ok is false. The lowest int is written as -2147483647 - 1 because
        // 2147483648 does not fit an int literal, and the minus sign is applied to the literal
        // only afterwards.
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
        // No row expects -99, so a converter that reports success without storing a number is
        // caught. Starting from 0 would let the "0" row pass by accident.
        int value = -99;
        EXPECT_EQ(parse_part_count(c.text, value), c.ok);
        // After a failure the table leaves open what value holds, so callers have no promise here
        // that it is unchanged.
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        }
    }
}

const char* const url = "http://h/f";

// Classifies whole command lines. The count 4294967301 is 2^32 + 5, so a parser that let it wrap
// to 32 bits would arrive at 5, the same as the default, and accept it; the row demands an error
// instead.
TEST(command_line, forms) {
    const struct {
        std::vector<const char*> args;  // after the program name
        invocation expected;
        // The value is 5 where no count was read. It is compared for refused lines too: "--parts 8
        // more words" expects 8, because the option was stored before the extra word was met,
        // while "--parts many" leaves 5. The parser does not clamp, so -1 and 30 come through as
        // given even though the prompt speaks of a maximum of 20.
        int parts;
        // Inside the table's rows the name url still means the constant above, not this member,
        // since the initializers stand outside the struct's scope.
        const char* url;
        const char* path;
    } cases[] = {
        {{}, invocation::prompts, 5, "", ""},
        {{"-v"}, invocation::version, 5, "", ""},
        {{"--version"}, invocation::version, 5, "", ""},
        {{"-h"}, invocation::help, 5, "", ""},
        {{"--help"}, invocation::full_help, 5, "", ""},
        {{"-V"}, invocation::argument_error, 5, "", ""},
        {{"--Help"}, invocation::argument_error, 5, "", ""},
        {{"--parts"}, invocation::argument_error, 5, "", ""},
        // No PATH: the server names the file.
        {{url}, invocation::download, 5, url, ""},
        // -v asks for the version only alone; beside a URL it is --verbose,
        // and never the URL. -h and --help ask for help beside anything.
        {{"-v", url}, invocation::download, 5, url, ""},
        {{"-v", "out"}, invocation::argument_error, 5, "", ""},
        {{"-h", "-v"}, invocation::help, 5, "", ""},
        {{url, "p", "--help"}, invocation::full_help, 5, "", ""},
        {{"-v", "--parts", "3"}, invocation::version, 3, "", ""},
        {{url, "p"}, invocation::download, 5, url, "p"},
        {{"HTTPS://h/f", "p"}, invocation::download, 5, "HTTPS://h/f", "p"},
        {{"hTTp://h/f"}, invocation::download, 5, "hTTp://h/f", ""},
        // Words past PATH are no longer passed over: a second PATH, an
        // unknown option and a malformed value are each refused.
        {{url, "p", "--parts", "8", "more", "words"}, invocation::argument_error, 8, "", ""},
        {{url, "p", "-x", "8"}, invocation::argument_error, 5, "", ""},
        {{url, "p", "--PARTS", "8"}, invocation::argument_error, 5, "", ""},
        {{url, "p", "-n", "8"}, invocation::download, 8, url, "p"},
        {{url, "p", "--parts", "-1"}, invocation::download, -1, url, "p"},
        {{url, "p", "--parts", "30"}, invocation::download, 30, url, "p"},
        {{url, "p", "--parts", "many"}, invocation::argument_error, 5, "", ""},
        {{url, "p", "--parts", "4294967301"}, invocation::argument_error, 5, "", ""},
    };
    for (const auto& c : cases) {
        // The vector has no null pointer after its last word, unlike the argv that main receives,
        // so the parser must stop by the count and may not look for a terminator.
        std::vector<const char*> argv = {"rapello"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // The row with no arguments has no argv[1] to read, hence the dash in its place.
        SCOPED_TRACE(testing::Message() << argv.size() - 1 << " arguments, first "
                                        << (argv.size() > 1 ? argv[1] : "-"));
        request req;
        EXPECT_EQ(parse_command_line(static_cast<int>(argv.size()), argv.data(), req), c.expected);
        EXPECT_EQ(req.threads, c.parts);
        // For other outcomes the empty url and path in a row are fillers and say nothing about the
        // request.
        if (c.expected == invocation::download) {
            EXPECT_EQ(req.url, c.url);
            EXPECT_EQ(req.path, c.path);
        }
        // An argument count of 1 marks the interactive run, and only it.
        if (c.expected != invocation::argument_error && c.expected != invocation::version) {
            // Both sides are booleans, so this tests two directions at once: the prompts must have
            // a count of 1, and a download or help must not. The condition above leaves refused
            // lines and the version out, so cli_args is not pinned down for them.
            EXPECT_EQ(req.cli_args == 1, c.expected == invocation::prompts);
        }
    }
}

// Runs one parse for each row and compares the resulting options with a set built by the row
// itself. Options may stand before, between or after the plain words, and a value may follow '='
// or be the next word. The rows also fix how values are converted: a rate of 500k is 500 * 1024 =
// 512000, while a bare 1000 stays 1000.
TEST(command_line, long_options_anywhere) {
    // Must outlive the table, because a row keeps the pointer from its c_str(). The algorithm and
    // the digits are in upper case on purpose, since the expected values are in lower case. The
    // argument has two equals signs: the first ends the option's name, the second separates
    // algorithm from digest.
    const std::string checksum = "--checksum=SHA-256=" + std::string(64, 'A');
    const struct {
        // Holds bare pointers, so a word that is not a literal needs an owner that lives as long
        // as the table.
        std::vector<const char*> args;
        invocation expected;
        int parts;
        // Empty stands for the usual single URL. With several URLs a plain PATH has to be an
        // existing folder or '-': the rows use "/" for a folder that exists and expect
        // 'no-such-folder' to be refused, so no folder of that name may stand in the working
        // directory. A folder given with -d is accepted without this test creating it.
        std::vector<std::string> urls;  // the URLs when not url alone
        // A plain function pointer, which works because the lambdas capture nothing. Null means
        // that the options must equal a default-constructed set.
        void (*set)(options&);          // the options expected, from none
        // Matched as a substring, so a row can name just the telling part of the message. It must
        // not be empty in a row that expects an error, because an empty string is found in any
        // text and the check would pass whatever was said.
        const char* error;              // a part of req.error
        // Rows that stop at error get "p", the PATH most of them pass. A download row without a
        // PATH, or with another one, has to spell this member out, as in {url, "--quiet"} with ""
        // at its end.
        const char* path = "p";
    } cases[] = {
        // Both forms, in every position; the first two other words are URL
        // and PATH.
        {{"--quiet", url, "p"},
         invocation::download,
         5,
         {},
         [](options& o) { o.quiet = true; },
         ""},
        {{url, "--quiet", "p"},
         invocation::download,
         5,
         {},
         [](options& o) { o.quiet = true; },
         ""},
        {{url, "p", "--quiet"},
         invocation::download,
         5,
         {},
         [](options& o) { o.quiet = true; },
         ""},
        {{url, "--quiet"}, invocation::download, 5, {}, [](options& o) { o.quiet = true; }, "", ""},
        {{"--parts", "8", url, "p"}, invocation::download, 8, {}, nullptr, ""},
        {{url, "--parts", "8", "p"}, invocation::download, 8, {}, nullptr, ""},
        {{url, "p", "--parts", "8"}, invocation::download, 8, {}, nullptr, ""},
        {{"--parts", "8", url}, invocation::download, 8, {}, nullptr, "", ""},
        {{url, "p", "--parts", "8", "--no-resume"},
         invocation::download,
         8,
         {},
         [](options& o) { o.no_resume = true; },
         ""},
        {{"--no-space-check", url, "p"},
         invocation::download,
         5,
         {},
         [](options& o) { o.no_space_check = true; },
         ""},
        {{url, "p", "--parts=8"}, invocation::download, 8, {}, nullptr, ""},
        {{"--parts=3", url, "p"}, invocation::download, 3, {}, nullptr, ""},
        {{url, "--parts=3"}, invocation::download, 3, {}, nullptr, "", ""},
        {{url, "p", "--limit-rate", "500k"},
         invocation::download,
         5,
         {},
         [](options& o) { o.limit_rate = 512000; },
         ""},
        {{url, "--limit-rate=2M", "p"},
         invocation::download,
         5,
         {},
         [](options& o) { o.limit_rate = 2097152; },
         ""},
        {{"--limit-rate", "1000", url, "p"},
         invocation::download,
         5,
         {},
         [](options& o) { o.limit_rate = 1000; },
         ""},
        {{url, "p", "--header", "X-A: 1", "--header=X-B: two"},
         invocation::download,
         5,
         {},
         [](options& o) {
             // A repeated --header adds to the list in the order given and does not replace the
             // earlier one. Both ways of writing the value feed the same list.
             o.headers = {"X-A: 1", "X-B: two"};
         },
         ""},
        // A value written apart is the next word, whatever it begins with.
        {{"--header", "-X: 1", url, "p"},
         invocation::download,
         5,
         {},
         [](options& o) { o.headers = {"-X: 1"}; },
         ""},
        {{url, "p", "--user-agent", "me/1"},
         invocation::download,
         5,
         {},
         [](options& o) { o.user_agent = "me/1"; },
         ""},
        {{url, "p", checksum.c_str()},
         invocation::download,
         5,
         {},
         [](options& o) {
             o.checksum_algorithm = "sha-256";
             // A SHA-256 digest is 256 bits at 4 bits a digit, so 64 digits; by the same sum the
             // md5 error speaks of 32. The 64 letters 'A' from the argument come out as 'a'.
             o.checksum_hex = std::string(64, 'a');
         },
         ""},
        {{"--ca-certificate", "ca.pem", url, "p"},
         invocation::download,
         5,
         {},
         [](options& o) { o.ca_certificate = "ca.pem"; },
         ""},
        // Options alone: the prompts, the version, the help.
        {{"--quiet"}, invocation::prompts, 5, {}, [](options& o) { o.quiet = true; }, ""},
        {{"--quiet", "-v"}, invocation::version, 5, {}, [](options& o) { o.quiet = true; }, ""},
        {{"-h", "--no-resume"},
         invocation::help,
         5,
         {},
         [](options& o) { o.no_resume = true; },
         ""},
        // Short options, with their values apart; "-v" beside a URL is
        // --verbose.
        {{url, "p", "-q"}, invocation::download, 5, {}, [](options& o) { o.quiet = true; }, ""},
        {{"-n", "8", url, "-v"},
         invocation::download,
         8,
         {},
         [](options& o) { o.verbose = true; },
         "",
         ""},
        {{url, "-x", "http://h:3128", "-u", "me:pw", "-H", "X-A: 1", "-A", "me/1", "-e",
          "https://r/", "-b", "c.txt", "p"},
         invocation::download,
         5,
         {},
         [](options& o) {
             o.proxy = "http://h:3128";
             o.credentials = login{"me", "pw"};
             o.headers = {"X-A: 1"};
             o.user_agent = "me/1";
             o.referer = "https://r/";
             o.cookies = "c.txt";
         },
         ""},
        // --output is PATH; --directory the folder PATH goes in.
        {{url, "-o", "x.bin"}, invocation::download, 5, {}, nullptr, "", "x.bin"},
        {{"-o", "x.bin", url}, invocation::download, 5, {}, nullptr, "", "x.bin"},
        {{"--output=x.bin", url}, invocation::download, 5, {}, nullptr, "", "x.bin"},
        {{"-d", "dl", url},
         invocation::download,
         5,
         {},
         [](options& o) { o.directory = "dl"; },
         "",
         "dl/"},
        {{"--directory=dl/", url, "x.bin"},
         invocation::download,
         5,
         {},
         [](options& o) { o.directory = "dl/"; },
         "",
         "dl/x.bin"},
        {{"-d", "dl", "-o", "/tmp/x.bin", url},
         invocation::download,
         5,
         {},
         [](options& o) { o.directory = "dl"; },
         "",
         "/tmp/x.bin"},
        {{url, "-", "-d", "dl"},
         invocation::download,
         5,
         {},
         [](options& o) { o.directory = "dl"; },
         "",
         "-"},
        {{url, "-"}, invocation::download, 5, {}, nullptr, "", "-"},
        {{url, "-o", "-"}, invocation::download, 5, {}, nullptr, "", "-"},
        // Several URLs, wherever they stand; PATH then a folder or '-'.
        {{url, "HTTPS://h/g"}, invocation::download, 5, {url, "HTTPS://h/g"}, nullptr, "", ""},
        {{url, "/", "http://h/g", "-n", "2"},
         invocation::download,
         2,
         {url, "http://h/g"},
         nullptr,
         "",
         "/"},
        {{url, "http://h/g", "-"}, invocation::download, 5, {url, "http://h/g"}, nullptr, "", "-"},
        {{url, "http://h/g", "-d", "dl"},
         invocation::download,
         5,
         {url, "http://h/g"},
         [](options& o) { o.directory = "dl"; },
         "",
         "dl/"},
        {{url, "http://h/g", "no-such-folder"},
         invocation::argument_error,
         5,
         {},
         nullptr,
         "with several URLs, PATH is a folder that exists or '-', not 'no-such-folder'"},
        {{url, "http://h/g", "-o", "x.bin"},
         invocation::argument_error,
         5,
         {},
         nullptr,
         "not 'x.bin'"},
        // Every word that begins with '-' is an option, and an unknown one is
        // refused by its name, never its value.
        {{url, "p", "--mirror", "4"},
         invocation::argument_error,
         5,
         {},
         nullptr,
         "unknown option '--mirror' (rapello --help lists them)"},
        {{url, "--mirror=secret"},
         invocation::argument_error,
         5,
         {},
         nullptr,
         "unknown option '--mirror'"},
        {{url, "-X", "p"}, invocation::argument_error, 5, {}, nullptr, "unknown option '-X'"},
        {{url, "-qv"}, invocation::argument_error, 5, {}, nullptr, "unknown option '-qv'"},
        {{"-V"}, invocation::argument_error, 5, {}, nullptr, "unknown option '-V'"},
        {{url, "--version"}, invocation::argument_error, 5, {}, nullptr, "--version takes no"},
        // PATH once: a second plain word, or PATH beside --output, is refused.
        {{url, "p", "q"}, invocation::argument_error, 5, {}, nullptr, "not 'p' and 'q'"},
        {{url, "p", "--parts", "8", "more"},
         invocation::argument_error,
         5,
         {},
         nullptr,
         "not 'p' and 'more'"},
        {{url, "p", "-o", "x.bin"}, invocation::argument_error, 5, {}, nullptr, "one of them"},
        {{"-o", "x.bin"}, invocation::argument_error, 5, {}, nullptr, "no URL"},
        {{"-o"}, invocation::argument_error, 5, {}, nullptr, "--output needs a value"},
        {{url, "-d", ""}, invocation::argument_error, 5, {}, nullptr, "--directory needs a folder"},
        {{url, "ftp://h/f"}, invocation::argument_error, 5, {}, nullptr, "not 'ftp...'"},
        // No URL at all.
        {{"-q"}, invocation::prompts, 5, {}, [](options& o) { o.quiet = true; }, ""},
        // Only http:// and https://, written out: nothing is guessed.
        {{"h/f", "p"}, invocation::argument_error, 5, {}, nullptr, "not 'h/f'"},
        {{"example.com/f.iso"},
         invocation::argument_error,
         5,
         {},
         nullptr,
         "not 'example.com/f.iso'"},
        {{"127.0.0.1:8080/f"}, invocation::argument_error, 5, {}, nullptr, "not '127.0.0.1...'"},
        {{"https:/h/f", "p"}, invocation::argument_error, 5, {}, nullptr, "not 'https...'"},
        {{"ftp://u:secret@h/f?token=t", "p"},
         invocation::argument_error,
         5,
         {},
         nullptr,
         "only http:// and https:// URLs are downloaded, not 'ftp...'"},
        {{"file:///etc/passwd"}, invocation::argument_error, 5, {}, nullptr, "not 'file...'"},
        {{" http://h/f"}, invocation::argument_error, 5, {}, nullptr, "not ' http...'"},
        {{"", "p"}, invocation::argument_error, 5, {}, nullptr, "not ''"},
        // Missing and malformed values.
        {{url, "p", "--parts"},
         invocation::argument_error,
         5,
         {},
         nullptr,
         "--parts needs a value"},
        {{url, "--parts"}, invocation::argument_error, 5, {}, nullptr, "--parts needs a value"},
        {{url, "p", "--limit-rate"},
         invocation::argument_error,
         5,
         {},
         nullptr,
         "--limit-rate needs a value"},
        {{url, "p", "--limit-rate", "fast"},
         invocation::argument_error,
         5,
         {},
         nullptr,
         "not a rate"},
        {{url, "p", "--limit-rate=0"}, invocation::argument_error, 5, {}, nullptr, "not a rate"},
        {{url, "p", "--limit-rate=5g"}, invocation::argument_error, 5, {}, nullptr, "not a rate"},
        {{url, "p", "--parts=many"}, invocation::argument_error, 5, {}, nullptr, "whole number"},
        // A count with anything after its digits is a typo, in either form.
        {{url, "p", "--parts", "5x"}, invocation::argument_error, 5, {}, nullptr, "whole number"},
        {{url, "p", "--parts=5x"}, invocation::argument_error, 5, {}, nullptr, "whole number"},
        {{url, "p", "--parts", "7 parts"},
         invocation::argument_error,
         5,
         {},
         nullptr,
         "whole number"},
        {{url, "p", "--parts", "8 "}, invocation::argument_error, 5, {}, nullptr, "whole number"},
        {{url, "p", "--parts", "8x9"}, invocation::argument_error, 5, {}, nullptr, "whole number"},
        {{url, "p", "--parts", "+"}, invocation::argument_error, 5, {}, nullptr, "whole number"},
        {{url, "p", "--parts", " +12"}, invocation::download, 12, {}, nullptr, ""},
        {{url, "p", "--parts=-3"}, invocation::download, -3, {}, nullptr, ""},
        {{url, "p", "--quiet=yes"}, invocation::argument_error, 5, {}, nullptr, "takes no value"},
        {{url, "p", "--header", "no colon"},
         invocation::argument_error,
         5,
         {},
         nullptr,
         "is not 'Name: value'"},
        {{url, "p", "--header", "X: a\r\nY: b"},
         invocation::argument_error,
         5,
         {},
         nullptr,
         "is not 'Name: value'"},
        {{url, "p", "--header", "range: bytes=0-9"},
         invocation::argument_error,
         5,
         {},
         nullptr,
         "'range' is the program's own header"},
        {{url, "p", "--user-agent", "a\nb"},
         invocation::argument_error,
         5,
         {},
         nullptr,
         "line break"},
        {{url, "p", "--checksum", "sha-3=00"},
         invocation::argument_error,
         5,
         {},
         nullptr,
         "unknown checksum algorithm"},
        {{url, "p", "--checksum", "md5=xyz"},
         invocation::argument_error,
         5,
         {},
         nullptr,
         "32 hexadecimal digits"},
        {{url, "p", "--checksum", "md5"},
         invocation::argument_error,
         5,
         {},
         nullptr,
         "ALGORITHM=DIGEST"},
        {{url, "p", "--ca-certificate="},
         invocation::argument_error,
         5,
         {},
         nullptr,
         "needs a file"},
        // The network options.
        {{url, "p", "--proxy", "socks5h://a:b@h:1080", "--no-proxy=.corp,10.0.0.0/8", "--user",
          "me:p:w", "--netrc", "--cookies", "c.txt", "--referer", "https://r/"},
         invocation::download,
         5,
         {},
         [](options& o) {
             // The proxy's user and password stay inside its URL; they are not moved to
             // credentials, which belong to --user.
             o.proxy = "socks5h://a:b@h:1080";
             o.no_proxy = ".corp,10.0.0.0/8";
             // The split is at the first colon, so "me:p:w" gives the user "me" and the password
             // "p:w". A password may therefore contain colons, a user name may not.
             o.credentials = login{"me", "p:w"};
             o.netrc = true;
             o.cookies = "c.txt";
             o.referer = "https://r/";
         },
         ""},
        {{url, "p", "--proxy=", "--user", "me", "--netrc-file", "n"},
         invocation::download,
         5,
         {},
         [](options& o) {
             // An empty value is accepted for --proxy, whereas --cookies= and --ca-certificate=
             // are refused for lacking a file.
             o.proxy = "";
             o.credentials = login{"me", ""};
             // A name without a colon is marked as lacking its password, which the empty password
             // alone could not tell apart from one given as empty.
             o.password_missing = true;
             o.netrc_file = "n";
         },
         ""},
        {{url, "p", "--user", "me:"},
         invocation::download,
         5,
         {},
         [](options& o) {
             // With the colon present, "me:" means a password that is empty on purpose, so
             // password_missing is expected to keep its default here.
             o.credentials = login{"me", ""};
         },
         ""},
        {{url, "p", "--proxy", "ftp://h:21"},
         invocation::argument_error,
         5,
         {},
         nullptr,
         "is not a proxy URL"},
        {{url, "p", "--proxy", "h:3128"},
         invocation::argument_error,
         5,
         {},
         nullptr,
         "is not a proxy URL"},
        {{url, "p", "--user", ":secret"}, invocation::argument_error, 5, {}, nullptr, "NAME"},
        {{url, "p", "--referer", "a\r\nX: y"},
         invocation::argument_error,
         5,
         {},
         nullptr,
         "line break"},
        {{url, "p", "--cookies="}, invocation::argument_error, 5, {}, nullptr, "needs a file"},
        // The queue of a list: how many files at once, and the connections.
        {{url, "p", "-j", "7", "--max-connections=40", "--max-per-host", "2"},
         invocation::download,
         5,
         {},
         [](options& o) {
             // The short -j is the same option as --jobs, whose range is 1 to 100: the row with
             // "0" is refused with those bounds in its message.
             o.jobs = 7;
             o.max_connections = 40;
             o.max_per_host = 2;
         },
         ""},
        {{url, "p", "--jobs", "0"},
         invocation::argument_error,
         5,
         {},
         nullptr,
         "--jobs: '0' is not a count from 1 to 100"},
        {{url, "p", "--max-connections", "many"},
         invocation::argument_error,
         5,
         {},
         nullptr,
         "--max-connections: 'many' is not a count"},
        {{url, "p", "--max-per-host="},
         invocation::argument_error,
         5,
         {},
         nullptr,
         "--max-per-host"},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv = {"rapello"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string line;
        // Joins the words with blanks for the failure message, so an argument that is empty or
        // holds blanks is not told apart there.
        for (const char* a : c.args) line += std::string(a) + " ";
        SCOPED_TRACE(line);
        request req;
        // A wrong outcome ends the whole test, later rows included, because the checks below would
        // then compare fields that have no meaning for that outcome.
        ASSERT_EQ(parse_command_line(static_cast<int>(argv.size()), argv.data(), req), c.expected);
        if (c.expected == invocation::argument_error) {
            EXPECT_NE(req.error.find(c.error), std::string::npos) << req.error;
            // What a URL is refused for never shows its user information or
            // its query.
            EXPECT_EQ(req.error.find("secret"), std::string::npos) << req.error;
            EXPECT_EQ(req.error.find("token"), std::string::npos) << req.error;
            // Whatever options were stored before the error was met are not compared in this test.
            continue;
        }
        EXPECT_EQ(req.threads, c.parts);
        if (c.expected == invocation::download) {
            // Compares the full list, so a URL taken from an option's value, or one counted twice,
            // fails here as well as a missing one.
            EXPECT_EQ(req.urls, c.urls.empty() ? std::vector<std::string>{url} : c.urls);
        }
        // Starts from the defaults and lets the row change what it names. Fields that a row does
        // not mention are thus checked as well, and an option that disturbs another one is
        // noticed.
        options expected;
        if (c.set != nullptr) c.set(expected);
        // The members are compared one at a time, which makes a failure name the option at fault.
        // A new member of options needs its own line here, or a row that sets it would pass
        // without testing it.
        EXPECT_EQ(req.opts.quiet, expected.quiet);
        EXPECT_EQ(req.opts.verbose, expected.verbose);
        EXPECT_EQ(req.opts.directory, expected.directory);
        EXPECT_EQ(req.opts.no_resume, expected.no_resume);
        EXPECT_EQ(req.opts.no_space_check, expected.no_space_check);
        EXPECT_EQ(req.opts.limit_rate, expected.limit_rate);
        EXPECT_EQ(req.opts.headers, expected.headers);
        EXPECT_EQ(req.opts.user_agent, expected.user_agent);
        EXPECT_EQ(req.opts.checksum_algorithm, expected.checksum_algorithm);
        EXPECT_EQ(req.opts.checksum_hex, expected.checksum_hex);
        EXPECT_EQ(req.opts.ca_certificate, expected.ca_certificate);
        EXPECT_EQ(req.opts.proxy, expected.proxy);
        EXPECT_EQ(req.opts.no_proxy, expected.no_proxy);
        EXPECT_EQ(req.opts.credentials.has_value(), expected.credentials.has_value());
        // A mismatch in presence is reported by the line before but does not stop the test, so
        // both sides are tested before either is dereferenced.
        if (req.opts.credentials && expected.credentials) {
            EXPECT_EQ(req.opts.credentials->user, expected.credentials->user);
            EXPECT_EQ(req.opts.credentials->password, expected.credentials->password);
        }
        EXPECT_EQ(req.opts.password_missing, expected.password_missing);
        EXPECT_EQ(req.opts.netrc, expected.netrc);
        EXPECT_EQ(req.opts.netrc_file, expected.netrc_file);
        EXPECT_EQ(req.opts.cookies, expected.cookies);
        EXPECT_EQ(req.opts.referer, expected.referer);
        EXPECT_EQ(req.opts.jobs, expected.jobs);
        EXPECT_EQ(req.opts.max_connections, expected.max_connections);
        EXPECT_EQ(req.opts.max_per_host, expected.max_per_host);
        if (c.expected == invocation::download) {
            // With several URLs this member is the first of them; the rows with more than one all
            // begin with the usual URL.
            EXPECT_EQ(req.url, url);
            // The path already includes the folder. "dl" without a PATH gives "dl/", "dl/" with
            // "x.bin" gives "dl/x.bin" without a doubled slash, and an absolute path or '-' is
            // left as it is, whatever --directory says.
            EXPECT_EQ(req.path, c.path);
        }
    }
}

// Reads options from a file as well as from the arguments and checks which of them wins. The file
// has one option on a line, with a value after a blank or an equals sign. Arguments take
// precedence: "parts 8" in the file and "-n 3" on the command line give 3.
TEST(command_line, configuration_file) {
    rapello_test::scoped_temp_dir dir;
    const std::string file = dir.file("config");
    const struct {
        // Blanks around a line are dropped before its value is judged. That matters for "  parts 8
        // ", since as an argument the value "8 " is refused.
        const char* text;
        std::vector<const char*> args;
        // Asking for the version or the help succeeds even when the file holds an unknown option;
        // the same line beside a URL is an error.
        invocation expected;
        int parts;
        void (*set)(options&);
        const char* error;  // the whole of req.error after "FILE:"
        // Unlike in the table of the test above, the default is empty here, because the rows pass
        // a URL and no PATH.
        const char* path = "";
    } cases[] = {
        // With and without the dashes, in both forms, among blanks and comments.
        {"# mine\n\n  parts 8  \nquiet\r\n--limit-rate=2M\n-A me/1\nheader X-A: 1\n",
         {url},
         invocation::download,
         8,
         [](options& o) {
             // This line of the file ends in "\r\n"; the carriage return has to go, or the
             // option's name would not match.
             o.quiet = true;
             // 2M is 2 * 1024 * 1024 = 2097152 bytes.
             o.limit_rate = 2097152;
             o.user_agent = "me/1";
             // The value runs from the first gap to the end of the line, so the blank after the
             // colon in "X-A: 1" stays part of it and needs no quoting.
             o.headers = {"X-A: 1"};
         },
         ""},
        // The command line wins, or skips the file.
        {"parts 8\n", {url, "-n", "3"}, invocation::download, 3, nullptr, ""},
        {"parts 8\nquiet\n", {url, "--no-config"}, invocation::download, 5, nullptr, ""},
        {"directory dl\n",
         {url},
         invocation::download,
         5,
         [](options& o) { o.directory = "dl"; },
         "",
         "dl/"},
        {"parts 2\n", {}, invocation::prompts, 2, nullptr, ""},
        // Version and help whatever the file holds.
        {"mirror 4\n", {"-v"}, invocation::version, 5, nullptr, ""},
        {"mirror 4\n", {"--help"}, invocation::full_help, 5, nullptr, ""},
        // Each fault named by the file and its line.
        {"quiet\nmirror 4\n",
         {url},
         invocation::argument_error,
         5,
         nullptr,
         "2: unknown option '--mirror' (rapello --help lists them)"},
        {"\n\nparts many\n",
         {url},
         invocation::argument_error,
         5,
         nullptr,
         "3: the number of parts must be a whole number"},
        {"parts\n", {url}, invocation::argument_error, 5, nullptr, "1: --parts needs a value"},
        {"quiet yes\n",
         {url},
         invocation::argument_error,
         5,
         nullptr,
         "1: 'yes' is no value of --quiet"},
        {"quiet=yes\n", {url}, invocation::argument_error, 5, nullptr, "1: --quiet takes no value"},
        {"http://h/other\n",
         {url},
         invocation::argument_error,
         5,
         nullptr,
         "1: a URL; the configuration file holds options only"},
        {"output x.bin\n",
         {url},
         invocation::argument_error,
         5,
         nullptr,
         "1: '--output' has no place in a configuration file"},
        {"-v\n",
         {url},
         invocation::argument_error,
         5,
         nullptr,
         "1: '-v' has no place in a configuration file"},
        {"no-config\n",
         {url},
         invocation::argument_error,
         5,
         nullptr,
         "1: '--no-config' has no place in a configuration file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The same file is rewritten for each row and has to be in place before the parser is
        // called, which reads it through the path in its fourth argument.
        rapello_test::write_file(file, c.text);
        std::vector<const char*> argv = {"rapello"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        request req;
        ASSERT_EQ(parse_command_line(static_cast<int>(argv.size()), argv.data(), req, file),
                  c.expected);
        if (c.expected == invocation::argument_error) {
            EXPECT_EQ(req.error, file + ":" + c.error);
            continue;
        }
        options expected;
        if (c.set != nullptr) c.set(expected);
        EXPECT_EQ(req.threads, c.parts);
        // Covers the options that this table's rows set. A row that sets another one needs a
        // comparison added here.
        EXPECT_EQ(req.opts.quiet, expected.quiet);
        EXPECT_EQ(req.opts.limit_rate, expected.limit_rate);
        EXPECT_EQ(req.opts.user_agent, expected.user_agent);
        EXPECT_EQ(req.opts.headers, expected.headers);
        EXPECT_EQ(req.opts.directory, expected.directory);
        if (c.expected == invocation::download) {
            EXPECT_EQ(req.path, c.path);
        }
    }
    // A file that is not there holds nothing; one that cannot be read is
    // refused.
    const char* const argv[] = {"rapello", url};
    request missing;
    // The absence of the file is no error, so a user without one can still download.
    EXPECT_EQ(parse_command_line(2, argv, missing, dir.file("none")), invocation::download);
    request folder;
    // A folder stands in for a file that exists but cannot be read. This is refused and not
    // treated like an absent file, and since no line was reached the message has no line number.
    EXPECT_EQ(parse_command_line(2, argv, folder, dir.path()), invocation::argument_error);
    EXPECT_EQ(folder.error,
              "cannot read the configuration file '" + dir.path() + "': not a regular file");
}

#ifndef _WIN32
// setenv is POSIX's; the variables are the same on Windows.
TEST(command_line, configuration_file_path) {
    const char* const xdg = std::getenv("XDG_CONFIG_HOME");
    const char* const home = std::getenv("HOME");
    // Copied before the first setenv, because a later change of the environment may invalidate the
    // text that getenv pointed to. The test for null comes first, as a string cannot be built from
    // a null pointer.
    const std::string kept_xdg = xdg != nullptr ? xdg : "";
    const std::string kept_home = home != nullptr ? home : "";
    // The final 1 asks setenv to replace a value that is already there; with 0 the user's own HOME
    // would stay and the expected paths would not match.
    setenv("HOME", "/home/u", 1);
    setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(config_file_path(), "/cfg/rapello/config");
    // A variable that is set but empty counts as unset, so the path falls back to .config under
    // HOME, the same as after the unsetenv below.
    setenv("XDG_CONFIG_HOME", "", 1);
    EXPECT_EQ(config_file_path(), "/home/u/.config/rapello/config");
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(config_file_path(), "/home/u/.config/rapello/config");
    unsetenv("HOME");
    // With neither variable there is no place to look, and the result is an empty path, not one
    // relative to the working directory.
    EXPECT_EQ(config_file_path(), "");
    // Only variables that existed are put back. The others need nothing, since both have been
    // unset by this point. The null tests use the old pointers, but the values come from the
    // copies.
    if (xdg != nullptr) setenv("XDG_CONFIG_HOME", kept_xdg.c_str(), 1);
    if (home != nullptr) setenv("HOME", kept_home.c_str(), 1);
}
#endif

// The passwords the process's arguments show are overwritten in place;
// the words around them, and a value that only looks like --user, stay.
TEST(command_line, passwords_hidden_in_the_arguments) {
    const struct {
        std::vector<std::string> words;
        std::vector<std::string> shown;
    } cases[] = {
        {{"--user", "me:p:w"}, {"--user", "me:***"}},
        {{"--user=me:pw"}, {"--user=me:**"}},
        {{"--user", "me"}, {"--user", "me"}},
        {{"--proxy", "http://u:secret@h:1/x@y"}, {"--proxy", "http://u:******@h:1/x@y"}},
        {{"--proxy=socks5h://u:s@h"}, {"--proxy=socks5h://u:*@h"}},
        {{"--proxy", "http://h:3128"}, {"--proxy", "http://h:3128"}},
        {{"--header", "--user", "a:b"}, {"--header", "--user", "a:b"}},
        {{"-u", "me:pw", "-x", "http://u:s@h"}, {"-u", "me:**", "-x", "http://u:*@h"}},
    };
    for (const auto& c : cases) {
        // A copy, because the function writes into the words and the table is const.
        std::vector<std::string> words = c.words;
        // The program's name has to go in before any pointer is taken: inserting may move the
        // strings, and pointers to their text would then dangle.
        words.insert(words.begin(), "rapello");
        std::vector<char*> argv;
        // The loop variable must be a reference, or the pointers would lead to temporary copies
        // instead of the strings that are examined afterwards.
        for (std::string& word : words) argv.push_back(word.data());
        hide_passwords(static_cast<int>(argv.size()), argv.data());
        std::vector<std::string> shown(words.begin() + 1, words.end());
        // Cuts each string at its first null byte, so the comparison sees what a reader of C
        // strings would see. A std::string keeps its old size even if a null byte has been written
        // into its middle.
        for (std::string& word : shown) word = word.c_str();
        EXPECT_EQ(shown, c.shown);
    }
}

TEST(command_line, texts) {
    // The fixed texts are compared in full, down to blanks at the ends of lines, so a change of
    // wording or spacing has to be made here too.
    EXPECT_EQ(banner_text(),
              "\n      Rapello by " + std::string(author_contact) + "\n" + rule + "\n");
    // The 5 in the last line is the default count of parts and has to agree with the value the
    // parsing tests expect where no count is given.
    EXPECT_EQ(help_text(), "\n      Rapello By " + std::string(author_contact) + "\n" + rule +
                               "\n\n      Usage : \n        \n"
                               "        rapello http/https-url output-file\n"
                               "        rapello http/https-url output-file --parts 10\n"
                               "\n      Flags : parts (5)\n");
}

TEST(summary_line, names_the_retries_in_words_that_fit_their_counts) {
    const struct {
        // The two numbers choose their wording separately: one part with three retries reads "1
        // part was" but "3 times". With both at zero nothing is added to the line.
        int parts, retries;
        const char* tail;
    } cases[] = {
        {0, 0, ""},
        {1, 1, "; 1 part was retried 1 time"},
        {1, 3, "; 1 part was retried 3 times"},
        {2, 3, "; 2 parts were retried 3 times"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail);
        download_outcome outcome;
        // 8388608 is 8 * 1024 * 1024, hence 8.0 MiB, and over the 2.0 seconds passed below that
        // makes 4.0 MiB/s.
        outcome.size = 8388608;
        outcome.in_file = 8388608;
        outcome.retried_parts = c.parts;
        outcome.retries = c.retries;
        EXPECT_EQ(
            summary_line(outcome, "f.iso", "f.iso", 2.0),
            "saved 'f.iso': 8.0 MiB (8388608 bytes) in 2.0 s, 4.0 MiB/s" + std::string(c.tail));
    }
}

// Feeds typed lines to the prompts and checks both the request and what was printed. The URL is
// tested as soon as it is read, before the path is asked for; the count comes last.
TEST(prompts, read_whole_lines_and_the_part_count) {
    const struct {
        std::string input;
        bool ok;
        // Lines are kept as typed, blanks at their edges and in their middle included, so "  my
        // file.bin  " remains the path. A refused URL is still left in the request, with the path
        // empty.
        std::string url, path;
        // An empty third line, or the end of input, gives 5, but a line of blanks is an error. The
        // reading is looser than that of --parts: "7 parts" gives 7 here and is refused there. 0
        // and 25 are passed on without being brought into the range the prompt mentions.
        int parts;
        const char* error;  // a part of req.error when !ok
    } cases[] = {
        {"http://h/a b\n  my file.bin  \n\n", true, "http://h/a b", "  my file.bin  ", 5, ""},
        {"HTTPS://h/f\np\n0\n", true, "HTTPS://h/f", "p", 0, ""},
        {"http://h/f\np\n25\n", true, "http://h/f", "p", 25, ""},
        {"http://h/f\np\n7 parts\n", true, "http://h/f", "p", 7, ""},
        {"http://h/f\np\n   \n", false, "http://h/f", "p", 5, "whole number"},
        {"http://h/f\np\nlots\n", false, "http://h/f", "p", 5, "whole number"},
        {"http://h/f\n", true, "http://h/f", "", 5, ""},  // end of input: empty path, default count
        // A URL that is not http:// or https:// ends the prompts at once.
        {"h/f\np\n3\n", false, "h/f", "", 5, "not 'h/f'"},
        {"ftp://h/f\np\n3\n", false, "ftp://h/f", "", 5, "not 'ftp...'"},
        {"", false, "", "", 5, "only http:// and https:// URLs are downloaded"},
    };
    // What has been printed when the URL is refused: the banner and the first question, with
    // nothing after them.
    const std::string first = banner_text() + "\n\tEnter http/https URL : ";
    // The questions follow each other without line breaks, because the Enter that a user types
    // would show on the terminal and is not part of the program's output.
    const std::string all = first +
                            "\tEnter output file path (empty: the current folder) : "
                            "\tEnter number of parts (max=20, default=5) : ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        std::istringstream in(c.input);
        std::ostringstream out;
        request req;
        EXPECT_EQ(run_prompts(in, out, req), c.ok);
        EXPECT_EQ(req.url, c.url);
        EXPECT_EQ(req.path, c.path);
        if (c.ok) {
            EXPECT_EQ(req.threads, c.parts);
            EXPECT_EQ(out.str(), all);
        } else {
            EXPECT_NE(req.error.find(c.error), std::string::npos) << req.error;
            EXPECT_EQ(out.str(), downloadable_url(c.url) ? all : first);
        }
    }
}

// Bytes that could steer or mislead a terminal become a backslash, an x and two lower-case
// hexadecimal digits, one group for each byte. A character of several bytes is judged as a whole
// and then escaped byte by byte: \xc2\x9b is a control character and yields two groups, while
// \xc2\xa0, just past that range, is kept. Bytes that do not form valid UTF-8 are escaped too.
TEST(printable, control_bytes_are_escaped_and_utf8_kept) {
    const struct {
        // Some literals are split in two because a hexadecimal escape swallows every hexadecimal
        // digit after it: "\x9b31m" would be read as one oversized character. The row with a null
        // byte gives its length, 7, since the string would otherwise end at "nul".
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
        // Bidirectional controls, each one, between their neighbours kept.
        {"a\xd8\x9c"
         "b",
         "a\\xd8\\x9c"
         "b"},
        {"\xe2\x80\x8e\xe2\x80\x8f", "\\xe2\\x80\\x8e\\xe2\\x80\\x8f"},
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad",
         "\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac\\xe2\\x80\\xad"},
        {"invoice\xe2\x80\xaetxt.exe", "invoice\\xe2\\x80\\xaetxt.exe"},
        {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
         "\\xe2\\x81\\xa6\\xe2\\x81\\xa7\\xe2\\x81\\xa8\\xe2\\x81\\xa9"},
        // Invisible format characters: a zero-width space, a word joiner,
        // a byte order mark, a tag.
        {"a\xe2\x80\x8b\xe2\x81\xa0\xef\xbb\xbf\xf3\xa0\x80\xa1"
         "b",
         "a\\xe2\\x80\\x8b\\xe2\\x81\\xa0\\xef\\xbb\\xbf\\xf3\\xa0\\x80\\xa1"
         "b"},
        // Their neighbours in the same blocks are text (U+206A to U+206F are
        // invisible format characters too).
        {"\xd8\x9b\xe2\x80\x8d\xe2\x80\x90\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xb0",
         "\xd8\x9b\xe2\x80\x8d\xe2\x80\x90\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xb0"},
    };
    for (const auto& c : cases) {
        // Labels the row by the expected text, where the escapes are spelled out; the input holds
        // raw control bytes that could act on the terminal showing the failure.
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(printable(c.text), c.expected);
    }
}

}  // namespace
}  // namespace rapello
