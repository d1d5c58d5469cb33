// The control file among the objects only POSIX systems have in folders:
// links, never followed, and FIFOs, never waited on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "files.h"
#include "output_cases.h"
#include "rapello/atomic_file.h"

namespace rapello {
namespace {

using output_cases::code_of;
using rapello_test::listing;
using rapello_test::read_file;
using rapello_test::scoped_temp_dir;
using rapello_test::write_file;

// Every pid of the platform fits the range the control file takes.
static_assert(sizeof(pid_t) == 4 &&
                  std::numeric_limits<pid_t>::max() == std::numeric_limits<std::int32_t>::max(),
              "the pid cases assume a 32-bit pid_t");

// A control file's name may be as long as a name can be (a server's name
// is cut to fit beside ".rapello"): its temporary file still finds room.
// A name of 255 bytes is the POSIX file systems' limit; on Windows such a
// path runs past MAX_PATH before any name of ours does.
TEST(control_file, replace_file_at_the_longest_name) {
    const std::string e_acute = "\xc3\xa9";
    std::string accented = "a";
    for (int i = 0; i < 123; ++i) accented += e_acute;
    const std::string names[] = {std::string(247, 'a') + ".rapello", accented + ".rapello"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        ASSERT_EQ(name.size(), 255u);
        scoped_temp_dir dir;
        EXPECT_EQ(code_of(replace_file(dir.file(name), "text\n")), 0);
        EXPECT_EQ(read_file(dir.file(name)), "text\n");
        EXPECT_EQ(listing(dir.path()), std::vector<std::string>{name});
    }
}

// The first record goes into the empty file made for it, the same file
// (no rename); any other file at the name is replaced whole, never written
// into, and a link is never followed.
TEST(control_file, fill_empty_file_writes_only_into_its_own_empty_file) {
    struct {
        const char* name;
        const char* before;  // nullptr: created empty by create_private_file
        mode_t mode;         // 0: as created
        bool same_file;
    } cases[] = {
        {"its own empty file", nullptr, 0, true},
        {"a file with text", "old record\n", 0, false},
        {"an empty file others may read", "", 0644, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scoped_temp_dir dir;
        const std::string path = dir.file("out.rapello");
        if (c.before == nullptr) {
            ASSERT_EQ(code_of(create_private_file(path)), 0);
        } else {
            write_file(path, c.before);
        }
        if (c.mode != 0) {
            ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        }
        struct stat before;
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        EXPECT_EQ(code_of(fill_empty_file(path, "record\n")), 0);
        EXPECT_EQ(read_file(path), "record\n");
        struct stat after;
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino == before.st_ino, c.same_file);
        EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"out.rapello"});
    }
    scoped_temp_dir dir;
    write_file(dir.file("target"), "");
    ASSERT_EQ(::chmod(dir.file("target").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("target", dir.file("out.rapello").c_str()), 0);
    EXPECT_EQ(code_of(fill_empty_file(dir.file("out.rapello"), "record\n")), 0);
    EXPECT_EQ(read_file(dir.file("target")), "");
    EXPECT_EQ(read_file(dir.file("out.rapello")), "record\n");
}

TEST(control_file, read_small_file_refuses_links_and_fifos) {
    scoped_temp_dir dir;
    write_file(dir.file("target"), "0123456789");
    ASSERT_EQ(::symlink("target", dir.file("link").c_str()), 0);
    // A FIFO would block a plain open() until a writer came, hanging the run.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);
    output_cases::expect_unreadable(dir, {
                                             {"link", 100, ELOOP},
                                             {"fifo", 100, EINVAL},
                                         });
}

TEST(control_file, create_control_file_leaves_a_dangling_link_alone) {
    scoped_temp_dir dir;
    const std::string path = dir.file("out.rapello");
    ASSERT_EQ(::symlink("elsewhere", path.c_str()), 0);
    EXPECT_EQ(output_cases::code_of(create_private_file(path)), EEXIST);
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // The link's target must not have been created through it.
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"out.rapello"});
    char target[64] = {};
    ASSERT_GT(::readlink(path.c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "elsewhere");
}

}  // namespace
}  // namespace rapello
