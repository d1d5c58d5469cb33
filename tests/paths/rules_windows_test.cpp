// Path rules of Windows: both slashes separate folders, "X:/" is a drive
// prefix as much as "X:\", and the device names (CON, NUL, COM1, ...) are
// taken in every folder whatever extension follows them.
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

// The drive is a folder like the others, used as given; a colon in the
// name itself would open a stream of a file, so it is cleaned.
TEST(validate_path, windows_drive_prefix_takes_either_slash) {
    path_cases::expect_cleaned({
        {"D:/films/x.mkv", "D:/films/x.mkv"},
        {"c:/dir/a:b", "c:/dir/a_b"},
        {"C:\\dir\\a:b", "C:\\dir\\a_b"},
        {"C:/", "C:/"},
        {"?:\\a", "?:\\a"},
        {"job:1\\out?.bin", "job:1\\out_.bin"},
        {"a/b\\c.", "a/b\\c_"},
    });
}

// Only a dot after the last separator of either kind starts an extension, so "a.b/c.d\e" has none
// and its number goes at the very end.
TEST(name_parts, windows_backslash_separates_folders) {
    path_cases::expect_name_parts({
        {"my.files\\data", "my.files\\data", "", "", "my.files\\data_7"},
        {"my.files\\d.bin", "my.files\\d", "bin", ".bin", "my.files\\d_7.bin"},
        {"x\\.config", "x\\", "config", ".config", "x\\_7.config"},
        {"a.b/c.d\\e", "a.b/c.d\\e", "", "", "a.b/c.d\\e_7"},
        {"C:\\dl\\", "C:\\dl\\", "", "", "C:\\dl\\_7"},
    });
}

TEST(folder_of, windows_either_separator_and_drive_roots) {
    EXPECT_EQ(folder_of("dl\\file.bin"), "dl");
    // The root keeps its separator, because "C:" alone means the current folder of that drive.
    EXPECT_EQ(folder_of("C:\\file.bin"), "C:\\");
    EXPECT_EQ(folder_of("C:/dl/file.bin"), "C:/dl");
}

// What counts is the last component up to its first dot, without trailing spaces and in any case:
// "com1 .log" is COM1 and "Con.tar.gz" is CON. In "con.d\x" that component is x, and "nul_1" is no
// device, which is why adding a number helps.
TEST_F(naming, device_names_are_taken_in_every_folder) {
    const struct {
        const char* name;
        bool taken;
    } cases[] = {
        {"CON", true},         {"nul.txt", true},    {"com1 .log", true},  {"dir\\LPT9", true},
        {"Con.tar.gz", true},  {"aux", true},        {"PRN .", true},      {"CONIN$", true},
        {"conout$.txt", true}, {"dir/lpt1.x", true}, {"CONSOLE", false},   {"com0", false},
        {"lpt10", false},      {"xnul", false},      {"nul_1.txt", false}, {"con.d\\x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Nothing has been created yet, not even the folder dir, so a taken name is taken by its
        // spelling alone.
        EXPECT_EQ(exists(at(c.name)), c.taken);
    }
    // A name that is no device is taken once something is there.
    make_file("CONSOLE");
    EXPECT_TRUE(exists(at("CONSOLE")));
}

// The same devices are recognised in names from a server, but here an underscore goes in front
// instead of a number at the end. Folders are dropped first, so "x/aux" becomes "_aux".
TEST(server_name, windows_device_names_get_a_prefix) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"con.txt", "_con.txt"},        {"NUL", "_NUL"},   {"Com1.tar.gz", "_Com1.tar.gz"},
        {"lpt9 .log", "_lpt9 .log"},    {"x/aux", "_aux"}, {"conout$", "_conout$"},
        {"console.txt", "console.txt"}, {"com0", "com0"},  {"nul_1.txt", "nul_1.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(safe_server_name(c.in), c.out);
    }
}

// A device name acts as a taken variant 0, so counting starts at 1 even in an empty folder. With
// con_1.txt present as a real file, con.txt moves on to con_2.txt.
TEST_F(naming, a_device_name_gets_a_number_and_no_device_is_opened) {
    expect_free_names({
        {{}, {}, {}, "nul.bin", "nul_1.bin"},
        {{"con_1.txt"}, {}, {}, "con.txt", "con_2.txt"},
        {{}, {}, {}, "COM7", "COM7_1"},
    });
    const result<output_file> out = create_output_file(at("aux.log"));
    ASSERT_TRUE(out.has_value()) << "errno " << out.error().code;
    ASSERT_GE(out->fd, 0);
    EXPECT_EQ(out->name, at("aux_1.log"));
    // Reading these bytes back below shows that they went into a real file; a device would not
    // have kept them under that name.
    ASSERT_EQ(sys::write_some(out->fd, "kept", 4), 4);
    sys::close_file(out->fd);
    EXPECT_EQ(read("aux_1.log"), "kept");
}

// The files are made with '/' and asked for with '\', and must still be found. The answer keeps
// the separator of the path it was given.
TEST_F(naming, windows_names_in_folders_with_either_separator) {
    expect_free_names({
        {{"my.files/data"}, {"my.files"}, {}, "my.files\\data", "my.files\\data_1"},
        {{"my.files/d.bin"}, {"my.files"}, {}, "my.files\\d.bin", "my.files\\d_1.bin"},
        {{"x/.config"}, {"x"}, {}, "x\\.config", "x\\_1.config"},
        {{}, {"dl"}, {}, "dl\\", "dl\\_1"},
    });
}

TEST_F(naming, windows_creation_below_a_file_finds_no_folder) {
    make_file("plain");
    // Windows tells a missing folder and a file in its place apart by no code.
    expect_creation_failures({{at("plain/f.bin"), ENOENT}, {at("plain\\f.bin"), ENOENT}});
    // The failed attempts must leave the file that stands in the folder's place as it was.
    EXPECT_TRUE(fs::is_regular_file(at("plain")));
}

}  // namespace
}  // namespace rapello
