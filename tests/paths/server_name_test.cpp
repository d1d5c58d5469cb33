// The name a server gives a download: what each source says, and what any
// of it becomes before it is created beside the user's files. The rows that
// depend on the platform (device names) are in rules_<platform>_test.cpp.
#include "rapello/server_name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "rapello/control.h"
#include "rapello/paths.h"

namespace rapello {
namespace {

struct row {
    std::string in, out;
};

std::string times(const std::string& text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
}

TEST(server_name, content_disposition) {
    const row rows[] = {
        {"attachment; filename=\"a b.txt\"", "a b.txt"},
        {"attachment; filename=plain.txt", "plain.txt"},
        // Unquoted with blanks, as servers write it; the ';' still ends it.
        {"attachment; filename = spaced name.txt ; size=3", "spaced name.txt"},
        {"attachment; filename=\"q\\\"uo\\\\te;.txt\"", "q\"uo\\te;.txt"},
        {"attachment; FileName=\"case.txt\"", "case.txt"},
        {"filename=\"no-type.txt\"", "no-type.txt"},
        {"attachment; filename*=UTF-8''%C3%A9t%C3%A9%20x.txt", "\xc3\xa9t\xc3\xa9 x.txt"},
        {"attachment; filename*=utf-8'en'%E2%82%AC%20rates.pdf", "\xe2\x82\xac rates.pdf"},
        {"attachment; FILENAME*=iso-8859-1''caf%E9.txt", "caf\xc3\xa9.txt"},
        // filename* wins, before or after filename.
        {"attachment; filename=\"old.txt\"; filename*=UTF-8''new.txt", "new.txt"},
        {"attachment; filename*=UTF-8''new.txt; filename=\"old.txt\"", "new.txt"},
        // A filename* that cannot be read counts as absent.
        {"attachment; filename*=UTF-8''bad%ZZ.txt; filename=\"old.txt\"", "old.txt"},
        {"attachment; filename*=UTF-8''cut%E; filename=\"old.txt\"", "old.txt"},
        {"attachment; filename*=UTF-8''%C3.txt; filename=\"old.txt\"", "old.txt"},
        {"attachment; filename*=UTF-8''%ED%A0%80.txt; filename=\"old.txt\"", "old.txt"},
        {"attachment; filename*=koi8-r''%C1.txt; filename=\"old.txt\"", "old.txt"},
        {"attachment; filename*=no-charset.txt", ""},
        {"attachment; filename*=UTF-8''", ""},
        // No name, or one that never ends.
        {"attachment; filename=\"open.txt", ""},
        {"attachment; filename=\"\"", ""},
        {"attachment; myfilename=\"other.txt\"", ""},
        {"attachment", ""},
        {"", ""},
        // Given twice: the first.
        {"attachment; filename=\"first.txt\"; filename=\"second.txt\"", "first.txt"},
        // Quotes a server left stray around a bare value.
        {"inline; filename='name1313", "name1313"},
        {"attachment; filename='quoted.txt'", "quoted.txt"},
        {"attachment; filename=end.txt\"", "end.txt"},
        {"attachment; filename=it's.txt", "it's.txt"},
        {"attachment; filename=Jones'", "Jones'"},
        {"attachment; filename=\"'kept'.txt\"", "'kept'.txt"},
        // As written: making it safe is the next step.
        {"attachment; filename=\"../../etc/passwd\"", "../../etc/passwd"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(name_from_content_disposition(r.in), r.out);
    }
}

TEST(server_name, url) {
    const row rows[] = {
        {"https://h/dir/file.iso", "file.iso"},
        {"https://u:p@h:8443/a/b.tar.gz?x=1/2&y=/z#frag/ment", "b.tar.gz"},
        {"https://h/f#a/b", "f"},
        {"https://h/dir/", ""},
        {"https://h/", ""},
        {"https://h", ""},
        {"https://h?q=/x.bin", ""},
        {"https://h#/x.bin", ""},
        {"https://h/caf%C3%A9%20au%20lait.txt", "caf\xc3\xa9 au lait.txt"},
        // An encoded separator stays inside the one segment.
        {"https://h/a%2Fb%2fc.txt", "a_b_c.txt"},
        {"https://h/a%5Cb.txt", "a_b.txt"},
        {"https://h/%2e%2e", ".."},
        {"https://h/100%", "100%"},
        {"https://h/50%zz%4.txt", "50%zz%4.txt"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(name_from_url(r.in), r.out);
    }
}

TEST(server_name, made_safe) {
    const std::string e_acute = "\xc3\xa9";  // two bytes
    const row rows[] = {
        {"report.pdf", "report.pdf"},
        {"caf\xc3\xa9 \xe2\x82\xac.txt", "caf\xc3\xa9 \xe2\x82\xac.txt"},
        // Never another folder.
        {"../../etc/passwd", "passwd"},
        {"/abs", "abs"},
        {"dir/", ""},
        {"C:\\Users\\me\\f.txt", "f.txt"},
        {"a\\..\\b", "b"},
        // Never hidden, never "." or "..", no blank or dot at either end.
        {".bashrc", "bashrc"},
        {". .profile", "profile"},
        {".", ""},
        {"..", ""},
        {"...", ""},
        {"", ""},
        {"   ", ""},
        {"name. . ", "name"},
        {"  lead.txt", "lead.txt"},
        // Nothing that steers a terminal or that a name cannot hold.
        {"a\x1b"
         "b",
         "a_b"},
        {std::string("nul\0.txt", 8), "nul_.txt"},
        {"tab\tdel\x7f"
         "c1\xc2\x9b.txt",
         "tab_del_c1_.txt"},
        {"lat\xe9n.txt", "lat_n.txt"},
        {"\xe2\x82.txt", "__.txt"},
        {"a:b*c?d\"e<f>g|h.txt", "a_b_c_d_e_f_g_h.txt"},
        // Never the control file of another download.
        {control_path("film.mkv"), control_path("film.mkv") + "_"},
        {"film.mkv.RAPELLO", "film.mkv.RAPELLO_"},
        {"film.rapello.mkv", "film.rapello.mkv"},
        // Nor the temporary file a running download writes its record to.
        {control_path("x.iso") + ".tmp.4242", "x.iso.rapello_tmp.4242"},
        {"X.ISO.RAPELLO.TMP.1.2", "X.ISO.RAPELLO_TMP.1.2"},
        {"a.rapello.tmp.1.rapello.tmp.2", "a.rapello_tmp.1.rapello_tmp.2"},
        {"x.rapello.tmp", "x.rapello.tmp"},
        // ... also where cutting a long name brings its pieces together.
        {std::string(server_name_max - 14, 'a') + ".rapello.tmp" + std::string(30, 'c') + ".1",
         std::string(server_name_max - 14, 'a') + ".rapello_tmp.1"},
        // Nothing that shows a name as another: "invoiceexe.pdf" on screen.
        {"invoice\xe2\x80\xae"
         "fdp.exe",
         "invoice_fdp.exe"},
        // Long names: cut before a short extension, on a UTF-8 boundary.
        {std::string(300, 'a') + ".txt", std::string(231, 'a') + ".txt"},
        {times(e_acute, 150) + ".txt", times(e_acute, 115) + ".txt"},
        {std::string(server_name_max, 'a'), std::string(server_name_max, 'a')},
        {times(e_acute, 150), times(e_acute, 117)},
        // An extension too long to be one is cut with the rest.
        {"a." + std::string(300, 'b'), "a." + std::string(server_name_max - 2, 'b')},
        {std::string(server_name_max - 2, 'a') + " .tail-of-more-than-16-bytes",
         std::string(server_name_max - 2, 'a')},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.in.size() > 40 ? r.in.substr(0, 40) + "..." : r.in);
        const std::string safe = safe_server_name(r.in);
        EXPECT_EQ(safe, r.out);
        EXPECT_LE(safe.size(), server_name_max);
        // Nothing is left for the path cleaning to change.
        EXPECT_EQ(validate_path(safe), safe);
    }
}

// Every character that reorders a name or hides in it becomes '_', as a
// control character does; the joiners that scripts and emoji spell with
// stay.
TEST(server_name, disguising_characters) {
    const auto utf8 = [](std::uint32_t c) {
        std::string out;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xe0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
        return out;
    };
    const std::uint32_t replaced[] = {
        0x061c, 0x200e, 0x200f, 0x202a, 0x202b,  0x202c,  0x202d,  0x202e,  0x2066,
        0x2067, 0x2068, 0x2069, 0x00ad, 0x180e,  0x200b,  0x2060,  0x2064,  0x206a,
        0x206f, 0xfeff, 0xfff9, 0xfffb, 0x1d173, 0x1d17a, 0xe0001, 0xe0020, 0xe007f,
    };
    for (const std::uint32_t c : replaced) {
        SCOPED_TRACE(c);
        EXPECT_TRUE(disguising_character(c));
        EXPECT_EQ(safe_server_name("a" + utf8(c) + "b.txt"), "a_b.txt");
    }
    const std::uint32_t kept[] = {0x200c, 0x200d, 0x2065, 0x2070, 0x202f, 0x061b, 0xfe0f, 0xe0080};
    for (const std::uint32_t c : kept) {
        SCOPED_TRACE(c);
        EXPECT_FALSE(disguising_character(c));
        EXPECT_EQ(safe_server_name("a" + utf8(c) + "b.txt"), "a" + utf8(c) + "b.txt");
    }
}

TEST(server_name, the_order_of_the_sources) {
    const struct {
        std::string disposition, url, name;
    } rows[] = {
        {"attachment; filename=\"given.bin\"", "https://h/from-url.bin", "given.bin"},
        {"attachment; filename=\"../../etc/passwd\"", "https://h/from-url.bin", "passwd"},
        {"", "https://h/dir/from-url.bin?session=1", "from-url.bin"},
        // A name that is nothing once safe gives way to the next source.
        {"attachment; filename=\"..\"", "https://h/from-url.bin", "from-url.bin"},
        {"attachment; filename=\"   \"", "https://h/dir/", "index.html"},
        {"inline", "https://h/", "index.html"},
        {"", "https://h", "index.html"},
        {"", "https://h/%2e%2e", "index.html"},
        {"", "https://h/..%2F..%2Fetc%2Fpasswd", "_.._etc_passwd"},
        {"", "https://h/%2Fetc%2Fpasswd", "_etc_passwd"},
        {"", "https://h/%2e%62ashrc", "bashrc"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.disposition + " | " + r.url);
        EXPECT_EQ(server_file_name(r.disposition, r.url), r.name);
    }
}

}  // namespace
}  // namespace rapello
