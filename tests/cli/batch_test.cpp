// A list of downloads: its lines read and checked, the command line that
// names it, the record of saved files, and the summary and status it ends with.
#include "rapello/batch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files.h"

namespace rapello {
namespace {

// Sixty-four hexadecimal digits, the length of a SHA-256 digest. The first test below writes it
// into a list line and expects it back in checksum_hex.
const std::string sha = std::string(64, 'a');

// The command line's own wishes, which an item inherits where its line says nothing. The defaults
// of expected_item repeat these values, five parts and the X-Cli header, so a change here needs
// the same change there.
request base_request() {
    request base;
    base.threads = 5;
    base.opts.headers = {"X-Cli: 1"};
    return base;
}

// What one item of a list is expected to hold.
struct expected_item {
    std::size_t line;
    std::string url;
    std::string path;  // req.path; empty: no path given
    // The same number as base_request's threads, so a case that leaves it out checks that the item
    // inherits the command line's value.
    int parts = 5;
    std::vector<std::string> headers = {"X-Cli: 1"};
    // When empty, the item must name no algorithm, and its digest is not compared.
    std::string checksum = "";  // the algorithm
};

// Each case runs one list through read_input_list over a base request and compares the items field
// by field. Option lines belong to the URL line above them. A header= adds to the base's headers,
// while split= or PARTS= replaces its part count, so the item with split=8 holds 8 parts and three
// headers.
TEST(input_list, lines_and_their_options) {
    // A PATH given on the command line is the folder that relative names are put into: dir=rel
    // becomes base/rel/, and a line without a name of its own still gets base/. An absolute
    // out=/abs/g leaves it out.
    request in_folder = base_request();
    in_folder.path = "base/";
    in_folder.path_given = true;
    const struct {
        const char* what;
        std::string text;
        request base;
        std::vector<expected_item> items;
    } cases[] = {
        {"blanks and comments say nothing; a name after the URL",
         "http://a/x\n\n   \n# a comment\n  # an indented one\nhttps://b/y   name one.bin  \n",
         base_request(),
         {{1, "http://a/x", ""}, {6, "https://b/y", "name one.bin"}}},
        {"options in any order, either name",
         "http://a/x\n out=f.iso\n\tdir=dl\nhttp://a/y\n  directory=dl/\n  output=g\n",
         base_request(),
         {{1, "http://a/x", "dl/f.iso"}, {4, "http://a/y", "dl/g"}}},
        {"a folder alone: the name comes from the server",
         "http://a/x\n dir=dl\nhttp://a/y sub/\n",
         base_request(),
         {{1, "http://a/x", "dl/"}, {3, "http://a/y", "sub/"}}},
        {"a folder after the URL and out= inside it",
         "http://a/x sub/\n out=f\n",
         base_request(),
         {{1, "http://a/x", "sub/f"}}},
        {"checksum, parts and headers of the line, the command line's headers first",
         "http://a/x\n checksum=SHA256=" + sha + "\n split=8\n header=X-A: 1\n header=X-B: 2\n" +
             "http://a/y\n PARTS=3\n",
         base_request(),
         {{1, "http://a/x", "", 8, {"X-Cli: 1", "X-A: 1", "X-B: 2"}, "sha-256"},
          {6, "http://a/y", "", 3}}},
        {"line ends of Windows and a byte order mark",
         "\xEF\xBB\xBFhttp://a/x\r\n out=f\r\n\r\nhttp://a/y\r\n",
         base_request(),
         {{1, "http://a/x", "f"}, {4, "http://a/y", ""}}},
        {"a list without a last line end",
         "http://a/x\n out=f",
         base_request(),
         {{1, "http://a/x", "f"}}},
        {"inside the command line's folder, unless absolute",
         "http://a/x\n out=f\nhttp://a/y\n out=/abs/g\nhttp://a/z\n dir=rel\nhttp://a/w\n",
         in_folder,
         {{1, "http://a/x", "base/f"},
          {3, "http://a/y", "/abs/g"},
          {5, "http://a/z", "base/rel/"},
          {7, "http://a/w", "base/"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::istringstream in(c.text);
        const result<std::vector<batch_item>> got = read_input_list(in, "list", c.base);
        ASSERT_TRUE(got) << got.error().text;
        // An assertion that ends the test, since the loop below indexes both vectors with the same
        // i.
        ASSERT_EQ(got->size(), c.items.size());
        for (std::size_t i = 0; i < c.items.size(); ++i) {
            const batch_item& item = (*got)[i];
            const expected_item& want = c.items[i];
            SCOPED_TRACE(want.url);
            EXPECT_EQ(item.line, want.line);
            EXPECT_TRUE(item.listed);
            EXPECT_EQ(item.url, want.url);
            EXPECT_EQ(item.req.url, want.url);
            // The request of an item is a download of its own: urls holds this one URL and none of
            // the other lines'.
            EXPECT_EQ(item.req.urls, std::vector<std::string>{want.url});
            EXPECT_EQ(item.req.path, want.path);
            EXPECT_EQ(item.req.path_given, !want.path.empty());
            EXPECT_EQ(item.req.threads, want.parts);
            EXPECT_EQ(item.req.opts.headers, want.headers);
            // The list may spell the algorithm its own way: SHA256 in the text arrives here as
            // sha-256.
            EXPECT_EQ(item.req.opts.checksum_algorithm, want.checksum);
            if (!want.checksum.empty()) {
                EXPECT_EQ(item.req.opts.checksum_hex, sha);
            }
        }
    }
}

// One bad line refuses the whole list, even after good lines, and the result carries an error
// instead of items. The text is compared in full because it is all the user gets to find the line:
// list name, line number, then the reason. The case with u:pw in its URL expects a message that
// does not repeat the login.
TEST(input_list, a_bad_line_is_named_and_gives_no_item) {
    // The base for the one case where the whole list goes to standard output; a line's out=f then
    // contradicts the command line and is refused.
    request to_stdout = base_request();
    to_stdout.path = "-";
    to_stdout.path_given = true;
    const struct {
        std::string text;
        std::string error;  // the whole error
        // Stands last with a default, so that the cases can leave it out; the one about '-' on the
        // command line passes to_stdout here.
        request base = base_request();
    } cases[] = {
        {"http://a/x\nftp://b/y\n",
         "list:2: only http:// and https:// URLs are downloaded, not 'ftp...'"},
        {"http://a/x\nexample.com/f\n",
         "list:2: only http:// and https:// URLs are downloaded, not 'example.com/f'"},
        {"http://a/x\nhttp://u:pw@[::1/x\n", "list:2: URL rejected: Bad IPv6 address"},
        {"# first\n out=f\nhttp://a/x\n", "list:2: an option line with no URL line above it"},
        {"http://a/x\n size=3\n",
         "list:2: unknown option 'size' (out, output, dir, directory, checksum, split, parts, "
         "header)"},
        {"http://a/x\n out\n", "list:2: 'out' is not an option as key=value"},
        {"http://a/x\n =f\n", "list:2: '=f' is not an option as key=value"},
        {"http://a/x\n out=\n", "list:2: out= needs a file name"},
        {"http://a/x\n out=sub/\n", "list:2: out= needs a file name"},
        {"http://a/x\n dir=\n", "list:2: dir= needs a folder"},
        {"http://a/x\n out=a\n\n out=b\n", "list:4: out= is given twice"},
        {"http://a/x\n checksum=md5=12\n",
         "list:2: checksum=: a md5 digest is 32 hexadecimal digits"},
        {"http://a/x\n split=4x\n", "list:2: split=: the number of parts must be a whole number"},
        {"http://a/x\n header=NoColon\n", "list:2: header=: 'NoColon' is not 'Name: value'"},
        {"http://a/x\n header=A B: c\n", "list:2: header=: 'A B: c' is not 'Name: value'"},
        {"http://a/x\n header=Range: bytes=0-9\n",
         "list:2: header=: 'Range' is the program's own header: each part asks for its own bytes"},
        // Found when the URL's lines end: named by the URL's own line.
        {"http://a/x\nhttp://a/y name\n out=other\nhttp://a/z\n",
         "list:2: a name after the URL and out=: one of them"},
        {"http://a/x -\n", "list:1: '-' (standard output) is for the whole list: PATH '-'"},
        {"http://a/x\n out=-\n", "list:1: '-' (standard output) is for the whole list: PATH '-'"},
        {"http://a/x\n out=f\n",
         "list:1: the list is written to standard output ('-'): a line names no output", to_stdout},
        {"http://a/x\n" + std::string(input_line_limit + 1, 'a') + "\n",
         "list:2: the line is longer than 64 KiB"},
    };
    for (const auto& c : cases) {
        // Cut to 80 characters because the last case holds a line of more than 64 KiB, which would
        // flood the output of a failure.
        SCOPED_TRACE(c.text.substr(0, 80));
        std::istringstream in(c.text);
        const result<std::vector<batch_item>> got = read_input_list(in, "list", c.base);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text, c.error);
    }
}

// The other side of the limit from the case above, where one character more is refused.
TEST(input_list, a_line_of_the_longest_length_is_read) {
    std::istringstream in("http://a/" + std::string(input_line_limit - 9, 'x') + "\n");
    const result<std::vector<batch_item>> got = read_input_list(in, "list", base_request());
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->at(0).url.size(), input_line_limit);
}

// Takes arguments through both steps a run needs: parse_command_line fills the request, then
// batch_items turns it into items, reading the list on the way. A misuse of the options shows in
// the first step; a list that cannot be read, is empty or has a bad line shows only in the second,
// so those cases still expect invocation::download.
TEST(input_list, command_line_and_file_together) {
    rapello_test::scoped_temp_dir dir;
    const std::string list = dir.file("list");
    rapello_test::write_file(list, "http://f/1\n out=one\n\nhttp://f/2\n");
    // Ends in a slash and exists, so it is taken as the PATH folder of the list: the item with
    // out=one expects folder + "one", the one without a name the folder itself.
    const std::string folder = dir.path() + "/";
    const struct {
        std::vector<std::string> args;
        invocation asks;
        std::string error;  // parse_command_line's, else batch_items'
        // Expected in order and paired by index with paths, so both need the same length. The
        // cases that end in an error leave them empty.
        std::vector<std::string> urls = {};
        std::vector<std::string> paths = {};
        // Handed to batch_items in every case that gets that far, but it matters only where the
        // input file is '-'.
        std::string stdin_text = "";
    } cases[] = {
        // The command line's URLs first, then the list's; -i alone is a download.
        {{"-i", list}, invocation::download, "", {"http://f/1", "http://f/2"}, {"one", ""}},
        {{"http://c/1", "--input-file=" + list},
         invocation::download,
         "",
         {"http://c/1", "http://f/1", "http://f/2"},
         {"", "one", ""}},
        {{"--input-file", list, folder},
         invocation::download,
         "",
         {"http://f/1", "http://f/2"},
         {folder + "one", folder}},
        {{"-i", "-", "-d", "dl"},
         invocation::download,
         "",
         {"http://s/1"},
         {"dl/x"},
         "http://s/1 x\n"},
        // Several URLs without -i form the same items.
        {{"http://c/1", "http://c/2"},
         invocation::download,
         "",
         {"http://c/1", "http://c/2"},
         {"", ""}},
        {{"-i"}, invocation::argument_error, "--input-file needs a value"},
        {{"-i", ""},
         invocation::argument_error,
         "--input-file needs a file ('-' for standard input)"},
        {{"-i", list, "file"},
         invocation::argument_error,
         "with --input-file, PATH is a folder that exists or '-', not 'file'"},
        {{"-i", list, "a/", "b/"},
         invocation::argument_error,
         "one PATH at most, not 'a/' and 'b/'"},
        {{"-i", dir.file("none")},
         invocation::download,
         "cannot read the input file '" + dir.file("none") + "': No such file or directory"},
        {{"-i", dir.path()},
         invocation::download,
         "cannot read the input file '" + dir.path() + "': a folder"},
        {{"-i", "-"}, invocation::download, "standard input holds no URL", {}, {}, "# none\n"},
        {{"-i", "-"},
         invocation::download,
         "standard input:1: an option line with no URL line above it",
         {},
         {},
         " out=x\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        // argv[0] is the program's name, as in main. The pointers added after it point into
        // c.args, which outlives this vector.
        std::vector<const char*> argv = {"rapello"};
        for (const std::string& a : c.args) argv.push_back(a.c_str());
        request req;
        const invocation got = parse_command_line(static_cast<int>(argv.size()), argv.data(), req);
        ASSERT_EQ(got, c.asks) << req.error;
        // A refused command line leaves its reason in req.error and no request worth turning into
        // items, so the case ends here.
        if (got != invocation::download) {
            EXPECT_EQ(req.error, c.error);
            continue;
        }
        // Giving -i is enough for a batch, even when the list then holds a single URL, as in the
        // case with -d dl.
        EXPECT_TRUE(is_batch(req));
        std::istringstream standard_input(c.stdin_text);
        // The stream stands in for standard input, so the cases with '-' never wait for the test's
        // own.
        const result<std::vector<batch_item>> items = batch_items(req, standard_input);
        if (!c.error.empty()) {
            ASSERT_FALSE(items);
            EXPECT_EQ(items.error().text, c.error);
            continue;
        }
        ASSERT_TRUE(items) << items.error().text;
        ASSERT_EQ(items->size(), c.urls.size());
        for (std::size_t i = 0; i < c.urls.size(); ++i) {
            EXPECT_EQ((*items)[i].req.url, c.urls[i]);
            EXPECT_EQ((*items)[i].req.path, c.paths[i]);
        }
    }
}

TEST(input_list, a_configuration_file_names_no_list) {
    rapello_test::scoped_temp_dir dir;
    const std::string config = dir.file("config");
    rapello_test::write_file(config, "quiet\ninput-file urls.txt\n");
    const char* argv[] = {"rapello", "http://h/f"};
    request req;
    EXPECT_EQ(parse_command_line(2, argv, req, config), invocation::argument_error);
    EXPECT_EQ(req.error, config + ":2: '--input-file' has no place in a configuration file");
}

// The counterpart of the two-URL case above: with one URL and no -i the request is not a batch.
TEST(input_list, one_url_alone_is_no_list) {
    const char* argv[] = {"rapello", "http://h/f"};
    request req;
    ASSERT_EQ(parse_command_line(2, argv, req), invocation::download);
    EXPECT_FALSE(is_batch(req));
}

// Splits the path of each item into the folder and the name it asks for. An empty name leaves the
// choice open, and an empty folder stands for a path without one. The URL is passed on unchanged.
TEST(input_list, the_wishes_of_the_names_plan) {
    std::vector<batch_item> items(4);
    items[0].url = "http://a/x";
    items[1].url = "http://a/y";
    items[1].req.path = "dl/";
    items[1].req.path_given = true;
    items[2].url = "http://a/z";
    items[2].req.path = "dl/sub/f.iso";
    items[2].req.path_given = true;
    items[3].url = "http://a/w";
    items[3].req.path = "bare";
    items[3].req.path_given = true;
    const std::vector<name_wish> wishes = name_wishes(items);
    ASSERT_EQ(wishes.size(), 4u);
    // The folder keeps its slash when the path is a folder alone (dl/), and loses it when a name
    // follows: dl/sub/f.iso gives dl/sub and f.iso.
    const std::pair<std::string, std::string> expected[] = {
        {"", ""}, {"dl/", ""}, {"dl/sub", "f.iso"}, {"", "bare"}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(wishes[i].folder, expected[i].first) << i;
        EXPECT_EQ(wishes[i].name, expected[i].second) << i;
        EXPECT_EQ(wishes[i].url, items[i].url);
    }
}

// --- the record of saved files ------------------------------------------------

TEST(saved_record, text_form_round_trip_and_damage) {
    // Chosen to strain the form: a '%' already in the URL, a tab and a line break inside fields, a
    // length of zero, a time before the epoch and an empty validator.
    const std::vector<saved_entry> entries = {
        {"http://a/x?q=1%20", "x", "x_2", 123, 1700000000123456789, "\"etag\""},
        {"http://a/t\tab", "n\nl", "p%c", 0, -5, ""},
    };
    const std::string text = format_saved(entries);
    // Tabs part the fields and a line break ends the entry, so inside a field they are written as
    // %09 and %0A. '%' has to become %25 as well: a URL with 1%20 is stored as 1%2520 and comes
    // back as 1%20, whereas stored as it is it would come back with a space. The empty validator
    // still has its tab before it, which keeps the number of fields at six.
    EXPECT_EQ(text,
              "rapello saved files 1\n"
              "http://a/x?q=1%2520\tx\tx_2\t123\t1700000000123456789\t\"etag\"\n"
              "http://a/t%09ab\tn%0Al\tp%25c\t0\t-5\t\n");
    const std::vector<saved_entry> back = parse_saved(text);
    ASSERT_EQ(back.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(back[i].url, entries[i].url);
        EXPECT_EQ(back[i].planned, entries[i].planned);
        EXPECT_EQ(back[i].name, entries[i].name);
        EXPECT_EQ(back[i].length, entries[i].length);
        EXPECT_EQ(back[i].mtime_ns, entries[i].mtime_ns);
        EXPECT_EQ(back[i].validator, entries[i].validator);
    }
    // Added to the damaged texts below: where the first line is right, this entry must survive, so
    // a damaged line costs itself and not its neighbours.
    const std::string good = "http://a/x\tx\tx\t1\t2\tv\n";
    const struct {
        std::string text;
        std::size_t entries;
    } damaged[] = {
        {"rapello saved files 2\n" + good, 0},                          // another form
        {good, 0},                                                      // no first line
        {"rapello saved files 1\n" + good, 1},                          // the good one alone
        {"rapello saved files 1\nhttp://a/x\tx\tx\t1\t2\n" + good, 1},  // a field short
        {"rapello saved files 1\nhttp://a/x\tx\tx\t1x\t2\tv\n" + good, 1},
        {"rapello saved files 1\nhttp://a/x\tx\tx\t1\t2\tv%4\n" + good, 1},
        {"rapello saved files 1\n\tx\tx\t1\t2\tv\n" + good, 1},               // no URL
        {"rapello saved files 1\n" + good + "http://a/y\ty\ty\t1\t2\tv", 1},  // cut short
    };
    for (const auto& d : damaged) {
        SCOPED_TRACE(d.text);
        // The last case has all six fields and lacks only its line end, yet it is dropped: without
        // the end nobody can tell whether the validator is whole or was cut.
        EXPECT_EQ(parse_saved(d.text).size(), d.entries);
    }
}

// Follows one file from saving through later changes. saved_now describes the file as it is on
// disk, record_saved stores that beside it, and check_saved compares the stored entry with the
// disk again.
TEST(saved_record, a_saved_file_is_known_only_as_it_was_saved) {
    rapello_test::scoped_temp_dir dir;
    const std::string folder = dir.path() + "/";
    const std::string file = folder + "f.bin";
    rapello_test::write_file(file, "0123456789");
    // The plan's name and the name it was saved under may differ (a server's name).
    const result<saved_entry> entry = saved_now("http://a/f", folder + "f", file, "\"v1\"");
    ASSERT_TRUE(entry) << entry.error().text;
    // Both names are kept without their folder. The planned one is what a later run looks for, the
    // other is what it finds on disk.
    EXPECT_EQ(entry->planned, "f");
    EXPECT_EQ(entry->name, "f.bin");
    EXPECT_EQ(entry->length, 10u);
    ASSERT_TRUE(record_saved(folder, *entry));
    // Another entry of the same URL and plan takes its place; others stay.
    saved_entry other = *entry;
    other.url = "http://a/g";
    // The record now gets f, g and f again. The second f replaces the first, so two entries are
    // read back, not three.
    ASSERT_TRUE(record_saved(folder, other));
    ASSERT_TRUE(record_saved(folder, *entry));
    // Read once and used for all the checks below, so any change in their answers comes from the
    // file and not from the record.
    std::vector<saved_entry> entries = read_saved(folder);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(std::filesystem::status(folder + saved_record_name).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // Asked with the planned path, f, it answers with the path the file was saved under, f.bin.
    saved_check check = check_saved(entries, "http://a/f", folder + "f");
    EXPECT_EQ(check.state, saved_state::saved);
    EXPECT_EQ(check.path, file);
    // The saved name is no key: f.bin exists and is in the record, but no entry was planned under
    // that name, so the answer is not_saved.
    EXPECT_EQ(check_saved(entries, "http://a/f", folder + "f.bin").state, saved_state::not_saved);
    EXPECT_EQ(check_saved(entries, "http://a/other", folder + "f").state, saved_state::not_saved);

    // The same length is not enough: a file written again since is changed.
    const auto before = std::filesystem::last_write_time(file);
    rapello_test::write_file(file, "9876543210");
    // The time is moved by hand, since two writes in quick succession may get the same timestamp
    // and the test would then depend on the clock.
    std::filesystem::last_write_time(file, before + std::chrono::seconds(1));
    EXPECT_EQ(check_saved(entries, "http://a/f", folder + "f").state, saved_state::changed);
    // With the old time back, the file counts as saved again although its digits are reversed:
    // length and modification time decide, and the content is not read.
    std::filesystem::last_write_time(file, before);
    EXPECT_EQ(check_saved(entries, "http://a/f", folder + "f").state, saved_state::saved);
    rapello_test::write_file(file, "01234");
    // Now the time agrees and the length does not, 5 bytes against 10, so the length is shown to
    // count by itself.
    std::filesystem::last_write_time(file, before);
    EXPECT_EQ(check_saved(entries, "http://a/f", folder + "f").state, saved_state::changed);
    std::filesystem::remove(file);
    // A file that has gone is changed rather than not_saved, because the record still has an entry
    // for it. The same holds for a folder that took its name.
    EXPECT_EQ(check_saved(entries, "http://a/f", folder + "f").state, saved_state::changed);
    std::filesystem::create_directory(file);
    EXPECT_EQ(check_saved(entries, "http://a/f", folder + "f").state, saved_state::changed);
}

// What record_saved does with the record it finds: it keeps the entries of one it can accept and
// begins anew with one it cannot. In either case the added entry must be readable afterwards.
TEST(saved_record, adding_to_a_record) {
    rapello_test::scoped_temp_dir dir;
    const std::string record = dir.file(saved_record_name);
    const std::string form = "rapello saved files 1\n";
    const std::string kept = "http://a/kept\tk\tk\t1\t2\t\n";
    const saved_entry added{"http://a/new", "n", "n_1", 3, 4, "v"};
    const auto owner_only =
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    const struct {
        const char* what;
        std::string text;  // the record before; empty: none
        // Applied only when there is a text to write; the case without a record has no file to set
        // it on.
        std::filesystem::perms mode;
        std::vector<std::string> urls;  // after
    } cases[] = {
        {"none yet", "", owner_only, {"http://a/new"}},
        {"after the lines there", form + kept, owner_only, {"http://a/kept", "http://a/new"}},
        {"a line cut short by a crash stays apart",
         form + kept + "http://a/cut\tc",
         owner_only,
         {"http://a/kept", "http://a/new"}},
        {"a record of another form starts again",
         "rapello saved files 9\n" + kept,
         owner_only,
         {"http://a/new"}},
        {"one others may write starts again",
         form + kept,
         owner_only | std::filesystem::perms::others_write,
         {"http://a/new"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the case before left behind. Removing a file that does not exist is no
        // error, which the first round relies on.
        std::filesystem::remove(record);
        if (!c.text.empty()) {
            rapello_test::write_file(record, c.text);
            // Set after writing, and replacing the whole mode, so that the process's umask has no
            // say in what the case starts from.
            std::filesystem::permissions(record, c.mode);
        }
        // The folder is given without its closing slash here and with one in the test before; both
        // must lead to the same record.
        ASSERT_TRUE(record_saved(dir.path(), added));
        std::vector<std::string> urls;
        for (const saved_entry& e : read_saved(dir.path())) urls.push_back(e.url);
        EXPECT_EQ(urls, c.urls);
        // Holds for a new record as well as for the one that others could write before: it ends up
        // readable and writable by its owner alone.
        EXPECT_EQ(std::filesystem::status(record).permissions(), owner_only);
        // The record is the only file left in the folder: no temporary or lock file may stay
        // beside the user's downloads.
        EXPECT_EQ(rapello_test::listing(dir.path()), std::vector<std::string>{saved_record_name});
    }
    // Saved again, the later line tells.
    saved_entry again = added;
    again.name = "n_2";
    ASSERT_TRUE(record_saved(dir.path(), again));
    const std::vector<saved_entry> entries = read_saved(dir.path());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "n_2");
}

// Eight threads add to one record at once. If two of them read it, added their own entry and wrote
// it back without keeping each other out, one entry would be lost and the count would fall short
// of 80.
TEST(saved_record, entries_of_many_threads_are_all_kept) {
    rapello_test::scoped_temp_dir dir;
    const std::string& folder = dir.path();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is copied because the loop goes on changing it; folder may be a reference, as the
        // threads are joined before it goes out of scope.
        threads.emplace_back([&folder, t] {
            for (int i = 0; i < 10; ++i) {
                // t * 10 + i gives each entry a URL of its own, from 0 to 79, so none takes the
                // place of another. The assertion below ends only its own thread's work.
                saved_entry e{"http://a/" + std::to_string(t * 10 + i), "n", "n", 1, 2, ""};
                ASSERT_TRUE(record_saved(folder, e));
            }
        });
    }
    // Must come before the record is read, and before the vector goes: destroying a thread that
    // was not joined ends the program.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(read_saved(folder).size(), 80u);
    EXPECT_EQ(rapello_test::listing(folder), std::vector<std::string>{saved_record_name});
}

// A record that is missing, unreadable as one, writable by others or reached through a link counts
// as empty instead of as an error.
TEST(saved_record, a_record_that_is_not_the_users_own_says_nothing) {
    rapello_test::scoped_temp_dir dir;
    const std::string record = dir.file(saved_record_name);
    EXPECT_TRUE(read_saved(dir.path()).empty());
    rapello_test::write_file(record, "not a record\n");
    EXPECT_TRUE(read_saved(dir.path()).empty());
    // Another user who may write it could make the run skip a file it lacks.
    const std::string text = format_saved({{"http://a/f", "f", "f", 1, 2, ""}});
    rapello_test::write_file(record, text);
    // One bit at a time: write permission for the group alone is as bad as for everyone else.
    for (const auto mode :
         {std::filesystem::perms::group_write, std::filesystem::perms::others_write}) {
        std::filesystem::permissions(record, std::filesystem::perms::owner_read |
                                                 std::filesystem::perms::owner_write | mode);
        EXPECT_TRUE(read_saved(dir.path()).empty());
    }
    std::filesystem::permissions(
        record, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The same bytes count again once the mode is back, which shows that the refusals above came
    // from the mode.
    EXPECT_EQ(read_saved(dir.path()).size(), 1u);
    // Never through a link.
    std::filesystem::rename(record, dir.file("elsewhere"));
    // The target is the record that was accepted a moment ago, with its mode unchanged, so the
    // link itself is what makes it refused.
    std::filesystem::create_symlink(dir.file("elsewhere"), record);
    EXPECT_TRUE(read_saved(dir.path()).empty());
}

// Everything up to and including the last slash, or nothing when there is none. The result can be
// put straight before a file name, unlike the folder of a name_wish, which may lack its slash.
TEST(saved_record, the_folder_of_a_path) {
    EXPECT_EQ(saved_folder("f"), "");
    EXPECT_EQ(saved_folder("dl/f"), "dl/");
    EXPECT_EQ(saved_folder("/a/b/f"), "/a/b/");
    EXPECT_EQ(saved_folder("dl/"), "dl/");
}

// --- the end --------------------------------------------------------------

TEST(batch_end, summary_and_status) {
    const item_result saved{1, true, "http://a/1", "1", item_end::saved, ""};
    const item_result skipped{2, true, "http://a/2", "2", item_end::skipped, ""};
    const item_result missing{
        3, true, "http://u:pw@a/3", "", item_end::failed, "HTTP 404 Not Found"};
    // Not from a list, so the report gives no line number although the item has one. The escape
    // byte in the message comes out as the text \x1b, so that a server's words cannot steer the
    // terminal.
    const item_result refused{
        2, false, "http://b/4", "", item_end::failed, "connection refused\x1b[2J"};
    const item_result stopped{5, true, "http://a/5", "5", item_end::stopped, ""};
    const struct {
        std::vector<item_result> results;
        // Zero when no signal ended the run. Otherwise the status is 128 plus the signal, as
        // shells report it: 2 gives 130 and 15 gives 143, and this takes precedence over the 1 for
        // a failed item.
        int signal;
        // Silences the summary only while nothing failed: with a failure, the counts and the
        // failed items are printed all the same.
        bool quiet;
        std::string summary;
        int status;
    } cases[] = {
        {{saved}, 0, false, "1 file: 1 saved, 0 failed, 0 skipped\n", 0},
        {{saved, skipped}, 0, false, "2 files: 1 saved, 0 failed, 1 skipped\n", 0},
        {{saved, skipped}, 0, true, "", 0},
        {{skipped}, 0, false, "1 file: 0 saved, 0 failed, 1 skipped\n", 0},
        {{saved, missing, refused, skipped},
         0,
         false,
         "4 files: 1 saved, 2 failed, 1 skipped\n"
         "failed: http://a/3 (line 3): HTTP 404 Not Found\n"
         "failed: http://b/4: connection refused\\x1b[2J\n",
         1},
        {{saved, missing},
         0,
         true,
         "2 files: 1 saved, 1 failed, 0 skipped\nfailed: http://a/3 (line 3): HTTP 404 Not Found\n",
         1},
        {{saved, stopped, stopped},
         2,
         false,
         "3 files: 1 saved, 0 failed, 0 skipped, 2 stopped\n",
         130},
        {{saved, missing, stopped},
         15,
         false,
         "3 files: 1 saved, 1 failed, 0 skipped, 1 stopped\n"
         "failed: http://a/3 (line 3): HTTP 404 Not Found\n",
         143},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.summary);
        // The count of stopped items appears only when there are some, while the other three are
        // shown even at zero.
        EXPECT_EQ(batch_summary(c.results, c.quiet), c.summary);
        EXPECT_EQ(batch_status(c.results, c.signal), c.status);
    }
}

}  // namespace
}  // namespace rapello
