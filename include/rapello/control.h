// The control file beside an unfinished output: what a later run with the
// same command needs to finish the download without mixing two versions of
// the resource.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "rapello/byte_map.h"
#include "rapello/file_system.h"

namespace rapello {

inline constexpr int control_format_version = 1;

// An interrupted run leaves at most one gap per connection in the written
// bytes, so a real download reaches this many intervals only after hundreds
// of interruptions; a control file claiming more was not written by a run,
// and loading it would cost memory and time out of all proportion.
inline constexpr std::size_t control_max_intervals = 10000;

struct control_record {
    std::string url;            // as the user gave it
    std::string effective_url;  // after redirects
    std::uint64_t size = 0;
    std::string etag;           // as the server sent it, quotes and W/ included; may be empty
    std::string last_modified;  // may be empty
    int parts = 0;              // the part count of the run
    long pid = 0;               // the process writing the output
    byte_map map;               // the bytes that are in the file
};

// The text of a control file. Every value is kept on one line: bytes
// outside '!'..'~' and '%' itself are written as %XX.
std::string format_control(const control_record& record);
// The record of a control file's text, or nothing (and the reason in why)
// when the text is truncated, malformed, of another format version, claims
// bytes the size does not have, or more than control_max_intervals.
std::optional<control_record> parse_control(const std::string& text, std::string* why = nullptr);

// The control file's path for an output path.
std::string control_path(const std::string& output_path);

// Reads at most max_bytes of a regular file (never through a link). Nothing
// (and errno in err) when it cannot be read or is larger. facts, when given,
// receives what the open file is, also when its kind or size refuses it.
std::optional<std::string> read_small_file(const std::string& path, std::size_t max_bytes,
                                           int* err = nullptr, sys::file_facts* facts = nullptr);

// Creates the control file exclusively, empty. 0 or errno.
int create_control_file(const std::string& path);
// Replaces the file at path by text atomically: a temporary file beside it
// is written, synced and renamed over it, so that a crash leaves the old or
// the new text, never a mix. 0 or errno.
int replace_file(const std::string& path, const std::string& text);

}  // namespace rapello
