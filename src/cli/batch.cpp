/*
 * Turns command-line URLs and an input list into batch_items, keeps a per-folder record of saved
 * files, and builds the closing summary and exit status. A URL line opens a pending_item, the
 * indented lines below it add options, and the next URL line or the end of input turns it into a
 * batch_item with its own copy of the base request. For the record, saved_now describes a finished
 * file, record_saved appends it under a mutex and a file lock, and read_saved with check_saved let
 * a later run skip it.
 */
#include "rapello/batch.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rapello/atomic_file.h"
#include "rapello/file_system.h"
#include "rapello/paths.h"
#include "rapello/transfer.h"
#include "rapello/unique_fd.h"

namespace rapello {

namespace {

const char* const blanks = " \t";

std::string trim(const std::string& text) {
    const std::size_t first = text.find_first_not_of(blanks);
    // Text of blanks alone has to leave here: the subtraction below needs a first and a last
    // non-blank. For " \ta b " they are 2 and 4, so 4 - 2 + 1 = 3 characters, "a b", are kept.
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A name that means a folder to save in: one that exists, or any name
// ending with a separator (as PATH is read).
bool folder_name(const std::string& path) {
    // With an error_code a failed lookup answers false instead of throwing, so an unreadable path
    // counts as a file name.
    std::error_code ec;
    return ends_with_separator(path) ||
           (!path.empty() && std::filesystem::is_directory(std::filesystem::u8path(path), ec));
}

bool absolute(const std::string& path) {
    // Looks for a root directory rather than a fully absolute path: on Windows "\dl" has no drive,
    // yet it must not be joined to another folder.
    return std::filesystem::u8path(path).has_root_directory();
}

// inner inside outer, unless inner stands on its own (an absolute path).
std::string inside(const std::string& outer, const std::string& inner) {
    return absolute(inner) ? inner : in_folder(outer, inner);
}

// The last component of path: what follows its last separator.
std::string last_component(const std::string& path) {
    // Walks back until the part before start ends with a separator: "dl/a.bin" stops at 3 and
    // gives "a.bin". A path that ends with a separator gives an empty name, and one without any
    // separator comes back whole.
    std::size_t start = path.size();
    while (start > 0 && !ends_with_separator(path.substr(0, start))) --start;
    return path.substr(start);
}

// What the lines of one URL gave, before they are made its request.
struct pending_item {
    // The number of the URL's own line; a disagreement found only when the item is finished is
    // reported there.
    std::size_t line = 0;
    std::string url;
    std::string name;  // after the URL
    std::string out;   // out=
    std::string dir;   // dir=
    // These two flags are needed because the values go straight into req, which starts as a copy
    // of the base request and may hold a checksum or part count already.
    bool checksum = false;
    bool parts = false;
    // Checksum, part count and headers are written here as their lines are read. The name, out=
    // and dir= wait in the strings above, since finish_item can settle the path only when it knows
    // all three.
    request req;
};

// The item's request from what its lines said; false with why when they
// disagree.
bool finish_item(pending_item& p, const request& base, batch_item& item, std::string& why) {
    const bool to_stdout = base.path == "-";
    if (to_stdout && (!p.name.empty() || !p.out.empty() || !p.dir.empty())) {
        why = "the list is written to standard output ('-'): a line names no output";
        return false;
    }
    if (p.name == "-" || p.out == "-") {
        why = "'-' (standard output) is for the whole list: PATH '-'";
        return false;
    }
    // Both may stand together when the name is a folder: the name then says where and out= says
    // what. Two file names would contradict each other.
    if (!p.name.empty() && !p.out.empty() && !folder_name(p.name)) {
        why = "a name after the URL and out=: one of them";
        return false;
    }
    request& req = p.req;
    req.url = p.url;
    req.urls = {p.url};
    // The command line's folder (PATH or --directory, already one path).
    std::string folder = base.path_given && !to_stdout ? base.path : std::string();
    if (!p.dir.empty()) {
        // Folders nest from the command line inwards: with PATH "dl/", dir=sub and out=a.bin the
        // file goes to a.bin in sub in dl. An absolute dir= or folder name drops what came before
        // it.
        folder = inside(folder, p.dir);
        req.opts.directory = folder;
    }
    std::string name = p.out;
    if (!p.name.empty()) {
        if (folder_name(p.name))
            folder = inside(folder, p.name);
        else
            name = p.name;
    }
    if (!name.empty()) {
        req.path = inside(folder, name);
        req.path_given = true;
    } else if (!folder.empty()) {
        // The closing separator marks the path as a folder even when it does not exist yet;
        // without it folder_name, as name_wishes calls it, would take the last part for a file
        // name.
        req.path = ends_with_separator(folder) ? folder : folder + "/";
        req.path_given = true;
    }
    item.line = p.line;
    item.listed = true;
    item.url = p.url;
    item.path = !p.name.empty() ? p.name : p.out;
    // Moves the request out of p, so a pending item can be finished only once.
    item.req = std::move(req);
    return true;
}

// The number of parts as the command line takes it: a whole number, nothing after it.
bool whole_number(const std::string& text, int& out) {
    // Only the shape is checked here: "", "-" and "4x" stop, while "+4" goes on to
    // parse_part_count, which decides on the value.
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (i == text.size() || text.find_first_not_of("0123456789", i) != std::string::npos)
        return false;
    return parse_part_count(text, out);
}

// One option line into p; false with why when it is malformed.
bool take_line_option(const std::string& text, pending_item& p, std::string& why) {
    // Splits at the first '=', so the value may hold more of them: "header=Cookie: a=b" gives the
    // key "header" and the value "Cookie: a=b".
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0) {
        why = "'" + text + "' is not an option as key=value";
        return false;
    }
    const std::string key = lower_case_converter(trim(text.substr(0, equals)));
    const std::string value = trim(text.substr(equals + 1));
    // Two spellings of one option share their field or flag, so out= followed by output= is
    // refused as well. For out and dir a non-empty string is proof enough that they were given,
    // because empty values are refused.
    const auto once = [&](bool already) {
        if (already) why = key + "= is given twice";
        return !already;
    };
    if (key == "out" || key == "output") {
        if (!once(!p.out.empty())) return false;
        if (value.empty() || ends_with_separator(value)) {
            why = key + "= needs a file name";
            return false;
        }
        p.out = value;
        return true;
    }
    if (key == "dir" || key == "directory") {
        if (!once(!p.dir.empty())) return false;
        if (value.empty()) {
            why = key + "= needs a folder";
            return false;
        }
        p.dir = value;
        return true;
    }
    if (key == "checksum") {
        if (!once(p.checksum)) return false;
        std::string reason;
        if (!parse_checksum(value, p.req.opts.checksum_algorithm, p.req.opts.checksum_hex,
                            reason)) {
            why = "checksum=: " + reason;
            return false;
        }
        p.checksum = true;
        return true;
    }
    if (key == "split" || key == "parts") {
        if (!once(p.parts)) return false;
        if (!whole_number(value, p.req.threads)) {
            why = key + "=: the number of parts must be a whole number";
            return false;
        }
        p.parts = true;
        return true;
    }
    if (key == "header") {
        if (const std::string refused = header_refusal(value); !refused.empty()) {
            why = "header=: " + refused;
            return false;
        }
        // May be repeated: each adds to the headers copied from the base request instead of
        // replacing them.
        p.req.opts.headers.push_back(value);
        return true;
    }
    why = "unknown option '" + key +
          "' (out, output, dir, directory, checksum, split, parts, header)";
    return false;
}

// One line of in, without its line end (and a '\r' before it); false when
// it is longer than input_line_limit: at most one byte more is read.
bool read_list_line(std::istream& in, std::string& line) {
    line.clear();
    for (char c = 0; in.get(c) && c != '\n';) {
        // Tested before the byte is stored, so a line of exactly input_line_limit bytes still
        // passes; a '\r' at its end counts towards the limit. Reaching the end of input is no
        // failure: a last line without its line end is returned as it is.
        if (line.size() == input_line_limit) return false;
        line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

}  // namespace

// The first error ends the reading and no items are returned, so a run never starts on part of a
// list. Errors in a line carry that line's number, those between the lines of one item the number
// of its URL line.
result<std::vector<batch_item>> read_input_list(std::istream& in, const std::string& source,
                                                const request& base) {
    std::vector<batch_item> items;
    std::optional<pending_item> open;
    std::string why;
    // Takes why by reference, so the reason has to be set before the call.
    const auto fail = [&](std::size_t number) {
        return refusal(source + ":" + std::to_string(number) + ": " + why);
    };
    // Finishes the open item and is true when there is none, as before the first URL. It leaves
    // open filled: the failure paths still read open->line, and the next URL line replaces it.
    const auto close = [&]() {
        if (!open) return true;
        batch_item item;
        const bool fine = finish_item(*open, base, item, why);
        if (fine) items.push_back(std::move(item));
        return fine;
    };
    std::size_t number = 0;
    // Peeking first keeps a final line end from counting as one more, empty line: "a\nb\n" is two
    // lines.
    for (std::string line; in.peek() != std::char_traits<char>::eof();) {
        ++number;
        if (!read_list_line(in, line)) {
            why = "the line is longer than " + std::to_string(input_line_limit / 1024) + " KiB";
            return fail(number);
        }
        // A byte order mark, as some editors on Windows begin a text with.
        if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
        const std::string text = trim(line);
        if (text.empty() || text[0] == '#') continue;
        // Looks at line, not text, because trim has removed the indentation that tells an option
        // from a URL. The byte order mark must be gone by now, or a first line could not be
        // recognised by its first character.
        if (line[0] == ' ' || line[0] == '\t') {
            if (!open) {
                why = "an option line with no URL line above it";
                return fail(number);
            }
            if (!take_line_option(text, *open, why)) return fail(number);
            continue;
        }
        // Has to come before the new URL is stored, as emplace below destroys the previous item.
        if (!close()) return fail(open->line);
        const std::size_t gap = text.find_first_of(blanks);
        const std::string url = text.substr(0, gap);
        if (!downloadable_url(url)) {
            why = url_refusal(url);
            return fail(number);
        }
        // Not quoted back: it may hold a password.
        if (const parsed_url parsed = parse_url(url); !parsed.ok) {
            why = "URL rejected: " + parsed.cause;
            return fail(number);
        }
        open.emplace();
        open->line = number;
        open->url = url;
        // Every URL starts from the command line's options; what its own lines change stays with
        // it and does not reach the next one.
        open->req = base;
        if (gap != std::string::npos) open->name = trim(text.substr(gap));
    }
    if (!close()) return fail(open->line);
    // A normal end of input does not set the bad bit, so this is a read that broke off. The items
    // so far are given up, since the list may be incomplete.
    if (in.bad()) return refusal("cannot read " + source + ": " + std::strerror(errno));
    return items;
}

std::vector<batch_item> command_line_items(const request& base) {
    std::vector<batch_item> items;
    for (std::size_t i = 0; i < base.urls.size(); ++i) {
        batch_item item;
        // The position among the command line's URLs, from 1. Only finish_item sets listed, and
        // batch_summary prints a line number just for listed items.
        item.line = i + 1;
        item.url = base.urls[i];
        item.req = base;
        item.req.url = base.urls[i];
        item.req.urls = {base.urls[i]};
        items.push_back(std::move(item));
    }
    return items;
}

result<std::vector<batch_item>> batch_items(const request& req, std::istream& standard_input) {
    std::vector<batch_item> items = command_line_items(req);
    // Without an input file the URLs are returned as they are, even none; the check for an empty
    // list below is for input files only.
    if (req.input_file.empty()) return items;
    result<std::vector<batch_item>> listed = refusal(std::string());
    if (req.input_file == "-") {
        listed = read_input_list(standard_input, "standard input", req);
    } else {
        const std::string cannot = "cannot read the input file '" + req.input_file + "': ";
        std::error_code ec;
        const auto named = std::filesystem::u8path(req.input_file);
        // Asked before opening, because on some systems a folder opens as a stream and only the
        // reading fails, with a less telling message.
        if (std::filesystem::is_directory(named, ec)) return refusal(cannot + "a folder");
        // Binary mode leaves line ends untouched on every platform; read_list_line takes the '\r'
        // off itself.
        std::ifstream in(named, std::ios::binary);
        if (!in) return refusal(cannot + std::strerror(errno));
        listed = read_input_list(in, req.input_file, req);
    }
    if (!listed) return listed;
    // The command line's URLs stay in front, and this order is the one in which the queue, the
    // name plan and the summary see the files.
    for (batch_item& item : *listed) items.push_back(std::move(item));
    if (items.empty())
        return refusal(req.input_file == "-" ? "standard input holds no URL"
                                             : req.input_file + ": no URL");
    return items;
}

// An input file makes it a batch even if it lists a single URL.
bool is_batch(const request& req) { return !req.input_file.empty() || req.urls.size() > 1; }

// Gives one wish per item in the same order, since list_run uses one index for items, wishes and
// results. Folder and name stay empty where no path was given or the output is '-'.
std::vector<name_wish> name_wishes(const std::vector<batch_item>& items) {
    std::vector<name_wish> wishes;
    wishes.reserve(items.size());
    for (const batch_item& item : items) {
        name_wish wish;
        wish.url = item.url;
        const request& req = item.req;
        if (req.path_given && req.path != "-") {
            if (folder_name(req.path)) {
                wish.folder = req.path;
            } else {
                const std::string folder = folder_of(req.path);
                // A "." that the user did not write becomes an empty folder, so "a.bin" is not
                // shown as "./a.bin"; a path that begins with "./" keeps its folder.
                wish.folder = folder == "." && req.path.rfind("./", 0) != 0 ? "" : folder;
                wish.name = last_component(req.path);
            }
        }
        wishes.push_back(std::move(wish));
    }
    return wishes;
}

// --- the record of saved files ------------------------------------------------

namespace {

const char* const saved_form = "rapello saved files 1";

// A field of the record: '%', tabs and line ends as %XX, so that any URL
// or name stays one field of one line.
std::string escaped(const std::string& field) {
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    for (const char c : field) {
        // '%' has to be escaped too, or a URL that already holds "%09" would come back from
        // unescaped with a tab in it. '%' is 0x25, so its halves 2 and 5 give "%25".
        if (c == '%' || c == '\t' || c == '\n' || c == '\r') {
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool unescaped(const std::string& field, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '%') {
            out += field[i];
            continue;
        }
        // Both digits must be there: "%4" is refused, "%41" gives 4 * 16 + 1 = 65, 'A'. The step
        // of 2 below ends on the second digit and the loop moves past it.
        if (i + 2 >= field.size()) return false;
        const int high = hex_digit(field[i + 1]);
        const int low = hex_digit(field[i + 2]);
        if (high < 0 || low < 0) return false;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

bool whole_unsigned(const std::string& text, std::uint64_t& out) {
    // Nineteen digits are at most 9999999999999999999, which is below 2^64, so stoull cannot throw
    // for overflow; the digit check rules out signs and blanks.
    if (text.empty() || text.size() > 19 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = std::stoull(text);
    return true;
}

// The sign is needed because file times count from an epoch the standard library chooses, and a
// present-day time can lie before it. A lone "-" leaves no digits and is refused.
bool whole_signed(const std::string& text, std::int64_t& out) {
    const bool negative = !text.empty() && text[0] == '-';
    std::uint64_t magnitude = 0;
    if (!whole_unsigned(negative ? text.substr(1) : text, magnitude)) return false;
    out = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
}

// Keeps empty fields, so an entry without a validator, whose line ends with a tab, still has its
// six fields.
std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
        fields.push_back(line.substr(at, tab - at));
    fields.push_back(line.substr(at));
    return fields;
}

// The order here is the one parse_saved reads by index; a change to either needs the other, and a
// new form line so that old records are not misread.
std::string entry_line(const saved_entry& e) {
    return escaped(e.url) + '\t' + escaped(e.planned) + '\t' + escaped(e.name) + '\t' +
           std::to_string(e.length) + '\t' + std::to_string(e.mtime_ns) + '\t' +
           escaped(e.validator) + '\n';
}

std::string record_path(const std::string& folder) { return in_folder(folder, saved_record_name); }

// The file at path as the record tells it: a regular file (never a link),
// its length and modification time.
bool file_state(const std::string& path, std::uint64_t& length, std::int64_t& mtime_ns) {
    std::error_code ec;
    const auto named = std::filesystem::u8path(path);
    // symlink_status does not follow a link, so a link to a regular file fails the test, as do a
    // missing file and a folder.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(named, ec))) return false;
    length = std::filesystem::file_size(named, ec);
    if (ec) return false;
    const auto written = std::filesystem::last_write_time(named, ec);
    if (ec) return false;
    // The count is in the file clock's own epoch and is no calendar time; it serves only to be
    // compared for equality with an earlier count.
    mtime_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(written.time_since_epoch()).count();
    return true;
}

}  // namespace

std::string format_saved(const std::vector<saved_entry>& entries) {
    std::string text = std::string(saved_form) + "\n";
    for (const saved_entry& e : entries) text += entry_line(e);
    return text;
}

std::vector<saved_entry> parse_saved(const std::string& text) {
    std::vector<saved_entry> entries;
    std::unordered_map<std::string, std::size_t> seen;  // url and planned -> the entry
    const std::size_t first = text.find('\n');
    // A record with another form line reads as empty, and record_saved replaces such a record
    // instead of adding to it.
    if (first == std::string::npos || text.compare(0, first, saved_form) != 0) return entries;
    for (std::size_t at = first + 1; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        // A last line without its line end was cut short by a crash: no entry.
        if (end == std::string::npos) break;
        const std::vector<std::string> fields = split_tabs(text.substr(at, end - at));
        at = end + 1;
        saved_entry e;
        // A malformed line costs only its own entry: at is already past it and the lines after it
        // are still read. The validator alone may be empty.
        if (fields.size() != 6 || !unescaped(fields[0], e.url) ||
            !unescaped(fields[1], e.planned) || !unescaped(fields[2], e.name) ||
            !whole_unsigned(fields[3], e.length) || !whole_signed(fields[4], e.mtime_ns) ||
            !unescaped(fields[5], e.validator) || e.url.empty() || e.planned.empty() ||
            e.name.empty())
            continue;
        // A file saved again since: its later line tells.
        const auto known = seen.emplace(fields[0] + '\t' + fields[1], entries.size());
        if (known.second)
            entries.push_back(std::move(e));
        else
            entries[known.first->second] = std::move(e);
    }
    return entries;
}

std::vector<saved_entry> read_saved(const std::string& folder) {
    // Far more than a list of a hundred thousand files takes.
    constexpr std::size_t limit = 64 * 1024 * 1024;
    sys::file_facts facts;
    const result<std::string> text = read_small_file(record_path(folder), limit, &facts);
    // A record that someone else owns or could write is not believed. An empty answer is harmless
    // to the run: its files are simply queued for download.
    if (!text || !facts.owned || facts.group_writable || facts.other_writable) return {};
    return parse_saved(*text);
}

result<void> record_saved(const std::string& folder, const saved_entry& entry) {
    // The files of one run end on several threads; each adds its line after
    // the others'.
    static std::mutex writing;
    const std::lock_guard<std::mutex> hold(writing);
    const std::string path = record_path(folder);
    const std::string line = entry_line(entry);
    const std::string form = std::string(saved_form) + "\n";
    unique_fd fd(sys::open_existing(path, true));
    sys::file_facts facts;
    std::string start(form.size(), '\0');
    // The same conditions as in read_saved, so that no line is added to a record which would then
    // be ignored.
    const bool ours = fd && sys::describe(fd.get(), facts) == 0 && facts.owned &&
                      !facts.group_writable && !facts.other_writable;
    const bool this_form = ours &&
                           sys::positioned_read(fd.get(), start.data(), start.size(), 0) ==
                               static_cast<std::int64_t>(start.size()) &&
                           start == form;
    if (!this_form) {
        // None yet, or one that cannot be added to: a record of this entry
        // alone takes its place.
        fd.reset();
        return replace_file(path, form + line, durability::crash);
    }
    // Another run adding to the same record at once waits its turn, briefly.
    for (int tries = 0; sys::lock_exclusive(fd.get()) != 0; ++tries) {
        if (tries == 100) return errno_error(errno);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Asked again now that the lock is held: another run may have added lines since the first
    // call, and writing at the old size would overwrite them.
    if (sys::describe(fd.get(), facts) != 0) return errno_error(errno);
    // Added line by line rather than replaced whole: a list of thousands of
    // files would write its record again for each. A line cut short by a
    // crash is passed over when read, and the next one starts on a line of
    // its own.
    std::string text = line;
    char last = '\n';
    // The form line was read from this file, so it is not empty and size - 1 is the offset of its
    // last byte.
    if (sys::positioned_read(fd.get(), &last, 1, facts.size - 1) == 1 && last != '\n')
        text.insert(0, 1, '\n');
    std::uint64_t offset = facts.size;
    for (std::size_t done = 0; done < text.size();) {
        const sys::io_piece piece{text.data() + done, text.size() - done};
        const std::int64_t wrote = sys::positioned_write(fd.get(), &piece, 1, offset);
        // A write may take only part of the text, and the loop goes on from there. Zero bytes
        // written sets no errno and would loop forever, hence EIO.
        if (wrote <= 0) return errno_error(wrote < 0 ? errno : EIO);
        done += static_cast<std::size_t>(wrote);
        offset += static_cast<std::uint64_t>(wrote);
    }
    // Returns what closing reports, so an error that shows only then is not lost.
    return fd.close();
}

std::string saved_folder(const std::string& path) {
    const std::string name = last_component(path);
    // Keeps the separator: "dl/a.bin" gives "dl/", and "a.bin" gives an empty string.
    return path.substr(0, path.size() - name.size());
}

saved_check check_saved(const std::vector<saved_entry>& entries, const std::string& url,
                        const std::string& planned) {
    const std::string folder = saved_folder(planned);
    const std::string name = last_component(planned);
    saved_check check;
    for (const saved_entry& e : entries) {
        // The record lies in the folder itself and holds bare names, so only the last component is
        // compared. The file may have been saved under another name than planned, which is why the
        // path below is built from e.name.
        if (e.url != url || e.planned != name) continue;
        check.path = in_folder(folder, e.name);
        std::uint64_t length = 0;
        std::int64_t mtime_ns = 0;
        // A missing file, a link, or a different length or time all count as changed; the content
        // is not read.
        const bool same = file_state(check.path, length, mtime_ns) && length == e.length &&
                          mtime_ns == e.mtime_ns;
        check.state = same ? saved_state::saved : saved_state::changed;
        return check;
    }
    return check;
}

result<saved_entry> saved_now(const std::string& url, const std::string& planned,
                              const std::string& path, const std::string& validator) {
    saved_entry e;
    if (!file_state(path, e.length, e.mtime_ns))
        return refusal("'" + path + "' is no regular file");
    // An entry stores no folder, and check_saved looks beside the planned path, so a file
    // elsewhere could not be found again. The folders are compared as text: "./" and "" differ.
    if (saved_folder(path) != saved_folder(planned))
        return refusal("'" + path + "' is not in the folder of '" + planned + "'");
    e.url = url;
    e.planned = last_component(planned);
    e.name = last_component(path);
    e.validator = validator;
    return e;
}

// --- the end --------------------------------------------------------------

std::string batch_summary(const std::vector<item_result>& results, bool quiet) {
    std::size_t saved = 0;
    std::size_t failed = 0;
    std::size_t skipped = 0;
    std::size_t stopped = 0;
    for (const item_result& r : results) {
        switch (r.end) {
            case item_end::saved:
                ++saved;
                break;
            case item_end::failed:
                ++failed;
                break;
            case item_end::skipped:
                ++skipped;
                break;
            case item_end::stopped:
                ++stopped;
                break;
        }
    }
    // Quiet hides the summary unless a file failed; stopped files alone do not bring it back.
    if (quiet && failed == 0) return std::string();
    std::string text = std::to_string(results.size()) +
                       (results.size() == 1 ? " file: " : " files: ") + std::to_string(saved) +
                       " saved, " + std::to_string(failed) + " failed, " + std::to_string(skipped) +
                       " skipped";
    if (stopped > 0) text += ", " + std::to_string(stopped) + " stopped";
    text += "\n";
    for (const item_result& r : results) {
        if (r.end != item_end::failed) continue;
        // The URL may hold a user name and password, which must not reach the terminal or a log.
        std::string where = url_without_credentials(r.url);
        if (r.listed) where += " (line " + std::to_string(r.line) + ")";
        text += printable("failed: " + where + (r.cause.empty() ? "" : ": " + r.cause)) + "\n";
    }
    return text;
}

int batch_status(const std::vector<item_result>& results, int interrupted_by) {
    // The shell's convention for a signal, put before the results: SIGINT is 2 and gives 130,
    // whatever the files' own ends were.
    if (interrupted_by != 0) return 128 + interrupted_by;
    for (const item_result& r : results) {
        // Without an interruption a stopped file counts as a failure too, since it was not saved.
        if (r.end != item_end::saved && r.end != item_end::skipped) return exit_failure;
    }
    return exit_ok;
}

}  // namespace rapello
