// Whether a download fits where it goes.
#include "rapello/room.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "rapello/file_system.h"
#include "rapello/size_text.h"

namespace rapello {
namespace {

// The two sizes of a cause line, in binary units, or in bytes when the
// rounding would show the same figure twice (4 GiB against 4 GiB - 1).
std::pair<std::string, std::string> size_pair(std::uint64_t wanted, std::uint64_t limit) {
    std::string first = size_text(wanted);
    std::string second = size_text(limit);
    if (first == second) {
        first = std::to_string(wanted) + " bytes";
        second = std::to_string(limit) + " bytes";
    }
    return {first, second};
}

}  // namespace

// Compares figures only and queries nothing; folder serves the messages alone. The file size limit
// is tested against the whole length, since bytes already on disk do not lift it.
result<void> judge_room(const room_question& question, const std::string& folder) {
    const std::string where = "'" + folder + "'";
    if (question.length > question.largest) {
        const auto sizes = size_pair(question.length, question.largest);
        return error{EFBIG, "needs " + sizes.first + ", the file system of " + where +
                                " holds files of at most " + sizes.second};
    }
    // The larger counts, not the sum: with length 100, kept 30 and allocated 80, growth is 20.
    const std::uint64_t on_disk =
        question.allocated > question.kept ? question.allocated : question.kept;
    // Without the test, the unsigned subtraction would wrap to a huge need when more than length
    // is on disk.
    const std::uint64_t growth = question.length > on_disk ? question.length - on_disk : 0;
    // An exact fit passes, as does zero growth on a full disk.
    if (growth > question.available) {
        const auto sizes = size_pair(growth, question.available);
        return error{ENOSPC, "needs " + sizes.first + ", " + sizes.second + " free on " + where};
    }
    return {};
}

// UINT64_MAX means unknown: no 64-bit size exceeds it, so a failed query drops its check in
// judge_room instead of refusing the download.
result<void> check_room(const std::string& folder, std::uint64_t length, std::uint64_t kept,
                        std::uint64_t allocated) {
    room_question question{length, kept, allocated, UINT64_MAX, UINT64_MAX};
    if (sys::free_space(folder, question.available) != 0) question.available = UINT64_MAX;
    if (sys::largest_file(folder, question.largest) != 0) question.largest = UINT64_MAX;
    return judge_room(question, folder);
}

}  // namespace rapello
