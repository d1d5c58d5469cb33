// A list of downloads (-i FILE) end to end, the program as it ships against
// a server of the test's own: every line checked before the first request,
// and each line's own options applied to its file.
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace rapello_e2e {
namespace {

using rapello_test::listing;
using rapello_test::read_file;
using rapello_test::run_program;
using rapello_test::scoped_temp_dir;
using rapello_test::serve_resource;
using rapello_test::write_file;

// /a and /b, each its own body.
struct two_files {
    const std::string a = rapello_test::make_pattern(300 * 1024, 3);
    const std::string b = rapello_test::make_pattern(200 * 1024 + 7, 4);
    rapello_test::fault_server server{[this](const http_request& req, connection& c) {
        serve_resource(req, c, req.target == "/a" ? a : b);
    }};
};

TEST(input_list, a_bad_line_downloads_nothing) {
    two_files s;
    scoped_temp_dir dir;
    const std::string list = dir.file("list.txt");
    write_file(list, s.server.url("/a") + "\n" + s.server.url("/b") + " b.bin\n  split=2\n" +
                         "  spilt=3\n");
    std::filesystem::create_directory(dir.file("out"));
    const auto r = run_program({rapello_test::rapello_bin(), "-i", list, "-d", dir.file("out")},
                               release_options(dir.path()));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "\n\tArgument Error...\n");
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
              "rapello: " + list +
                  ":4: unknown option 'spilt' (out, output, dir, directory, checksum, split, "
                  "parts, header)");
    EXPECT_TRUE(s.server.requests().empty());
    EXPECT_TRUE(listing(dir.file("out")).empty());
}

TEST(input_list, each_line_options_its_own_file) {
    two_files s;
    scoped_temp_dir dir;
    const std::string wrong = std::string(64, '0');
    // From standard input: out= with a header of its own, a name after the
    // URL, and a checksum that fails one file only.
    const std::string list = "# two files, three lines\n" + s.server.url("/a") +
                             "\n  out=first.bin\n  header=X-Line: 2\n\n" + s.server.url("/b") +
                             "   second.bin\n" + s.server.url("/b") + "\n  out=third.bin\n" +
                             "  checksum=sha-256=" + wrong + "\n";
    auto opts = release_options(dir.path());
    opts.stdin_data = list;
    const auto r =
        run_program({rapello_test::rapello_bin(), "-i", "-", "-q", "-H", "X-Cli: 1"}, opts);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(read_file(dir.file("first.bin")), s.a);
    EXPECT_EQ(read_file(dir.file("second.bin")), s.b);
    // The failed checksum says why, and only that file failed.
    EXPECT_NE(r.err.find("third.bin"), std::string::npos) << r.err;
    for (const auto& req : s.server.requests()) {
        SCOPED_TRACE(req.target + " " + req.header("Range"));
        EXPECT_EQ(req.header("X-Cli"), "1");
        EXPECT_EQ(req.header("X-Line"), req.target == "/a" ? "2" : "");
    }
}

}  // namespace
}  // namespace rapello_e2e
