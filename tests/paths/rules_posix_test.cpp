// Path rules of POSIX systems: '/' is the only separator, so a backslash is
// an ordinary byte and "X:/" no drive prefix; links exist, and a dangling
// one is a taken name.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "paths_cases.h"
#include "rapello/file_system.h"
#include "rapello/paths.h"
#include "rapello/server_name.h"

namespace rapello {
namespace {

namespace fs = std::filesystem;

using path_cases::naming;

// A backslash separates nothing here: "C:\\dir\\a:b" is one name, which
// keeps every colon behind its drive-style prefix; "D:/" is a folder named
// "D:", used as given.
TEST(validate_path, posix_drive_prefix_needs_a_backslash) {
    path_cases::expect_cleaned({
        {"D:/films/x.mkv", "D:/films/x.mkv"},
        {"C:/dir/a:b", "C:/dir/a_b"},
        {"C:\\dir\\a:b", "C:\\dir\\a:b"},
        {"?:\\a", "_:\\a"},
        {"x/C:\\a:b", "x/C_\\a_b"},
        {"dir\\a?b", "dir\\a_b"},
    });
}

TEST(name_parts, posix_backslash_is_part_of_the_name) {
    path_cases::expect_name_parts({
        {"my.files\\data", "my", "files\\data", ".files\\data", "my_7.files\\data"},
        {"x\\.config", "x\\", "config", ".config", "x\\_7.config"},
    });
}

// Device names are Windows's alone: here they are names like any other.
TEST(server_name, posix_device_names_are_plain_names) {
    for (const char* name : {"con.txt", "NUL", "Com1.tar.gz", "aux"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(safe_server_name(name), name);
    }
}

TEST_F(naming, exists_sees_a_dangling_link) {
    make_dangling("link", "nowhere");
    EXPECT_TRUE(exists(at("link")));
}

TEST_F(naming, name_assigner_skips_dangling_links) {
    expect_free_names({
        {{}, {}, {"s.bin"}, "s.bin", "s_1.bin"},
        {{"s.bin"}, {}, {"s_1.bin"}, "s.bin", "s_2.bin"},
    });
}

TEST_F(naming, create_output_file_never_writes_through_a_link) {
    make_file("f.bin", "original");
    make_dangling("f_1.bin", "planted-target");

    const result<output_file> out = create_output_file(at("f.bin"));
    ASSERT_TRUE(out.has_value()) << "errno " << out.error().code;
    ASSERT_GE(out->fd, 0);
    EXPECT_EQ(out->name, at("f_2.bin"));
    // Not inherited by anything the program might start.
    EXPECT_NE(::fcntl(out->fd, F_GETFD) & FD_CLOEXEC, 0);
    sys::close_file(out->fd);

    EXPECT_EQ(read("f.bin"), "original");
    EXPECT_FALSE(exists(at("planted-target")));
    EXPECT_TRUE(fs::is_symlink(at("f_1.bin")));
}

TEST_F(naming, link_planted_after_check_moves_to_next_number) {
    expect_planted_names_skipped({
        {{}, "r.bin", true, 0, "r_1.bin"},
        {{"r.bin"}, "r_1.bin", true, 1, "r_2.bin"},
    });
}

TEST_F(naming, posix_creation_below_a_file_is_not_a_folder) {
    make_file("plain");
    expect_creation_failures({{at("plain/f.bin"), ENOTDIR}});
}

}  // namespace
}  // namespace rapello
