// Case tables of the path tests that each platform fills in part: the rows
// that hold everywhere live in the common test files, the rows that depend
// on the platform's separators, drive prefixes, links or device names in
// rules_<platform>_test.cpp. The checks and the fixture are shared here.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../src/paths/naming_internal.h"
#include "files.h"
#include "rapello/file_system.h"
#include "rapello/paths.h"

namespace rapello::path_cases {

struct cleaned {
    std::string in, out;
};

inline void expect_cleaned(const std::vector<cleaned>& cases) {
    for (const cleaned& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(validate_path(c.in), c.out);
    }
}

struct name_parts {
    const char* path;
    const char* stem;     // del_ex
    const char* ext;      // ext_ex, keep_dot 0
    const char* ext_dot;  // ext_ex, keep_dot 1
    const char* with_7;   // out__file with "_7"
};

inline void expect_name_parts(const std::vector<name_parts>& cases) {
    for (const name_parts& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(del_ex(c.path), c.stem);
        EXPECT_EQ(ext_ex(c.path, 0), c.ext);
        EXPECT_EQ(ext_ex(c.path, 1), c.ext_dot);
        EXPECT_EQ(out__file(c.path, "_7"), c.with_7);
    }
}

// A fresh folder per test, removed with everything in it afterwards.
class naming : public ::testing::Test {
protected:
    std::string at(const std::string& rel) const { return dir_.file(rel); }

    void make_file(const std::string& rel, const std::string& content = "x") const {
        std::ofstream(at(rel), std::ios::binary) << content;
        ASSERT_TRUE(std::filesystem::is_regular_file(at(rel))) << rel;
    }
    void make_dir(const std::string& rel) const {
        ASSERT_TRUE(std::filesystem::create_directories(at(rel))) << rel;
    }
    // A link to a name that does not exist (where the platform has links).
    void make_dangling(const std::string& rel, const std::string& target) const {
        std::error_code ec;
        std::filesystem::create_symlink(at(target), at(rel), ec);
        ASSERT_FALSE(ec) << rel << ": " << ec.message();
    }
    std::string read(const std::string& rel) const {
        std::ifstream in(at(rel), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    struct free_name {
        std::vector<std::string> files, dirs, dangling;
        std::string path, expected;
    };
    // Each case in a folder of its own, so that their files do not meet.
    void expect_free_names(const std::vector<free_name>& cases) const {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const free_name& c = cases[i];
            SCOPED_TRACE(c.path + " (case " + std::to_string(i) + ")");
            const std::string sub = "case" + std::to_string(i) + "/";
            make_dir(sub);
            for (const auto& d : c.dirs) make_dir(sub + d);
            for (const auto& f : c.files) make_file(sub + f);
            for (const auto& l : c.dangling) make_dangling(sub + l, sub + "target-" + l);
            EXPECT_EQ(name_assigner(at(sub + c.path)), at(sub + c.expected));
        }
    }

    // Names that appear after the free name was chosen but before it is
    // created: the creation step is handed the number the check settled on
    // while the name is already taken.
    struct planted {
        std::vector<std::string> before;  // present when the name is chosen
        std::string name;                 // appears between check and creation
        bool is_link;
        int chosen;
        std::string created;
    };
    void expect_planted_names_skipped(const std::vector<planted>& cases) const {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const planted& c = cases[i];
            SCOPED_TRACE("case " + std::to_string(i));
            const std::string sub = "case" + std::to_string(i) + "/";
            make_dir(sub);
            for (const auto& f : c.before) make_file(sub + f, "before");

            const std::string path = at(sub + "r.bin");
            const int chosen = naming_detail::first_free_number(path);
            ASSERT_EQ(chosen, c.chosen);
            ASSERT_EQ(name_assigner(path), naming_detail::numbered_name(path, chosen));

            if (c.is_link) {
                make_dangling(sub + c.name, sub + "victim");
            } else {
                make_file(sub + c.name, "theirs");
            }

            const result<output_file> out = naming_detail::create_numbered(path, chosen, 100);
            ASSERT_TRUE(out.has_value()) << "errno " << out.error().code;
            ASSERT_GE(out->fd, 0);
            sys::close_file(out->fd);
            EXPECT_EQ(out->name, at(sub + c.created));
            EXPECT_EQ(read(sub + c.created), "");
            if (c.is_link) {
                EXPECT_FALSE(exists(at(sub + "victim")));
            } else {
                EXPECT_EQ(read(sub + c.name), "theirs");
            }
            for (const auto& f : c.before) EXPECT_EQ(read(sub + f), "before");
        }
    }

    struct failure {
        std::string path;
        int error;
    };
    static void expect_creation_failures(const std::vector<failure>& cases) {
        for (const failure& c : cases) {
            SCOPED_TRACE(c.path);
            const result<output_file> out = create_output_file(c.path);
            ASSERT_FALSE(out.has_value());
            EXPECT_EQ(out.error().code, c.error);
            EXPECT_EQ(out.error().text, "cannot create output file '" + c.path + "'");
        }
    }

private:
    rapello_test::scoped_temp_dir dir_;
};

}  // namespace rapello::path_cases
