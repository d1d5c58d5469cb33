// The output file of a run, new or resumed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rapello/control.h"
#include "rapello/output.h"

namespace rapello {

struct prepared_output {
    unique_fd fd;                          // open for writing and locked; empty on failure
    std::string name;                      // the file written
    std::string control;                   // its control file; empty: none
    std::optional<control_record> resume;  // what an earlier run kept
    std::vector<std::string> notes;        // things to tell before the run
    std::string cause;                     // why there is no output file
    bool created = false;                  // this run created the file
    // --continue: a file another program left, open and locked as found,
    // of this length; no control file yet (attach_control makes it).
    std::optional<std::uint64_t> taken_up;
};

// Removes the output and its control file when this run created the output
// and nothing reached it: a failure before the first byte leaves no empty
// file behind to push the next run to another name.
// Returns whether it removed them.
bool discard_if_untouched(prepared_output& out);

// Why the file this run wrote is no longer what stands at its name, said
// for the user: another process removed, moved or replaced it or its
// folder, or (when size is given) it does not hold size bytes. Empty while
// it is the very file, of that size. A run never calls a file saved that
// the user will not find.
std::string output_lost(const prepared_output& out, std::optional<std::uint64_t> size);

// Why no output file can be created at the path asked for, found before a
// request is sent (a folder that does not exist, an empty path); empty when
// nothing tells yet.
std::string unreachable_output(const std::string& asked);

// The output for the path asked for: the file an earlier run of url left
// there with its control file (locked; only when both are provably the
// user's own and the record fits the file), or else a new file under the
// first free name with an empty control file beside it.
// With resume false, an existing path always gets a new name. A file
// another process holds locked is a taken name, unless it is this user's
// running download of url: then the cause says it is already being
// downloaded.
prepared_output prepare_output(const std::string& asked, const std::string& url,
                               bool resume = true);

// --continue: the file at the path asked for as another program left it,
// with no control file beside it, open and locked, to be taken up from its
// length (taken_up). A path with a control file beside it, or with no file,
// is prepare_output's (resume as there). A file that is no regular file of
// the user's, or that another process holds locked, is refused: the user
// named it, so another name would not be what was asked for.
prepared_output continue_output(const std::string& asked, const std::string& url,
                                bool resume = true);
// Creates the empty control file beside out.name, out.control; a note when
// it cannot be made (the download then cannot be resumed).
void attach_control(prepared_output& out);

}  // namespace rapello
