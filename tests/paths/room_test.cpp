// Room before bytes: the decision whether a download fits, its cause lines,
// the folder a file's room is asked of, and the check against the system's
// figures.
#include "rapello/room.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "files.h"

namespace rapello {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kFat = (std::uint64_t{1} << 32) - 1;  // FAT's largest file
constexpr std::uint64_t kOffsets = INT64_MAX;                 // the largest offset a file has

TEST(judge_room, limits_and_what_a_resume_keeps) {
    struct row {
        const char* what;
        room_question question;  // length, kept, allocated, available, largest
        int code;                // 0: fits
        const char* cause;
    };
    static const row rows[] = {
        // Free space: at the limit, one below, one above.
        {"all free", {kGiB, 0, 0, kGiB, kOffsets}, 0, ""},
        {"one byte spare", {kGiB - 1, 0, 0, kGiB, kOffsets}, 0, ""},
        {"one byte short",
         {kGiB + 1, 0, 0, kGiB, kOffsets},
         ENOSPC,
         "needs 1073741825 bytes, 1073741824 bytes free on '/data'"},
        {"largest length",
         {kOffsets, 0, 0, 44238597325, kOffsets},
         ENOSPC,
         "needs 8.0 EiB, 41.2 GiB free on '/data'"},
        {"nothing free", {1, 0, 0, 0, kOffsets}, ENOSPC, "needs 1 B, 0 B free on '/data'"},
        {"empty file, nothing free", {0, 0, 0, 0, kOffsets}, 0, ""},
        // The largest file: at the limit, one below, one above.
        {"FAT's largest file", {kFat, 0, 0, 8 * kGiB, kFat}, 0, ""},
        {"one below FAT's largest", {kFat - 1, 0, 0, 8 * kGiB, kFat}, 0, ""},
        {"4 GiB on FAT",
         {kFat + 1, 0, 0, 8 * kGiB, kFat},
         EFBIG,
         "needs 4294967296 bytes, the file system of '/data' holds files of at most 4294967295 "
         "bytes"},
        {"4.5 GiB on FAT",
         {4 * kGiB + kGiB / 2, 0, 0, 0, kFat},
         EFBIG,
         "needs 4.5 GiB, the file system of '/data' holds files of at most 4.0 GiB"},
        // A resume grows the file by what it does not hold yet, whatever it keeps.
        {"the missing bytes fit", {3 * kMiB, 2 * kMiB, 2 * kMiB, kMiB, kOffsets}, 0, ""},
        {"one byte short of the missing bytes",
         {3 * kMiB, 2 * kMiB, 2 * kMiB, kMiB - 1, kOffsets},
         ENOSPC,
         "needs 1048576 bytes, 1048575 bytes free on '/data'"},
        {"kept bytes the control file lost track of",
         {3 * kMiB, kMiB, 2 * kMiB, kMiB, kOffsets},
         0,
         ""},
        {"allocation unknown", {3 * kMiB, 2 * kMiB, 0, kMiB, kOffsets}, 0, ""},
        {"more kept than the length", {kMiB, 2 * kMiB, 2 * kMiB, 0, kOffsets}, 0, ""},
        {"nothing left, yet too large",
         {5 * kGiB, 5 * kGiB, 5 * kGiB, 0, kFat},
         EFBIG,
         "needs 5.0 GiB, the file system of '/data' holds files of at most 4.0 GiB"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const result<void> verdict = judge_room(r.question, "/data");
        if (r.code == 0) {
            EXPECT_TRUE(verdict.has_value()) << verdict.error().text;
            continue;
        }
        ASSERT_FALSE(verdict.has_value());
        EXPECT_EQ(verdict.error().code, r.code);
        EXPECT_EQ(verdict.error().text, r.cause);
    }
}

TEST(check_room, asks_the_file_system_of_the_folder) {
    rapello_test::scoped_temp_dir dir;
    // No file system is 8 EiB free.
    const result<void> huge = check_room(dir.path(), kOffsets);
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(huge.error().text.rfind("needs 8.0 EiB, ", 0), 0u) << huge.error().text;
    EXPECT_NE(huge.error().text.find("'" + dir.path() + "'"), std::string::npos)
        << huge.error().text;
    EXPECT_TRUE(check_room(dir.path(), 1).has_value());
}

}  // namespace
}  // namespace rapello
