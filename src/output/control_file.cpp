// The control file beside an unfinished output: its text form, and the file
// operations that keep it safe from planted links and from crashes mid-write.
#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "rapello/control.h"
#include "rapello/file_system.h"

namespace rapello {

namespace {

constexpr char kHeader[] = "rapello-control ";
constexpr std::size_t kHeaderLength = sizeof(kHeader) - 1;
constexpr std::uint64_t kMaxParts = 20;

// The lines between the header and "written", in the order they are written.
const char* const kValueKeys[] = {"url",           "effective-url", "size", "etag",
                                  "last-modified", "parts",         "pid"};

// Closes the descriptor on every way out of a function.
class fd_guard {
public:
    explicit fd_guard(int fd) : fd_(fd) {}
    ~fd_guard() {
        if (fd_ >= 0) sys::close_file(fd_);
    }
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    int get() const { return fd_; }
    // Closes now and reports the error, which a deferred close would lose: on
    // some file systems the write only fails there.
    int close() {
        const int fd = fd_;
        fd_ = -1;
        return sys::close_file(fd) != 0 ? errno : 0;
    }

private:
    int fd_;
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
std::optional<std::string> decode(const std::string& raw, const char** why) {
    if (raw == "-") return std::string();
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const auto c = static_cast<unsigned char>(raw[i]);
        if (c == '%') {
            const int high = i + 1 < raw.size() ? hex_digit(raw[i + 1]) : -1;
            const int low = i + 2 < raw.size() ? hex_digit(raw[i + 2]) : -1;
            if (high < 0 || low < 0) {
                *why = "bad escape";
                return std::nullopt;
            }
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else if (plain_byte(c)) {
            out += raw[i];
        } else {
            *why = "unencoded byte in value";
            return std::nullopt;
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
    for (const char* k : kValueKeys) {
        if (key == k) return true;
    }
    return key == "written" || key == "end";
}

int write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const std::int64_t n = sys::write_some(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write that takes nothing would repeat forever; a full device is
        // the usual reason.
        if (n == 0) return ENOSPC;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

int open_new(const std::string& path) { return sys::create_new(path, true); }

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

std::optional<control_record> parse_control(const std::string& text, std::string* why) {
    const auto refuse = [why](std::string reason) -> std::optional<control_record> {
        if (why) *why = std::move(reason);
        return std::nullopt;
    };
    // The file is created empty before its first text is written, so a crash
    // in between leaves exactly this.
    if (text.empty()) return refuse("empty file");
    if (text.compare(0, kHeaderLength, kHeader) != 0) return refuse("not a rapello control file");

    std::size_t pos = 0;
    int line_no = 0;
    std::string line;
    enum class got { a_line, end_of_text, no_newline };
    // Every line must end in a newline: a value that lost its last bytes in a
    // crash would otherwise pass as a shorter one.
    const auto next_line = [&]() {
        ++line_no;
        if (pos == text.size()) return got::end_of_text;
        const std::size_t newline = text.find('\n', pos);
        if (newline == std::string::npos) return got::no_newline;
        line.assign(text, pos, newline - pos);
        pos = newline + 1;
        return got::a_line;
    };
    const auto at = [&line_no](const std::string& reason) {
        return "line " + std::to_string(line_no) + ": " + reason;
    };

    if (next_line() != got::a_line) return refuse(at("truncated"));
    const std::string version = line.substr(kHeaderLength);
    std::uint64_t ignored = 0;
    if (read_decimal(version, ignored) == number::not_decimal) {
        return refuse(at("bad format version"));
    }
    const std::string ours = std::to_string(control_format_version);
    if (version != ours) return refuse("format version " + version + ", not " + ours);

    // The line with the given key; nothing, with the reason in why, otherwise.
    const auto expect = [&](const std::string& key) -> std::optional<std::string> {
        const got g = next_line();
        if (g == got::end_of_text) {
            if (why) *why = at("missing, expected '" + key + "' (truncated)");
            return std::nullopt;
        }
        if (g == got::no_newline) {
            if (why) *why = at("truncated");
            return std::nullopt;
        }
        const std::size_t space = line.find(' ');
        const std::string found = line.substr(0, space);
        if (found != key) {
            if (why) {
                *why = known_key(found) ? at("'" + found + "' where '" + key + "' belongs")
                                        : at("unknown line, expected '" + key + "'");
            }
            return std::nullopt;
        }
        if (space == std::string::npos) return std::string();
        return line.substr(space + 1);
    };

    control_record record;
    for (const char* key : kValueKeys) {
        const std::optional<std::string> raw = expect(key);
        if (!raw) return std::nullopt;
        if (raw->empty()) return refuse(at("no value"));
        const std::string name = key;
        if (name == "size" || name == "parts" || name == "pid") {
            std::uint64_t value = 0;
            const number n = read_decimal(*raw, value);
            if (n == number::not_decimal) return refuse(at(name + " is not a decimal number"));
            if (n == number::too_large) return refuse(at(name + " too large"));
            if (name == "size") {
                // A resource of no bytes has nothing to resume.
                if (value == 0) return refuse(at("size must be at least 1"));
                record.size = value;
            } else if (name == "parts") {
                if (value < 1 || value > kMaxParts) return refuse(at("parts must be 1 to 20"));
                record.parts = static_cast<int>(value);
            } else {
                // Only a value that names one process on every platform: 0
                // would stand for our own process group, and a wider one would
                // be cut short (long has 32 bits on Windows).
                if (value < 1 ||
                    value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
                    return refuse(at("pid out of range"));
                }
                record.pid = static_cast<long>(value);
            }
            continue;
        }
        const char* reason = nullptr;
        std::optional<std::string> value = decode(*raw, &reason);
        if (!value) return refuse(at(reason));
        if (name == "url") {
            record.url = std::move(*value);
        } else if (name == "effective-url") {
            record.effective_url = std::move(*value);
        } else if (name == "etag") {
            record.etag = std::move(*value);
        } else {
            record.last_modified = std::move(*value);
        }
    }

    const std::optional<std::string> written = expect("written");
    if (!written) return std::nullopt;
    if (line != "written") return refuse(at("'written' takes no value"));

    // The interval lines run up to the "end" line; checking them is left to
    // byte_map::load, which knows their rules.
    const std::size_t map_start = pos;
    std::size_t map_end = pos;
    for (;;) {
        map_end = pos;
        if (next_line() != got::a_line) return refuse("no end line (truncated)");
        if (line == "end") break;
    }
    if (pos != text.size()) return refuse(at("bytes after the end line"));

    std::string reason;
    std::optional<byte_map> map = byte_map::load(text.substr(map_start, map_end - map_start),
                                                 record.size, &reason, control_max_intervals);
    if (!map) return refuse("written intervals, " + reason);
    record.map = std::move(*map);
    return record;
}

std::string control_path(const std::string& output_path) { return output_path + ".rapello"; }

std::optional<std::string> read_small_file(const std::string& path, std::size_t max_bytes, int* err,
                                           sys::file_facts* facts_out) {
    const auto fail = [err](int e) -> std::optional<std::string> {
        if (err) *err = e;
        return std::nullopt;
    };
    const int fd = sys::open_existing(path, false);
    if (fd < 0) return fail(errno);
    fd_guard guard(fd);

    sys::file_facts facts;
    if (sys::describe(fd, facts) != 0) return fail(errno);
    if (facts_out) *facts_out = facts;
    if (facts.directory) return fail(EISDIR);
    if (!facts.regular) return fail(EINVAL);
    if (facts.size > max_bytes) return fail(EFBIG);

    std::string data;
    data.reserve(static_cast<std::size_t>(facts.size));
    char buffer[16384];
    for (;;) {
        const std::int64_t n = sys::read_some(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (n == 0) break;
        const auto count = static_cast<std::size_t>(n);
        // The file may have grown since fstat; the limit holds for what is read.
        if (count > max_bytes - data.size()) return fail(EFBIG);
        data.append(buffer, count);
    }
    return data;
}

int create_control_file(const std::string& path) {
    // Exclusive creation fails on any existing name, a dangling symlink included, so a
    // link planted here is never followed to create a file elsewhere.
    const int fd = open_new(path);
    if (fd < 0) return errno;
    fd_guard guard(fd);
    return guard.close();
}

int replace_file(const std::string& path, const std::string& text) {
    // The pid keeps two processes that resume the same output from sharing
    // a temporary file; within one process a control file has one writer.
    const std::string temporary = path + ".tmp." + std::to_string(sys::process_id());
    int fd = open_new(temporary);
    if (fd < 0 && errno == EEXIST) {
        // Left by an earlier process that had our pid and was killed between
        // creating and renaming it: no live process can own it.
        sys::remove_file(temporary);
        fd = open_new(temporary);
    }
    if (fd < 0) return errno;

    fd_guard guard(fd);
    int err = write_all(fd, text);
    // Synced before the rename, so the name never points at unwritten blocks.
    if (err == 0 && sys::sync_all(fd) != 0) err = errno;
    const int close_err = guard.close();
    if (err == 0) err = close_err;
    if (err == 0 && sys::rename_over(temporary, path) != 0) err = errno;
    if (err != 0) {
        sys::remove_file(temporary);
        return err;
    }
    // Makes the rename itself durable: without it a crash can bring back the
    // folder entry of the old file even though the new one was synced.
    return sys::sync_folder_of(path) != 0 ? errno : 0;
}

}  // namespace rapello
