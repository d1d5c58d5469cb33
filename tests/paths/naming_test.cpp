#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../src/paths/naming_internal.h"
#include "rapello/paths.h"

namespace rapello {
namespace {

namespace fs = std::filesystem;

// A fresh directory per test, removed with everything in it afterwards.
class naming : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "rapello-paths-XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        ASSERT_NE(::mkdtemp(buf.data()), nullptr) << "errno " << errno;
        dir_ = buf.data();
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    std::string at(const std::string& rel) const { return dir_ + "/" + rel; }

    void make_file(const std::string& rel, const std::string& content = "x") const {
        std::ofstream(at(rel), std::ios::binary) << content;
        ASSERT_TRUE(fs::is_regular_file(at(rel))) << rel;
    }
    void make_dir(const std::string& rel) const { ASSERT_TRUE(fs::create_directories(at(rel))); }
    // A link to a name that does not exist.
    void make_dangling(const std::string& rel, const std::string& target) const {
        ASSERT_EQ(::symlink(at(target).c_str(), at(rel).c_str()), 0) << "errno " << errno;
    }
    std::string read(const std::string& rel) const {
        std::ifstream in(at(rel), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string dir_;
};

TEST(name_parts, split_at_last_components_dot) {
    struct Case {
        const char* path;
        const char* stem;     // del_ex
        const char* ext;      // ext_ex, keep_dot 0
        const char* ext_dot;  // ext_ex, keep_dot 1
        const char* with_7;   // out__file with "_7"
    };
    static const Case kCases[] = {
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
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(del_ex(c.path), c.stem);
        EXPECT_EQ(ext_ex(c.path, 0), c.ext);
        EXPECT_EQ(ext_ex(c.path, 1), c.ext_dot);
        EXPECT_EQ(out__file(c.path, "_7"), c.with_7);
    }
}

TEST_F(naming, exists_sees_every_kind_of_object) {
    make_file("f");
    make_dir("d");
    make_dangling("link", "nowhere");
    EXPECT_TRUE(exists(at("f")));
    EXPECT_TRUE(exists(at("d")));
    EXPECT_TRUE(exists(at("d/")));
    EXPECT_TRUE(exists(at("link")));
    EXPECT_FALSE(exists(at("missing")));
    EXPECT_FALSE(exists(at("f/below-a-file")));
    EXPECT_FALSE(exists(""));
}

TEST_F(naming, name_assigner_picks_first_free_variant) {
    struct Case {
        std::vector<std::string> files, dirs, dangling;
        std::string path, expected;
    };
    const std::vector<Case> kCases = {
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
        {{}, {}, {"s.bin"}, "s.bin", "s_1.bin"},
        {{"s.bin"}, {}, {"s_1.bin"}, "s.bin", "s_2.bin"},
    };
    for (std::size_t i = 0; i < kCases.size(); ++i) {
        const Case& c = kCases[i];
        SCOPED_TRACE(c.path + " (case " + std::to_string(i) + ")");
        // Each case gets its own subdirectory so that their files do not meet.
        const std::string sub = "case" + std::to_string(i) + "/";
        make_dir(sub);
        for (const auto& d : c.dirs) make_dir(sub + d);
        for (const auto& f : c.files) make_file(sub + f);
        for (const auto& l : c.dangling) make_dangling(sub + l, sub + "target-" + l);
        EXPECT_EQ(name_assigner(at(sub + c.path)), at(sub + c.expected));
    }
    EXPECT_EQ(name_assigner(""), "");
}

TEST_F(naming, create_output_file_never_touches_existing_objects) {
    make_file("f.bin", "original");
    make_dangling("f_1.bin", "planted-target");
    make_dir("f_2.bin");
    make_file("f_4.bin", "later");

    const output_file out = create_output_file(at("f.bin"));
    ASSERT_GE(out.fd, 0) << "errno " << out.error;
    EXPECT_EQ(out.error, 0);
    EXPECT_EQ(out.name, at("f_3.bin"));
    EXPECT_NE(::fcntl(out.fd, F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(::write(out.fd, "new", 3), 3);
    ::close(out.fd);

    EXPECT_EQ(read("f_3.bin"), "new");
    EXPECT_EQ(read("f.bin"), "original");
    EXPECT_EQ(read("f_4.bin"), "later");
    EXPECT_FALSE(exists(at("planted-target")));
    EXPECT_TRUE(fs::is_symlink(at("f_1.bin")));
    EXPECT_TRUE(fs::is_directory(at("f_2.bin")));
}

TEST_F(naming, create_output_file_makes_fresh_name_empty) {
    const output_file out = create_output_file(at("new.bin"));
    ASSERT_GE(out.fd, 0) << "errno " << out.error;
    EXPECT_EQ(out.name, at("new.bin"));
    struct stat st;
    ASSERT_EQ(::fstat(out.fd, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    ::close(out.fd);
}

// Names that appear after the free name was chosen but before it is created: the
// creation step is handed the number the check settled on while the name is already taken.
TEST_F(naming, name_taken_after_check_moves_to_next_number) {
    struct Case {
        std::vector<std::string> before;  // present when the name is chosen
        std::string planted;              // appears between check and creation
        bool planted_is_link;
        int chosen;
        std::string created;
    };
    const std::vector<Case> kCases = {
        {{}, "r.bin", false, 0, "r_1.bin"},
        {{"r.bin"}, "r_1.bin", false, 1, "r_2.bin"},
        {{}, "r.bin", true, 0, "r_1.bin"},
        {{"r.bin"}, "r_1.bin", true, 1, "r_2.bin"},
    };
    for (std::size_t i = 0; i < kCases.size(); ++i) {
        const Case& c = kCases[i];
        SCOPED_TRACE("case " + std::to_string(i));
        const std::string sub = "case" + std::to_string(i) + "/";
        make_dir(sub);
        for (const auto& f : c.before) make_file(sub + f, "before");

        const std::string path = at(sub + "r.bin");
        const int chosen = naming_detail::first_free_number(path);
        ASSERT_EQ(chosen, c.chosen);
        ASSERT_EQ(name_assigner(path), naming_detail::numbered_name(path, chosen));

        if (c.planted_is_link) {
            make_dangling(sub + c.planted, sub + "victim");
        } else {
            make_file(sub + c.planted, "theirs");
        }

        const output_file out = naming_detail::create_numbered(path, chosen, 100);
        ASSERT_GE(out.fd, 0) << "errno " << out.error;
        ::close(out.fd);
        EXPECT_EQ(out.name, at(sub + c.created));
        EXPECT_EQ(read(sub + c.created), "");
        if (c.planted_is_link) {
            EXPECT_FALSE(exists(at(sub + "victim")));
        } else {
            EXPECT_EQ(read(sub + c.planted), "theirs");
        }
        for (const auto& f : c.before) EXPECT_EQ(read(sub + f), "before");
    }
}

TEST_F(naming, creation_failures_report_errno_and_name) {
    make_file("plain");
    struct Case {
        std::string path;
        int error;
    };
    const Case kCases[] = {
        {"", ENOENT},
        {at("no-such-dir/f.bin"), ENOENT},
        {at("plain/f.bin"), ENOTDIR},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.path);
        const output_file out = create_output_file(c.path);
        EXPECT_EQ(out.fd, -1);
        EXPECT_EQ(out.error, c.error);
        EXPECT_EQ(out.name, c.path);
    }
}

TEST_F(naming, creation_gives_up_when_every_tried_name_is_taken) {
    for (const char* f : {"t.bin", "t_1.bin", "t_2.bin"}) make_file(f);
    const output_file out = naming_detail::create_numbered(at("t.bin"), 0, 3);
    EXPECT_EQ(out.fd, -1);
    EXPECT_EQ(out.error, EEXIST);
    EXPECT_EQ(out.name, at("t_2.bin"));
    EXPECT_FALSE(exists(at("t_3.bin")));
}

}  // namespace
}  // namespace rapello
