// Which bytes of the output file are written, which are being fetched and by
// which connection, and which are still missing. The run edits it as data
// reaches the file; moving work between connections and resuming a run are
// edits of the same map.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rapello {

// Bytes first to last of the file, both included.
struct interval {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t length() const { return last - first + 1; }
    friend bool operator==(const interval& a, const interval& b) {
        return a.first == b.first && a.last == b.last;
    }
};

class byte_map {
public:
    enum class state : std::uint8_t { missing, fetching, written };
    // A maximal run of bytes in one state (and, when fetching, one owner).
    struct span {
        interval bytes;
        state what = state::missing;
        int owner = -1;  // the connection fetching it; -1 unless fetching
        friend bool operator==(const span& a, const span& b) {
            return a.bytes == b.bytes && a.what == b.what && a.owner == b.owner;
        }
    };

    // A file of size bytes, all of them missing.
    explicit byte_map(std::uint64_t size = 0);

    std::uint64_t size() const { return size_; }

    // owner starts fetching [first, last]. Only missing bytes can be claimed:
    // false, and nothing changes, when any of them is written or fetched, or
    // the interval is empty or reaches past the end.
    bool claim(interval bytes, int owner);
    // The bytes are in the file, whatever they were before. Parts past the
    // end are ignored.
    void mark_written(interval bytes);
    // What owner was fetching and is not written becomes missing again.
    void release(int owner);
    // owner's fetching bytes at and after `at` become missing, so that its
    // request ends at at - 1. Returns the interval given up, or nothing when
    // owner fetches no byte at or after `at` or fetches nothing before it (a
    // split must leave the owner at least one byte).
    std::optional<interval> split(int owner, std::uint64_t at);

    // The missing intervals in file order.
    std::vector<interval> missing() const;
    // The first missing run of bytes inside `within`, cut to it; found from
    // the spans around within.first, so its cost does not grow with the
    // holes before it.
    std::optional<interval> first_missing(interval within) const;
    // The written intervals in file order.
    std::vector<interval> written() const;
    // The lowest contiguous run of bytes owner is fetching, if any.
    std::optional<interval> fetching(int owner) const;
    // Written bytes inside [first, last].
    std::uint64_t written_bytes(interval bytes) const;
    std::uint64_t written_bytes() const;
    bool complete() const;
    // Every span in file order; together they tile [0, size).
    std::vector<span> spans() const;

    // The written intervals as text ("first-last" per line, in order), the
    // form in which a run's progress is kept between runs.
    std::string save() const;
    // The map of a file of size bytes whose written intervals are given by
    // text in the form save() writes. Nothing (and the reason in why) when
    // the text is malformed, out of order, overlapping, past the size, or
    // holds more than max_intervals lines.
    static std::optional<byte_map> load(const std::string& text, std::uint64_t size,
                                        std::string* why = nullptr,
                                        std::size_t max_intervals = SIZE_MAX);
    // The same map with every written byte at or past `end` missing again.
    void forget_from(std::uint64_t end);

private:
    struct entry {
        std::uint64_t last;
        state what;
        int owner;
    };
    // Sets [first, last] to (what, owner) and merges equal neighbours.
    void assign(interval bytes, state what, int owner);

    std::uint64_t size_ = 0;
    // Keyed by first byte; the entries tile [0, size) exactly.
    std::map<std::uint64_t, entry> spans_;
};

}  // namespace rapello
