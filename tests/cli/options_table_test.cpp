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
        case option_value::folder:
            return "folder";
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

TEST(options, full_help_lists_the_table) {
    // --help: the usage text of -h unchanged, then one row per option of
    // the table (its tag as the manual page writes it, then its summary,
    // going on in its own column on the lines after when it is long), PATH
    // as optional, and the manual page named.
    const std::string help = full_help_text();
    ASSERT_EQ(help.rfind(help_text(), 0), 0u);
    const std::vector<std::string> lines = lines_of(help.substr(help_text().size()));
    const auto options_line = std::find(lines.begin(), lines.end(), "      Options :");
    ASSERT_NE(options_line, lines.end());
    std::vector<std::pair<std::string, std::string>> rows;
    for (auto line = options_line + 1; line != lines.end() && !line->empty(); ++line) {
        // "        -q, --quiet   summary": the tag, two blanks or more, the summary.
        EXPECT_LE(line->size(), 80u) << *line;
        // A tag starts within the short names' column (right-aligned, so a
        // long name alone starts at 13); a summary's next line far past it.
        const std::size_t from = line->find_first_not_of(' ');
        if (from > 20) {
            ASSERT_FALSE(rows.empty()) << *line;
            rows.back().second += " " + line->substr(from);
            continue;
        }
        const std::size_t gap = line->find("  ", from);
        ASSERT_NE(gap, std::string::npos) << *line;
        const std::size_t summary = line->find_first_not_of(' ', gap);
        rows.emplace_back(line->substr(from, gap - from), line->substr(summary));
    }
    std::vector<std::pair<std::string, std::string>> expected;
    for (const command_line_option& option : command_line_options()) {
        std::string tag = option.name;
        if (option.short_name != nullptr) tag = option.short_name + (", " + tag);
        if (option.placeholder != nullptr) tag += std::string(" ") + option.placeholder;
        expected.emplace_back(tag, option.summary);
    }
    EXPECT_EQ(rows, expected);
    EXPECT_NE(help.find("rapello [OPTION]... URL... [PATH]\n"), std::string::npos);
    EXPECT_NE(help.find("See man rapello"), std::string::npos);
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
        {"rapello -v", {"rapello", "-v"}, {"-v"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(offers(c.line, c.words, dir.path()), c.expected);
    }
}

TEST(completion, path_is_a_file_or_a_folder) {
    // A word that does not begin with '-' nor http:// or https:// is PATH,
    // once a URL came and wherever the options stand; an unknown option
    // takes no value.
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
        {"rapello -Z https://h/a.iso dow",
         {"rapello", "-Z", "https", ":", "//h/a.iso", "dow"},
         {"downloads"}},
        // -o's and -d's values, and PATH after several URLs.
        {"rapello https://h/a.iso -o d", {"rapello", "https", ":", "//h/a.iso", "-o", "d"}, both},
        {"rapello https://h/a.iso -d d",
         {"rapello", "https", ":", "//h/a.iso", "-d", "d"},
         {"downloads"}},
        {"rapello https://h/a.iso http://h/b d",
         {"rapello", "https", ":", "//h/a.iso", "http", ":", "//h/b", "d"},
         both},
        {"rapello d https://h/a.iso ", {"rapello", "d", "https", ":", "//h/a.iso", ""}, {}},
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
