// The room calls of the POSIX file seam against the real file system: the
// free space and the largest file of a folder's file system, and the bytes
// a file takes on the disk.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <cstdint>
#include <string>

#include "files.h"
#include "rapello/file_system.h"
#include "rapello/room.h"
#include "rapello/unique_fd.h"

namespace rapello {
namespace {

using rapello_test::scoped_temp_dir;

constexpr std::uint64_t kOffsets = INT64_MAX;

TEST(file_room, free_space_and_largest_file_of_a_temp_folder) {
    scoped_temp_dir dir;
    std::uint64_t available = 0;
    ASSERT_EQ(sys::free_space(dir.path(), available), 0);
    struct statvfs fs {};
    ASSERT_EQ(::statvfs(dir.path().c_str(), &fs), 0);
    const std::uint64_t total = std::uint64_t{fs.f_blocks} * fs.f_frsize;
    EXPECT_GT(available, 0u);
    EXPECT_LE(available, total);
    // Every file system a temporary folder sits on takes files past 2 GiB.
    std::uint64_t largest = 0;
    ASSERT_EQ(sys::largest_file(dir.path(), largest), 0);
    EXPECT_GE(largest, std::uint64_t{1} << 31);
    EXPECT_LE(largest, kOffsets);
}

TEST(file_room, a_missing_folder_cannot_tell_and_refuses_nothing) {
    scoped_temp_dir dir;
    const std::string missing = dir.file("missing");
    std::uint64_t figure = 0;
    errno = 0;
    EXPECT_EQ(sys::free_space(missing, figure), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(sys::largest_file(missing, figure), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(check_room(missing, kOffsets).has_value());
}

#ifdef __linux__
TEST(file_room, tmpfs_takes_files_of_any_offset) {
    // glibc's _PC_FILESIZEBITS says 32 for the file systems missing from its
    // table, tmpfs among them; taken at its word, it would refuse 2 GiB.
    struct statfs fs {};
    if (::statfs("/dev/shm", &fs) != 0 || fs.f_type != TMPFS_MAGIC)
        GTEST_SKIP() << "/dev/shm is no tmpfs here";
    std::uint64_t largest = 0;
    ASSERT_EQ(sys::largest_file("/dev/shm", largest), 0);
    EXPECT_EQ(largest, kOffsets);
}
#endif

TEST(file_room, allocated_counts_the_blocks_written_not_the_holes) {
    scoped_temp_dir dir;
    unique_fd fd(sys::create_new(dir.file("f")));
    ASSERT_TRUE(fd);
    const std::string block(1 << 20, 'x');
    const sys::io_piece piece{block.data(), block.size()};
    // A mebibyte written at 1 GiB, nothing before it: a file of holes.
    const std::uint64_t at = std::uint64_t{1} << 30;
    ASSERT_EQ(sys::positioned_write(fd.get(), &piece, 1, at),
              static_cast<std::int64_t>(block.size()));
    ASSERT_EQ(sys::sync_data(fd.get()), 0);
    sys::file_facts facts;
    ASSERT_EQ(sys::describe(fd.get(), facts), 0);
    EXPECT_EQ(facts.size, at + block.size());
    EXPECT_GE(facts.allocated, block.size());
    EXPECT_LT(facts.allocated, at);
}

// A group-writable file is the user's own only through a group no one else
// is in: the user's private group, named after them.
TEST(file_facts, a_private_group_is_the_users_alone) {
    const struct {
        const char* name;
        std::string user;
        sys::group_entry group;
        bool is_private;
    } cases[] = {
        {"the user's private group", "alice", {"alice", {}, {"alice"}}, true},
        {"listed as its only member", "alice", {"alice", {"alice"}, {}}, true},
        {"a shared primary group", "alice", {"users", {}, {"alice", "bob"}}, false},
        {"another name, the user alone in it", "alice", {"staff", {}, {"alice"}}, false},
        {"another member", "alice", {"alice", {"bob"}, {"alice"}}, false},
        {"another user's primary group too", "alice", {"alice", {}, {"alice", "bob"}}, false},
        {"named after the user, who is not in it", "alice", {"alice", {}, {}}, false},
        {"a user the database does not know", "", {"", {}, {}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sys::private_group(c.user, c.group), c.is_private);
    }
}

}  // namespace
}  // namespace rapello
