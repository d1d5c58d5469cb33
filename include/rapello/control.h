// The control file beside an unfinished output: what a later run with the
// same command needs to finish the download without mixing two versions of
// the resource. The file itself is read, created and replaced through
// atomic_file.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "rapello/byte_map.h"
#include "rapello/result.h"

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
// The record of a control file's text, or a refusal saying why: the text is
// truncated, malformed, of another format version, claims bytes the size
// does not have, or more than control_max_intervals.
result<control_record> parse_control(const std::string& text);

// The control file's path for an output path.
std::string control_path(const std::string& output_path);

}  // namespace rapello
