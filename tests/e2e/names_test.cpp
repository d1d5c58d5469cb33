// Where a download goes when PATH is a folder or is left out: a name from
// the server, said before the transfer, never overwriting.
#include <filesystem>
#include <utility>

#include "e2e_support.h"

namespace rapello_e2e {
namespace {

using rapello_test::read_file;
using rapello_test::run_program;
using rapello_test::scoped_temp_dir;
using rapello_test::serve_resource;

// /dl redirects to /files/report.bin; the redirect carries a
// Content-Disposition of its own, which must not count. What the final
// answer says is fixed before the server starts: its threads read it.
struct named_server {
    explicit named_server(std::string disposition = {})
        : final_disposition(std::move(disposition)) {}
    const std::string body = rapello_test::make_pattern(3 * 1048576, 17);
    const std::string final_disposition;
    rapello_test::fault_server server{[this](const http_request& req, connection& c) {
        if (req.target == "/dl") {
            c.send(rapello_test::response_head(
                302, "Found",
                {{"Location", "/files/report.bin?token=abc"},
                 {"Content-Disposition", "attachment; filename=\"redirect.sh\""},
                 {"Content-Length", "0"}}));
            return;
        }
        rapello_test::resource_options opts;
        if (!final_disposition.empty())
            opts.extra_headers = "Content-Disposition: " + final_disposition + "\r\n";
        serve_resource(req, c, body, opts);
    }};
};

TEST(names, a_folder_or_no_path_takes_the_servers_name) {
    const struct {
        const char* name;
        const char* disposition;  // of the final answer
        const char* path;         // nullptr: none given; run in the folder
        const char* saved;        // relative to the folder
    } cases[] = {
        {"no PATH, the URL's name", "", nullptr, "report.bin"},
        {"a folder, the URL's name", "", "sub", "sub/report.bin"},
        {"a folder written with a slash", "", "sub/", "sub/report.bin"},
        {"filename* wins",
         "attachment; filename=\"plain.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf", nullptr,
         "r\xC3\xA9sum\xC3\xA9.pdf"},
        {"a name that would leave the folder", "attachment; filename=\"../../x/.bashrc\"", "sub",
         "sub/bashrc"},
        // On disk as on screen: not "invoiceexe.pdf".
        {"a bidirectional control", "attachment; filename*=UTF-8''invoice%E2%80%AEfdp.exe", nullptr,
         "invoice_fdp.exe"},
        {"an apostrophe never closed", "inline; filename='stray.bin", nullptr, "stray.bin"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        named_server srv(tc.disposition);
        scoped_temp_dir dir;
        std::filesystem::create_directory(dir.file("sub"));
        std::vector<std::string> args = {rapello_test::rapello_testbin(), srv.server.url("/dl")};
        if (tc.path != nullptr) args.push_back(dir.file(tc.path));
        args.insert(args.end(), {"--parts", "3"});
        rapello_test::run_options opts;
        opts.cwd = dir.path();
        const auto r = run_program(args, opts);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(read_file(dir.file(tc.saved)) == srv.body);
        const std::string said_name = tc.path != nullptr ? dir.file(tc.saved) : tc.saved;
        EXPECT_EQ(r.err.rfind("rapello: saving as '" + said_name + "'\n", 0), 0u) << r.err;
        EXPECT_FALSE(rapello_test::path_exists(dir.file("redirect.sh")));
        EXPECT_FALSE(rapello_test::path_exists(dir.file("sub/redirect.sh")));
    }
}

TEST(names, a_taken_name_is_numbered_and_said_up_front) {
    named_server srv;
    scoped_temp_dir dir;
    rapello_test::write_file(dir.file("report.bin"), "mine");
    rapello_test::run_options opts;
    opts.cwd = dir.path();
    const auto r = run_program({rapello_test::rapello_testbin(), srv.server.url("/dl")}, opts);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(dir.file("report.bin")), "mine");
    EXPECT_TRUE(read_file(dir.file("report_1.bin")) == srv.body);
    EXPECT_EQ(r.err.rfind("rapello: saving as 'report_1.bin' ('report.bin' exists)\n", 0), 0u)
        << r.err;
}

// Only the file's name is cleaned: the folders of PATH are the user's and
// are used as given, however odd their names, and never swapped for a
// cleaned look-alike that may be another folder (another user's).
TEST(names, folders_of_the_path_are_used_as_given) {
    const struct {
        const char* path;   // relative to the folder
        const char* saved;  // where the bytes go
    } cases[] = {
        {"job:1/out?.bin", "job:1/out_.bin"},
        {"job:1/", "job:1/report.bin"},
        {"a*b|c/x.bin", "a*b|c/x.bin"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.path);
        named_server srv;
        scoped_temp_dir dir;
        // The look-alikes a cleaning of the folders would write into.
        for (const char* folder : {"job:1", "job_1", "a*b|c", "a_b_c"})
            std::filesystem::create_directory(dir.file(folder));
        const auto r = run_program(
            {rapello_test::rapello_bin(), srv.server.url("/dl"), dir.file(tc.path), "--quiet"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(read_file(dir.file(tc.saved)) == srv.body);
        for (const char* folder : {"job_1", "a_b_c"})
            EXPECT_TRUE(std::filesystem::is_empty(dir.file(folder))) << folder;
    }
}

// A name the user typed keeps its characters on disk, but none that
// reorders text reaches the terminal raw: not in the messages, not in the
// progress lines (the first one comes after 2 s, which the rate limit
// makes sure of).
TEST(names, a_bidirectional_control_never_reaches_the_terminal) {
    const std::string body = rapello_test::make_pattern(3 * 1048576, 19);
    rapello_test::fault_server server(
        [&body](const http_request& req, connection& c) { serve_resource(req, c, body, {}); });
    scoped_temp_dir dir;
    const std::string name =
        "inv\xe2\x80\xae"
        "fdp.exe";
    const auto r = run_program({rapello_test::rapello_bin(), server.url("/f.bin"), dir.file(name),
                                "--parts", "1", "--limit-rate", "1000k"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(dir.file(name)) == body);
    EXPECT_EQ((r.out + r.err).find("\xe2\x80\xae"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("rapello: inv\\xe2\\x80\\xaefdp.exe: "), std::string::npos) << r.err;
}

}  // namespace
}  // namespace rapello_e2e
