// Whether a run may resume into a file an earlier run left: only when the
// file and its control file are ones nobody else could have written, the
// record parses and names the same resource, and it claims no byte the file
// does not hold. Anything else leaves the file alone.
#pragma once

#include <optional>
#include <string>

#include "rapello/control.h"
#include "rapello/file_system.h"

namespace rapello {

// What was found at an output path and beside it, read from the opened
// files themselves (never through a link), so that what is judged is what
// is used.
struct resume_facts {
    sys::file_facts output;
    int control_error = 0;  // errno of opening or reading the control file; 0: read
    sys::file_facts control;
    std::string control_text;
};

struct resume_decision {
    bool resume = false;
    // When resuming: the earlier run's record, its map cut to the bytes the
    // file really holds.
    std::optional<control_record> record;
    // Not resuming: why the file is left as it is ("its control file belongs
    // to another user"). Resuming: empty, or why some bytes are fetched again.
    std::string why;
};

// A control file is a few lines and one per written interval; a URL may be
// long, but not this long.
inline constexpr std::size_t control_file_limit = 64 * 1024 * 1024;

resume_decision decide_resume(const resume_facts& facts, const std::string& url);

// The process the control file names (facts.control, read without the
// file's lock) when the control file is one of the user's runs and is for
// url: the run that may hold the lock of the file now; 0 when the record
// proves no such thing (not the user's, another URL, not yet written).
long recorded_run_of(const resume_facts& facts, const std::string& url);

}  // namespace rapello
