// Small files kept safe from planted links and from crashes mid-write: read
// whole, created empty, replaced atomically. The control file is their use.
#pragma once

#include <cstddef>
#include <string>

#include "rapello/file_system.h"
#include "rapello/result.h"

namespace rapello {

// At most max_bytes of a regular file (never through a link), or the errno
// of why not: EISDIR for a folder, EINVAL for any other kind of file (a FIFO,
// a device, a socket), EFBIG when it is larger. facts, when given, receives
// what the open file is, also when its kind or size refuses it.
result<std::string> read_small_file(const std::string& path, std::size_t max_bytes,
                                    sys::file_facts* facts = nullptr);

// Creates path exclusively, empty, for its owner alone where the platform
// has such modes. Any existing name fails with EEXIST, a link included.
result<void> create_private_file(const std::string& path);

// How far a replaced file must have gone when replace_file returns.
enum class durability {
    power_loss,  // synced: a machine that loses power keeps the old or the new text
    crash,       // in the system's cache: a process that dies keeps it, no sync waited for
};

// Replaces the file at path by text atomically: a temporary file beside it
// ("PATH.tmp.PID.N", PATH cut short where the name would be too long,
// created exclusively under a name no file had) is written, synced (for
// power_loss) and renamed over it, so that a crash leaves the old or the new
// text, never a mix. No file but that temporary one is ever removed. The
// file is its owner's alone, like one made by create_private_file.
result<void> replace_file(const std::string& path, const std::string& text,
                          durability kept = durability::power_loss);

// Writes text into the empty file at path that create_private_file made,
// in place, to a process crash's durability: no temporary file and no
// rename, which several downloads in one folder otherwise wait on each
// other for. Only a regular file that is empty, this user's and closed to
// others is written to (what the text replaces is nothing, and a process
// that dies mid-way leaves it empty or whole); any other file at path is
// replaced as replace_file does.
result<void> fill_empty_file(const std::string& path, const std::string& text);

}  // namespace rapello
