/*
 * Follows a wanted path on its way to a new file: splitting off the extension, asking whether a
 * name is taken, counting up to a free variant and creating it. The splitting tests only compare
 * strings, while those on the naming fixture work in a fresh folder where the test itself makes
 * the names that are taken. Choosing and creating are also tested as separate steps, because a
 * name can be taken in between.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "../../src/paths/naming_internal.h"
#include "paths_cases.h"
#include "rapello/file_system.h"
#include "rapello/paths.h"

namespace rapello {
namespace {

namespace fs = std::filesystem;

using path_cases::naming;

// In each row the stem and the dotted extension together give the path back, and the suffix goes
// between them: "file.tar", "_7", ".gz". Only keep_dot tells "name." from "name".
TEST(name_parts, split_at_last_components_dot) {
    path_cases::expect_name_parts({
        {"file.tar.gz", "file.tar", "gz", ".gz", "file.tar_7.gz"},
        {"file", "file", "", "", "file_7"},
        {".config", "", "config", ".config", "_7.config"},
        {"x/.config", "x/", "config", ".config", "x/_7.config"},
        {"a.txt", "a", "txt", ".txt", "a_7.txt"},
        {"a", "a", "", "", "a_7"},
        {"name.", "name", "", ".", "name_7."},
        // A dot in a folder name is not an extension.
        {"my.files/data", "my.files/data", "", "", "my.files/data_7"},
        {"my.files/d.bin", "my.files/d", "bin", ".bin", "my.files/d_7.bin"},
        {"dl/", "dl/", "", "", "dl/_7"},
        {"", "", "", "", "_7"},
    });
}

// The result has no trailing slash except for the root, and a path without a folder gives ".", so
// it can always be used as a folder.
TEST(folder_of, the_folder_a_path_names_a_file_in) {
    const struct {
        const char* path;
        const char* folder;
    } cases[] = {
        {"file.bin", "."},  {"dl/file.bin", "dl"}, {"a/b/c", "a/b"}, {"a//c", "a"},
        {"/file.bin", "/"}, {"//file.bin", "/"},   {"dl/", "dl"},    {"", "."},
        {"./f", "."},       {"../f", ".."},
    };
    for (const auto& c : cases) EXPECT_EQ(folder_of(c.path), c.folder) << c.path;
}

TEST_F(naming, exists_sees_files_and_folders) {
    make_file("f");
    make_dir("d");
    EXPECT_TRUE(exists(at("f")));
    EXPECT_TRUE(exists(at("d")));
    EXPECT_TRUE(exists(at("d/")));
    EXPECT_FALSE(exists(at("missing")));
    // POSIX reports ENOTDIR here instead of ENOENT, and both have to count as nothing there.
    EXPECT_FALSE(exists(at("f/below-a-file")));
    EXPECT_FALSE(exists(""));
}

// The first number free counts, not the one after the highest: with g.bin and g_2.bin present the
// answer is g_1.bin. A folder takes a name just as a file does.
TEST_F(naming, name_assigner_picks_first_free_variant) {
    expect_free_names({
        {{}, {}, {}, "video.mp4", "video.mp4"},
        {{"video.mp4"}, {}, {}, "video.mp4", "video_1.mp4"},
        {{"video.mp4", "video_1.mp4"}, {}, {}, "video.mp4", "video_2.mp4"},
        {{"g.bin", "g_2.bin"}, {}, {}, "g.bin", "g_1.bin"},
        {{"archive.tar.gz"}, {}, {}, "archive.tar.gz", "archive.tar_1.gz"},
        {{"data"}, {}, {}, "data", "data_1"},
        {{"my.files/data"}, {"my.files"}, {}, "my.files/data", "my.files/data_1"},
        {{"x/.config"}, {"x"}, {}, "x/.config", "x/_1.config"},
        {{}, {"dl"}, {}, "dl", "dl_1"},
        {{}, {"dl"}, {}, "dl/", "dl/_1"},
    });
    EXPECT_EQ(name_assigner(""), "");
}

TEST_F(naming, create_output_file_never_touches_existing_objects) {
    make_file("f.bin", "original");
    make_dir("f_1.bin");
    make_file("f_3.bin", "later");

    const result<output_file> out = create_output_file(at("f.bin"));
    ASSERT_TRUE(out.has_value()) << "errno " << out.error().code;
    ASSERT_GE(out->fd, 0);
    EXPECT_EQ(out->name, at("f_2.bin"));
    // Writing through the returned descriptor lets the read below prove that it belongs to
    // f_2.bin. Closing it is left to the caller.
    ASSERT_EQ(sys::write_some(out->fd, "new", 3), 3);
    sys::close_file(out->fd);

    EXPECT_EQ(read("f_2.bin"), "new");
    EXPECT_EQ(read("f.bin"), "original");
    EXPECT_EQ(read("f_3.bin"), "later");
    EXPECT_TRUE(fs::is_directory(at("f_1.bin")));
}

TEST_F(naming, create_output_file_makes_fresh_name_empty) {
    const result<output_file> out = create_output_file(at("new.bin"));
    ASSERT_TRUE(out.has_value()) << "errno " << out.error().code;
    ASSERT_GE(out->fd, 0);
    EXPECT_EQ(out->name, at("new.bin"));
    struct stat st;
    // Asks the open descriptor, not the path, so the object checked is the one that was created.
    ASSERT_EQ(::fstat(out->fd, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    sys::close_file(out->fd);
}

// Number 0 stands for the path unchanged. In the first row the check settles on r.bin, a file then
// appears there, and creation has to go on to r_1.bin without touching it.
TEST_F(naming, name_taken_after_check_moves_to_next_number) {
    expect_planted_names_skipped({
        {{}, "r.bin", false, 0, "r_1.bin"},
        {{"r.bin"}, "r_1.bin", false, 1, "r_2.bin"},
    });
}

// A missing folder is no taken name: it is not created, and the error names the path asked for,
// not a numbered variant.
TEST_F(naming, creation_failures_report_errno_and_name) {
    expect_creation_failures({
        {"", ENOENT},
        {at("no-such-dir/f.bin"), ENOENT},
    });
}

TEST_F(naming, creation_gives_up_when_every_tried_name_is_taken) {
    for (const char* f : {"t.bin", "t_1.bin", "t_2.bin"}) make_file(f);
    // Three tries from number 0 cover t.bin, t_1.bin and t_2.bin. The error names the last one
    // tried, and t_3.bin stays uncreated although it is free.
    const result<output_file> out = naming_detail::create_numbered(at("t.bin"), 0, 3);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().code, EEXIST);
    EXPECT_EQ(out.error().text, "cannot create output file '" + at("t_2.bin") + "'");
    EXPECT_FALSE(exists(at("t_3.bin")));
}

}  // namespace
}  // namespace rapello
