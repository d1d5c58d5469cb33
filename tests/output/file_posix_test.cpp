// The POSIX file seam against the real file system: the free space and the
// largest file of a folder's file system, the bytes a file takes on the
// disk, and which links among the folders of a path are followed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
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

// Links among the folders of a path are followed as the system follows
// them, one folder at a time: absolute and relative targets, chains, ".."
// after a link (the parent of where it led), with the system's errors.
TEST(file_folders, links_are_followed_as_the_system_follows_them) {
    namespace fs = std::filesystem;
    scoped_temp_dir dir;
    fs::create_directories(dir.file("real/deep"));
    fs::create_directory_symlink(dir.file("real"), dir.file("absolute"));
    fs::create_directory_symlink("real", dir.file("relative"));
    fs::create_directory_symlink("relative", dir.file("chain"));
    fs::create_directory_symlink("real/deep", dir.file("deep"));
    fs::create_symlink("loop", dir.file("loop"));
    fs::create_symlink("nowhere", dir.file("dangling"));
    rapello_test::write_file(dir.file("plain"), "x");
    const struct {
        const char* via;      // the folders of the path, from dir
        const char* created;  // where the file is, from dir; nullptr: not created
        int error;
    } cases[] = {
        {"real", "real", 0},
        {"absolute", "real", 0},
        {"relative/deep", "real/deep", 0},
        {"chain", "real", 0},
        {"deep/..", "real", 0},
        {"./relative/./deep//", "real/deep", 0},
        {"loop", nullptr, ELOOP},
        {"dangling", nullptr, ENOENT},
        {"plain", nullptr, ENOTDIR},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.via);
        const std::string name = "f" + std::to_string(i);
        const std::string path = dir.file(std::string(c.via) + "/" + name);
        errno = 0;
        unique_fd fd(sys::create_new(path));
        if (c.created == nullptr) {
            EXPECT_FALSE(fd);
            EXPECT_EQ(errno, c.error);
            continue;
        }
        ASSERT_TRUE(fd) << std::strerror(errno);
        EXPECT_TRUE(fs::is_regular_file(dir.file(std::string(c.created) + "/" + name)));
        EXPECT_TRUE(sys::names_file(path, fd.get()));
        EXPECT_TRUE(unique_fd(sys::open_existing(path, true)));
        EXPECT_EQ(sys::refused_link(path), "");
    }
}

// In a folder every user may write to with the sticky bit (/tmp), a link of
// a third user's is never gone through, whatever the kernel's own
// fs.protected_symlinks says: the folders are looked up one by one here, the
// kernel follows no link for us. Needs root, to give a link to another user.
TEST(file_folders, another_users_link_in_a_sticky_shared_folder_is_refused) {
    namespace fs = std::filesystem;
    scoped_temp_dir dir;
    fs::create_directories(dir.file("target/x"));
    const uid_t stranger = 43002;
    const struct {
        const char* folder;
        mode_t mode;
        bool strangers_folder;  // the folder is the stranger's own
        bool strangers_link;
        bool refused;
    } cases[] = {
        {"sticky", 01777, false, true, true},
        {"sticky-own-link", 01777, false, false, false},
        {"sticky-owners-link", 01777, true, true, false},
        {"open", 0777, false, true, false},
        {"sticky-closed", 01755, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string folder = dir.file(c.folder);
        fs::create_directory(folder);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        const std::string link = folder + "/dl";
        fs::create_directory_symlink(dir.file("target"), link);
        if (c.strangers_link && ::lchown(link.c_str(), stranger, stranger) != 0)
            GTEST_SKIP() << "cannot give a link to another user (not root)";
        if (c.strangers_folder && ::chown(folder.c_str(), stranger, stranger) != 0)
            GTEST_SKIP() << "cannot give a folder to another user (not root)";
        const std::string name = std::string(c.folder) + ".keys";
        for (const std::string& path : {link + "/" + name, link + "/./x/../2" + name}) {
            SCOPED_TRACE(path);
            errno = 0;
            unique_fd fd(sys::create_new(path));
            EXPECT_EQ(!fd, c.refused);
            if (c.refused) {
                EXPECT_EQ(errno, EACCES);
                EXPECT_EQ(sys::refused_link(path), link);
                EXPECT_FALSE(fs::exists(dir.file("target/" + name)));
            }
        }
        if (c.refused) {
            rapello_test::write_file(dir.file("target/" + name), "theirs");
            errno = 0;
            EXPECT_FALSE(unique_fd(sys::open_existing(link + "/" + name, true)));
            EXPECT_EQ(errno, EACCES);
            // Reached through a link of the user's own that leads into the
            // shared folder, it is refused all the same.
            fs::create_directory_symlink(folder, dir.file(std::string(c.folder) + "-mine"));
            EXPECT_EQ(sys::refused_link(dir.file(std::string(c.folder) + "-mine/dl/" + name)),
                      folder + "/dl");
        }
    }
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
