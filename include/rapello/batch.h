// A list of downloads in one run (-i FILE, or several URLs on the command
// line): its items, checked whole before anything starts, their output
// names, the record of the files it saved, and the summary and status it
// ends with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "rapello/cli.h"
#include "rapello/name_plan.h"
#include "rapello/result.h"

namespace rapello {

// One file of a list.
struct batch_item {
    // The line of the input file its URL stands on (from 1); for a URL of
    // the command line, its place among them (from 1).
    std::size_t line = 0;
    bool listed = false;  // from the input file, not the command line
    std::string url;
    // The output name or folder the line gives (after the URL, or out=), as
    // written; empty: none.
    std::string path;
    // The command line's request with the line's own options applied: url,
    // path and path_given (out=/output=, or the name after the URL, inside
    // dir=/directory= or the command line's folder), opts.directory,
    // opts.checksum_* (checksum=), threads (split=/parts=), opts.headers
    // (header=, after the command line's). urls holds the item's url alone.
    request req;
};

// The longest line of an input list, in bytes: past it the list is refused
// (standard input may be an endless stream).
inline constexpr std::size_t input_line_limit = 64 * 1024;

// The items of an input list read from in; source names it in errors (the
// file as given, "standard input"). The list is one URL a line,
// optionally followed, after blanks, by an output name or folder (a folder:
// one that exists, or any name ending with a separator). Blank lines and
// lines whose first non-blank is '#' say nothing. A line that begins with a
// blank and holds key=value sets an option of the URL line above it:
// out=NAME (or output=), dir=FOLDER (or directory=), checksum=ALGO=HEX,
// split=N (or parts=), header=Name: value (once per header). Every line is
// checked before it returns: the first bad one gives an error
// "SOURCE:LINE: why" and no item. A list without a URL is an error too.
// base is the command line's request; its PATH, when it gave one, is the
// folder every line's output goes in ('-': standard output, and then a line
// may not name an output).
result<std::vector<batch_item>> read_input_list(std::istream& in, const std::string& source,
                                                const request& base);

// The URLs of the command line (base.urls) as items, in order, each with
// base's options.
std::vector<batch_item> command_line_items(const request& base);

// The items of a run of req: the command line's URLs, then, with -i, the
// input file's (standard input for "-"), read and checked whole.
result<std::vector<batch_item>> batch_items(const request& req, std::istream& standard_input);

// A run downloads a list, not a single file: -i was given, or several URLs.
bool is_batch(const request& req);

// The items, --jobs of them at once (one at a time, in order, to standard
// output), each as download_and_report does it with the item's request but
// drawn by the list's display and told in its summary; a failure does not
// stop the others, an interruption stops them all. The status as
// batch_status gives it (cli/batch_run.cpp).
int download_list(const request& req, const std::vector<batch_item>& items,
                  const transfer_settings& settings);

// What each item wishes for before any request: its folder and, when the
// list names it, its name (see name_plan).
std::vector<name_wish> name_wishes(const std::vector<batch_item>& items);

// --- the record of saved files ------------------------------------------------

// One file a list saved, as its record holds it.
struct saved_entry {
    std::string url;      // the item's URL
    std::string planned;  // the file name the plan gave it, in its folder: the item's key
    std::string name;     // the file name it was saved under, in the same folder
    std::uint64_t length = 0;
    std::int64_t mtime_ns = 0;  // the saved file's modification time, as the file system told it
    std::string validator;      // the server's ETag, else its Last-Modified; empty: none
};

// The record's file name, in every folder a list saved files in.
inline constexpr const char* saved_record_name = ".rapello-saved";
// The folder of path that its record is in: path up to its last separator,
// that separator kept; "" for a bare name (the current folder).
std::string saved_folder(const std::string& path);

// The record's text: a first line naming its form, then one entry a line,
// its fields apart by tabs, a tab, a line end or a '%' in a field written
// as %XX.
std::string format_saved(const std::vector<saved_entry>& entries);
// The entries of a record's text, the last of each URL and planned name; a
// line that is not an entry (one cut short by a crash, an edit) is passed
// over, and a text of another form gives none.
std::vector<saved_entry> parse_saved(const std::string& text);

// The entries of the record in folder ("" the current one): none when there
// is no record, or when it is not a regular file the user alone may change
// (a record someone else could write would tell the run what not to fetch).
std::vector<saved_entry> read_saved(const std::string& folder);
// Adds entry to the record in folder (a later entry of the same URL and
// planned name takes the place of an earlier one when read): one line
// written after the others under a lock, so that a list of thousands of
// files does not write its record again for each. A record that is not
// there, not the user's alone or of another form is replaced atomically by
// one of this entry alone (owner-only). Safe to call from several threads
// of the run at once.
result<void> record_saved(const std::string& folder, const saved_entry& entry);

// What the record says of an item before any request.
enum class saved_state {
    not_saved,  // no entry: downloaded as usual
    saved,      // its file is there as it was saved: skipped, nothing asked of the server
    // An entry, but the file at its name is gone or no longer the one saved
    // (another length or time, not a regular file): downloaded as usual,
    // which never writes over it (a file there without a control file of
    // ours makes the new one take the next free name).
    changed,
};
struct saved_check {
    saved_state state = saved_state::not_saved;
    std::string path;  // saved: the file, in the item's folder
};
// The item's state, planned being the path the plan gave it (name_plan::path)
// and entries its folder's record.
saved_check check_saved(const std::vector<saved_entry>& entries, const std::string& url,
                        const std::string& planned);
// The entry that records the file at path as saved for url now.
result<saved_entry> saved_now(const std::string& url, const std::string& planned,
                              const std::string& path, const std::string& validator);

// --- the end --------------------------------------------------------------

// How one item ended.
enum class item_end {
    saved,
    failed,
    skipped,  // saved by an earlier run (the record), or --skip-existing found it
    stopped,  // stopped by Ctrl-C (its control file kept) or never started
};
struct item_result {
    std::size_t line = 0;  // the item's line (batch_item::line)
    bool listed = false;   // batch_item::listed
    std::string url;
    std::string name;  // the file written or found; empty: none
    item_end end = item_end::failed;
    std::string cause;  // why it failed
};

// The summary a list ends with, one line a row, each ending with '\n':
// "N files: S saved, F failed, K skipped" (and ", I stopped" when some were
// interrupted), then a line per failure, "failed: URL (line L): CAUSE" (the
// URL without its user information; the line of an input file, none for
// a URL of the command line). Printable: control bytes of names, URLs and
// causes written as \xHH. quiet: nothing when nothing failed.
std::string batch_summary(const std::vector<item_result>& results, bool quiet = false);

// The list's exit status: interrupted_by (SIGINT, SIGTERM) set, 128 plus it;
// else 0 when every item was saved or skipped, 1 when any failed.
// (Argument errors, a bad line among them, end with 2 before any item runs.)
int batch_status(const std::vector<item_result>& results, int interrupted_by = 0);

}  // namespace rapello
