// Room before bytes: whether a download fits on the file system it goes to,
// asked before the first byte, so that a download that cannot fit is refused
// at once instead of failing with the disk full hours in. The folder asked
// about is the output's (folder_of, paths.h).
#pragma once

#include <cstdint>
#include <string>

#include "rapello/result.h"

namespace rapello {

// What decides whether a file fits.
struct room_question {
    std::uint64_t length = 0;     // the resource's total length
    std::uint64_t kept = 0;       // bytes already in the file that a resume keeps
    std::uint64_t allocated = 0;  // what the existing file takes on the disk (file_facts)
    std::uint64_t available = 0;  // free bytes for this user on the file system
    std::uint64_t largest = 0;    // the largest file the file system holds
};

// Fits, or why not: EFBIG when the file is longer than the file system's
// largest file; ENOSPC when it must grow by more than is free. It grows by
// length less what it already takes on the disk, the kept bytes or its
// allocated ones, whichever is more: blocks it holds are written over, not
// added to. The error's text is the cause line, the folder named as given:
//   needs 8.0 EiB, 41.2 GiB free on '/home'
//   needs 4.5 GiB, the file system of '/mnt' holds files of at most 4.0 GiB
// Two sizes that would read the same rounded are given in bytes.
result<void> judge_room(const room_question& question, const std::string& folder);

// judge_room with the free space and the largest file of folder's file
// system asked of the system (file_system.h). A figure the system cannot
// give is no limit: a guess refuses no download.
result<void> check_room(const std::string& folder, std::uint64_t length, std::uint64_t kept = 0,
                        std::uint64_t allocated = 0);

}  // namespace rapello
