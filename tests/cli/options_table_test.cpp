// The options table against what else lists the options: the bash
// completion and the manual page, read from the source tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "process.h"
#include "rapello/cli.h"

namespace rapello {
namespace {

const std::string completion_script = RAPELLO_SOURCE_DIR "/completion/rapello";

const char* value_name(option_value value) {
    switch (value) {
        case option_value::none:
            return "none";
        case option_value::number:
            return "number";
        case option_value::rate:
            return "rate";
        case option_value::header:
            return "header";
        case option_value::text:
            return "text";
        case option_value::checksum:
            return "checksum";
        case option_value::file:
            return "file";
    }
    return "?";
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(options, completion_lists_the_table) {
    // The script's own table: the lines of _rapello_options='...'.
    const std::string script = rapello_test::read_file(completion_script);
    const std::string opening = "\n_rapello_options='";
    const std::size_t from = script.find(opening);
    ASSERT_NE(from, std::string::npos);
    const std::size_t start = from + opening.size();
    const std::size_t end = script.find('\'', start);
    ASSERT_NE(end, std::string::npos);
    std::vector<std::string> expected;
    for (const command_line_option& option : command_line_options()) {
        std::string line = std::string(option.name) + " " + value_name(option.value);
        if (option.short_name != nullptr) line += std::string(" ") + option.short_name;
        expected.push_back(line);
    }
    EXPECT_EQ(lines_of(script.substr(start, end - start)), expected);
}

// A man macro line's arguments run together, as the alternating font macros
// (.B, .BI, .BR) print them, with the escapes the tags use resolved.
std::string rendered(const std::string& line) {
    std::string text;
    bool quoted = false;
    for (std::size_t i = line.find(' '); i != std::string::npos && i < line.size(); ++i) {
        if (line[i] == '"') {
            quoted = !quoted;
        } else if (line[i] != ' ' || quoted) {
            text += line[i];
        }
    }
    const std::pair<const char*, const char*> escapes[] = {
        {"\\-", "-"}, {"\\(aq", "'"}, {"\\fR", ""}, {"\\fB", ""}, {"\\fI", ""}, {"\\&", ""}};
    for (const auto& e : escapes) {
        for (std::size_t at; (at = text.find(e.first)) != std::string::npos;)
            text.replace(at, std::string(e.first).size(), e.second);
    }
    return text;
}

TEST(options, manual_page_lists_the_table) {
    // The tags of the OPTIONS section: the line after each .TP, such as
    // "-h, --help" or "--limit-rate RATE", by the long option they name.
    const std::vector<std::string> page =
        lines_of(rapello_test::read_file(RAPELLO_SOURCE_DIR "/doc/rapello.1"));
    std::map<std::string, std::string> tags;
    bool in_options = false;
    for (std::size_t i = 0; i < page.size(); ++i) {
        if (page[i].rfind(".SH", 0) == 0) in_options = page[i] == ".SH OPTIONS";
        if (!in_options || page[i] != ".TP" || i + 1 == page.size()) continue;
        const std::string tag = rendered(page[i + 1]);
        const std::size_t name = tag.find("--");
        ASSERT_NE(name, std::string::npos) << tag;
        tags[tag.substr(name, tag.find_first_of(" =,", name) - name)] = tag;
    }
    std::map<std::string, std::string> expected;
    for (const command_line_option& option : command_line_options()) {
        std::string tag = option.name;
        if (option.short_name != nullptr) tag = option.short_name + (", " + tag);
        if (option.placeholder != nullptr) tag += std::string(" ") + option.placeholder;
        expected[option.name] = tag;
    }
    ASSERT_EQ(tags.size(), expected.size());
    for (const auto& e : expected) {
        SCOPED_TRACE(e.first);
        ASSERT_EQ(tags.count(e.first), 1u);
        // "--parts N" goes on with ", --parts=N".
        EXPECT_EQ(tags[e.first].substr(0, e.second.size()), e.second);
    }
}

// What the completion offers for the line, split into COMP_WORDS as bash
// splits it (at the characters of COMP_WORDBREAKS), sorted.
std::vector<std::string> offers(const std::string& line, const std::vector<std::string>& words,
                                const std::string& cwd) {
    const std::string run =
        "source \"$1\"; COMP_LINE=$2; COMP_POINT=${#COMP_LINE}; shift 2;"
        " COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1));"
        " _rapello && printf '%s\\n' \"${COMPREPLY[@]}\"";
    std::vector<std::string> argv = {"bash", "--norc", "--noprofile",     "-c",
                                     run,    "bash",   completion_script, line};
    argv.insert(argv.end(), words.begin(), words.end());
    rapello_test::run_options opts;
    opts.cwd = cwd;
    const rapello_test::run_result r = rapello_test::run_program(argv, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> got = lines_of(r.out);
    got.erase(std::remove(got.begin(), got.end(), ""), got.end());
    std::sort(got.begin(), got.end());
    return got;
}

TEST(completion, values_after_an_equals_sign_and_a_blank) {
    // Readline replaces the text after the last break character: after a
    // lone '=' that is nothing, so an offer must not start with '='.
    rapello_test::scoped_temp_dir dir;
    rapello_test::write_file(dir.file("data.iso"), "");
    const std::vector<std::string> algorithms = {"md5=", "sha-1=", "sha-256=", "sha-512="};
    const struct {
        std::string line;
        std::vector<std::string> words;
        std::vector<std::string> expected;
    } cases[] = {
        {"rapello --checksum=", {"rapello", "--checksum", "="}, algorithms},
        {"rapello --checksum ", {"rapello", "--checksum", ""}, algorithms},
        {"rapello --checksum=sha",
         {"rapello", "--checksum", "=", "sha"},
         {"sha-1=", "sha-256=", "sha-512="}},
        {"rapello --ca-certificate=", {"rapello", "--ca-certificate", "="}, {"data.iso"}},
        {"rapello --ca-certificate=d", {"rapello", "--ca-certificate", "=", "d"}, {"data.iso"}},
        {"rapello --limit-rate=", {"rapello", "--limit-rate", "="}, {}},
        {"rapello https://h/a.iso --parts=4 d",
         {"rapello", "https", ":", "//h/a.iso", "--parts", "=", "4", "d"},
         {"data.iso"}},
        {"rapello --he", {"rapello", "--he"}, {"--header", "--help"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(offers(c.line, c.words, dir.path()), c.expected);
    }
}

TEST(completion, path_is_a_file_or_a_folder) {
    // The second word that does not begin with '-' is PATH, wherever the
    // options stand; an unknown option takes no value, as for the parser.
    rapello_test::scoped_temp_dir dir;
    rapello_test::write_file(dir.file("data.iso"), "");
    std::filesystem::create_directory(dir.file("downloads"));
    const std::vector<std::string> both = {"data.iso", "downloads"};
    const struct {
        std::string line;
        std::vector<std::string> words;
        std::vector<std::string> expected;
    } cases[] = {
        {"rapello https://h/a.iso d", {"rapello", "https", ":", "//h/a.iso", "d"}, both},
        {"rapello --parts 8 https://h/a.iso ",
         {"rapello", "--parts", "8", "https", ":", "//h/a.iso", ""},
         both},
        {"rapello -o https://h/a.iso dow",
         {"rapello", "-o", "https", ":", "//h/a.iso", "dow"},
         {"downloads"}},
        {"rapello https://h/a.iso --quiet ",
         {"rapello", "https", ":", "//h/a.iso", "--quiet", ""},
         both},
        // URL first, and nothing after PATH.
        {"rapello d", {"rapello", "d"}, {}},
        {"rapello https://h/a.iso data.iso ",
         {"rapello", "https", ":", "//h/a.iso", "data.iso", ""},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(offers(c.line, c.words, dir.path()), c.expected);
    }
}

}  // namespace
}  // namespace rapello
