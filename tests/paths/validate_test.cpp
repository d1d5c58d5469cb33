#include <gtest/gtest.h>

#include <string>

#include "paths_cases.h"
#include "rapello/paths.h"

namespace rapello {
namespace {

TEST(validate_path, cleans_forbidden_bytes) {
    path_cases::expect_cleaned({
        {"", ""},
        // Ordinary paths, '/' and '\' included, pass untouched.
        {"/home/u/Downloads/file.zip", "/home/u/Downloads/file.zip"},
        {"dl/", "dl/"},
        {"sub/file.bin", "sub/file.bin"},
        {"my files/a b.txt", "my files/a b.txt"},
        {"C:\\Downloads\\file.zip", "C:\\Downloads\\file.zip"},
        {"\\\\server\\share\\f.bin", "\\\\server\\share\\f.bin"},
        {" name", " name"},
        {"report?.pdf", "report_.pdf"},
        {"a<b>c|d*e", "a_b_c_d_e"},
        {"say \"hi\"", "say _hi_"},
        // A colon in a name is cleaned, also after a drive letter without a
        // separator.
        {"a:b", "a_b"},
        {"C:file", "C_file"},
        {"C:", "C_"},
        {"x/a:b", "x/a_b"},
        // Only the name is cleaned: folders are used as given, whatever they
        // hold, so the file goes where the user said.
        {"shared/job:1/out.bin", "shared/job:1/out.bin"},
        {"a?b/c*d/e?.bin", "a?b/c*d/e_.bin"},
        {"dir./x", "dir./x"},
        {"dir /x.", "dir /x_"},
        {"t\tab/\x7f/n", "t\tab/\x7f/n"},
        {"a|b/", "a|b/"},
        {"/", "/"},
        {"a/.", "a/_"},
        {"a//b:c", "a//b_c"},
        // One trailing blank or dot only.
        {"name.", "name_"},
        {"name ", "name_"},
        {"name...", "name.._"},
        {".", "_"},
        {"..", "._"},
        {"a\tb", "a_b"},
        {"file.txt\r", "file.txt_"},
        {"file.txt\n", "file.txt_"},
        {"a\x7fz", "a_z"},
        {"a\xffz", "a_z"},
        {"\xc3\xa9t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9.txt"},
        {"\x80\xfe", "\x80\xfe"},
    });
}

TEST(validate_path, forbidden_set_is_exact) {
    // Each byte alone inside a name, so neither the drive prefix nor the trailing rule
    // interferes; the path's length never changes.
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        const std::string in = std::string("a") + static_cast<char>(b) + "b";
        const bool forbidden = b < 0x20 || b == '"' || b == '*' || b == ':' || b == '<' ||
                               b == '>' || b == '?' || b == '|' || b == 0x7f || b == 0xff;
        const std::string expected = forbidden ? "a_b" : in;
        EXPECT_EQ(validate_path(in), expected);
    }
}

}  // namespace
}  // namespace rapello
