// The control file's text form: what a later run of the same command needs
// to finish the download, one value a line, and the intervals written.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "rapello/control.h"

namespace rapello {

namespace {

constexpr char kHeader[] = "rapello-control ";
constexpr std::size_t kHeaderLength = sizeof(kHeader) - 1;
constexpr std::uint64_t kMaxParts = 20;

enum class field { url, effective_url, size, etag, last_modified, parts, pid };

struct value_line {
    const char* key;
    field what;
};

// The lines between the header and "written", in the order they are written.
const value_line kValueLines[] = {
    {"url", field::url},   {"effective-url", field::effective_url}, {"size", field::size},
    {"etag", field::etag}, {"last-modified", field::last_modified}, {"parts", field::parts},
    {"pid", field::pid},
};

bool plain_byte(unsigned char c) { return c >= '!' && c <= '~' && c != '%'; }

std::string encode(const std::string& value) {
    // An empty value would leave a line ending in a space, which editors and
    // copy-paste strip silently; "-" is visible, and a real "-" is escaped so
    // the two stay apart.
    if (value.empty()) return "-";
    if (value == "-") return "%2D";
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (plain_byte(c)) {
            out += ch;
            continue;
        }
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 0x0F];
    }
    return out;
}

// Only the upper-case digits encode() writes: anything else was not written
// by us and is better refused than guessed at.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value encode() wrote, or the reason it cannot be one.
result<std::string> decode(const std::string& raw) {
    if (raw == "-") return std::string();
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const auto c = static_cast<unsigned char>(raw[i]);
        if (c == '%') {
            const int high = i + 1 < raw.size() ? hex_digit(raw[i + 1]) : -1;
            const int low = i + 2 < raw.size() ? hex_digit(raw[i + 2]) : -1;
            if (high < 0 || low < 0) return refusal("bad escape");
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else if (plain_byte(c)) {
            out += raw[i];
        } else {
            return refusal("unencoded byte in value");
        }
    }
    return out;
}

enum class number { ok, not_decimal, too_large };

// Digits only: a sign, a space or a carriage return means the file was not
// written by us, and strtoull would accept some of them.
number read_decimal(const std::string& text, std::uint64_t& value) {
    if (text.empty()) return number::not_decimal;
    value = 0;
    for (const char ch : text) {
        if (ch < '0' || ch > '9') return number::not_decimal;
        const auto digit = static_cast<std::uint64_t>(ch - '0');
        if (value > (UINT64_MAX - digit) / 10) return number::too_large;
        value = value * 10 + digit;
    }
    return number::ok;
}

bool known_key(const std::string& key) {
    for (const value_line& v : kValueLines) {
        if (key == v.key) return true;
    }
    return key == "written" || key == "end";
}

// The text a line at a time, numbered for the reasons of a refusal. Every
// line must end in a newline: a value that lost its last bytes in a crash
// would otherwise pass as a shorter one.
class line_reader {
public:
    enum class got { a_line, end_of_text, no_newline };

    explicit line_reader(const std::string& text) : text_(text) {}

    // Reads the next line into line(); counted even when there is none, so
    // that a refusal names the line that is missing.
    got next() {
        ++line_no_;
        if (pos_ == text_.size()) return got::end_of_text;
        const std::size_t newline = text_.find('\n', pos_);
        if (newline == std::string::npos) return got::no_newline;
        line_.assign(text_, pos_, newline - pos_);
        pos_ = newline + 1;
        return got::a_line;
    }
    const std::string& line() const { return line_; }
    // Where the next line starts.
    std::size_t position() const { return pos_; }
    bool at_end() const { return pos_ == text_.size(); }
    std::string between(std::size_t from, std::size_t to) const {
        return text_.substr(from, to - from);
    }
    // A refusal that names the line read last.
    error refuse(const std::string& reason) const {
        return refusal("line " + std::to_string(line_no_) + ": " + reason);
    }

private:
    const std::string& text_;
    std::size_t pos_ = 0;
    int line_no_ = 0;
    std::string line_;
};

using got = line_reader::got;

// The header line, of our format version.
result<void> read_header(const std::string& text, line_reader& lines) {
    // The file is created empty before its first text is written, so a crash
    // in between leaves exactly this.
    if (text.empty()) return refusal("empty file");
    if (text.compare(0, kHeaderLength, kHeader) != 0) return refusal("not a rapello control file");
    if (lines.next() != got::a_line) return lines.refuse("truncated");
    const std::string version = lines.line().substr(kHeaderLength);
    std::uint64_t ignored = 0;
    if (read_decimal(version, ignored) == number::not_decimal) {
        return lines.refuse("bad format version");
    }
    const std::string ours = std::to_string(control_format_version);
    if (version != ours) return refusal("format version " + version + ", not " + ours);
    return {};
}

// The value of the next line, which must have the given key; empty when the
// line has no value.
result<std::string> value_of(line_reader& lines, const std::string& key) {
    switch (lines.next()) {
        case got::end_of_text:
            return lines.refuse("missing, expected '" + key + "' (truncated)");
        case got::no_newline:
            return lines.refuse("truncated");
        case got::a_line:
            break;
    }
    const std::string& line = lines.line();
    const std::size_t space = line.find(' ');
    const std::string found = line.substr(0, space);
    if (found != key) {
        return lines.refuse(known_key(found) ? "'" + found + "' where '" + key + "' belongs"
                                             : "unknown line, expected '" + key + "'");
    }
    if (space == std::string::npos) return std::string();
    return line.substr(space + 1);
}

// The fields written as decimal numbers; the others are encoded texts.
bool numeric(field what) {
    return what == field::size || what == field::parts || what == field::pid;
}

// A number field's value, in its range, into record.
result<void> store_number(field what, std::uint64_t value, const line_reader& lines,
                          control_record& record) {
    switch (what) {
        case field::size:
            // A resource of no bytes has nothing to resume.
            if (value == 0) return lines.refuse("size must be at least 1");
            record.size = value;
            return {};
        case field::parts:
            if (value < 1 || value > kMaxParts) return lines.refuse("parts must be 1 to 20");
            record.parts = static_cast<int>(value);
            return {};
        default:  // field::pid, the last number
            // Only a value that names one process on every platform: 0 would
            // stand for our own process group, and a wider one would be cut
            // short (long has 32 bits on Windows).
            if (value < 1 ||
                value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
                return lines.refuse("pid out of range");
            }
            record.pid = static_cast<long>(value);
            return {};
    }
}

// Where a text field's value goes.
std::string& text_field(field what, control_record& record) {
    switch (what) {
        case field::url:
            return record.url;
        case field::effective_url:
            return record.effective_url;
        case field::etag:
            return record.etag;
        default:  // field::last_modified, the last text
            return record.last_modified;
    }
}

// One value line, into record.
result<void> read_value(line_reader& lines, const value_line& expected, control_record& record) {
    result<std::string> raw = value_of(lines, expected.key);
    if (!raw) return std::move(raw).error();
    if (raw->empty()) return lines.refuse("no value");
    if (numeric(expected.what)) {
        const std::string name = expected.key;
        std::uint64_t value = 0;
        const number n = read_decimal(*raw, value);
        if (n == number::not_decimal) return lines.refuse(name + " is not a decimal number");
        if (n == number::too_large) return lines.refuse(name + " too large");
        return store_number(expected.what, value, lines, record);
    }
    result<std::string> value = decode(*raw);
    if (!value) return lines.refuse(value.error().text);
    text_field(expected.what, record) = std::move(*value);
    return {};
}

// The "written" line that starts the intervals.
result<void> read_written(line_reader& lines) {
    if (result<std::string> value = value_of(lines, "written"); !value) {
        return std::move(value).error();
    }
    if (lines.line() != "written") return lines.refuse("'written' takes no value");
    return {};
}

// The interval lines up to the "end" line, which must end the text. Checking
// them is left to byte_map::load, which knows their rules.
result<byte_map> read_intervals(line_reader& lines, std::uint64_t size) {
    const std::size_t map_start = lines.position();
    std::size_t map_end = map_start;
    for (;;) {
        map_end = lines.position();
        if (lines.next() != got::a_line) return refusal("no end line (truncated)");
        if (lines.line() == "end") break;
    }
    if (!lines.at_end()) return lines.refuse("bytes after the end line");

    std::string reason;
    std::optional<byte_map> map =
        byte_map::load(lines.between(map_start, map_end), size, &reason, control_max_intervals);
    if (!map) return refusal("written intervals, " + reason);
    return std::move(*map);
}

}  // namespace

std::string format_control(const control_record& record) {
    std::string text = kHeader + std::to_string(control_format_version) + '\n';
    text += "url " + encode(record.url) + '\n';
    text += "effective-url " + encode(record.effective_url) + '\n';
    text += "size " + std::to_string(record.size) + '\n';
    text += "etag " + encode(record.etag) + '\n';
    text += "last-modified " + encode(record.last_modified) + '\n';
    text += "parts " + std::to_string(record.parts) + '\n';
    text += "pid " + std::to_string(record.pid) + '\n';
    text += "written\n";
    text += record.map.save();
    // The last line tells a whole file from one cut short after a complete
    // interval line, which would otherwise read as a valid, smaller map.
    text += "end\n";
    return text;
}

result<control_record> parse_control(const std::string& text) {
    line_reader lines(text);
    if (result<void> header = read_header(text, lines); !header) return std::move(header).error();
    control_record record;
    for (const value_line& expected : kValueLines) {
        if (result<void> value = read_value(lines, expected, record); !value) {
            return std::move(value).error();
        }
    }
    if (result<void> written = read_written(lines); !written) return std::move(written).error();
    result<byte_map> map = read_intervals(lines, record.size);
    if (!map) return std::move(map).error();
    record.map = std::move(*map);
    return record;
}

std::string control_path(const std::string& output_path) { return output_path + ".rapello"; }

}  // namespace rapello
