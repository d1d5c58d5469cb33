// PATH "-": the download's bytes on standard output, in order and alone,
// with the shipped program against servers of the test's own.
#include "e2e_support.h"
#include "rapello/size_text.h"

namespace rapello_e2e {
namespace {

using rapello_test::read_file;
using rapello_test::run_program;
using rapello_test::scoped_temp_dir;
using rapello_test::serve_resource;

constexpr std::uint64_t mib = 1048576;

// Run in dir, with the scratch file in dir too (no TMPDIR), so that
// whatever it leaves behind is seen.
rapello_test::run_options in_folder(const std::string& dir) {
    rapello_test::run_options opts = release_options(dir);
    opts.env_unset.push_back("TMPDIR");
    return opts;
}

TEST(to_stdout, every_mode_writes_the_bytes_in_order_and_nothing_else) {
    const struct {
        const char* name;
        std::uint64_t size;
        int parts;  // as asked for; 1: the server allows no ranges
        bool length;
        // The server sees the first request (its first mebibyte), the rest
        // of the first part and one per further part.
        std::size_t requests;
    } cases[] = {
        {"eight parts", 8 * mib + 12345, 8, true, 9},
        {"one stream, no ranges", 3 * mib + 7, 1, true, 1},
        {"one stream, no length", 2 * mib + 1, 1, false, 1},
        {"empty", 0, 1, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = rapello_test::make_pattern(c.size, 35);
        rapello_test::lead_gate gate(c.parts - 1, program_has_read);
        rapello_test::resource_options served;
        served.accept_ranges = c.parts > 1;
        served.send_length = c.length;
        if (c.parts > 1) served = gate.options(served);
        rapello_test::fault_server server([&](const http_request& req, connection& conn) {
            serve_resource(req, conn, body, served);
        });
        scoped_temp_dir dir;
        const auto r = run_program({rapello_test::rapello_bin(), server.url("/f.bin"), "-",
                                    "--parts", std::to_string(c.parts)},
                                   in_folder(dir.path()));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.size(), body.size());
        EXPECT_TRUE(r.out == body) << "standard output differs from the resource";
        // Standard error is no terminal: no display, only the lines said.
        EXPECT_FALSE(has_escape(r.err)) << r.err;
        EXPECT_NE(r.err.find("to standard output"), std::string::npos) << r.err;
        EXPECT_EQ(server.requests().size(), c.requests);
        EXPECT_EQ(rapello_test::listing(dir.path()), std::vector<std::string>{});
    }
}

TEST(to_stdout, a_failure_says_the_output_is_incomplete) {
    const std::string body = rapello_test::make_pattern(4 * mib, 36);
    const struct {
        const char* name;
        int parts;
        std::uint64_t written;  // what comes before the first byte missing
    } cases[] = {{"one stream", 1, mib}, {"four parts", 4, 3 * mib}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each first answer, from byte 0, is cut after a mebibyte: all of one
        // stream's last answer, the first part's region of four. The last
        // of four parts is never served (404 from its first byte on), so
        // the bytes before it are all that can be written out.
        rapello_test::fault_server server([&](const http_request& req, connection& conn) {
            rapello_test::resource_options served;
            served.accept_ranges = c.parts > 1;
            const std::string range = req.header("Range");
            const std::uint64_t first =
                range.rfind("bytes=", 0) == 0 ? std::stoull(range.substr(6)) : 0;
            if (first == 0) served.cut_after = mib;
            if (first >= 3 * mib) {
                conn.send(rapello_test::response_head(404, "Not Found", {{"Content-Length", "0"}}));
                return;
            }
            serve_resource(req, conn, body, served);
        });
        scoped_temp_dir dir;
        const auto r = run_program({rapello_test::rapello_bin(), server.url("/f.bin"), "-",
                                    "--parts", std::to_string(c.parts)},
                                   in_folder(dir.path()));
        EXPECT_EQ(r.status, 1) << r.err;
        ASSERT_EQ(r.out.size(), c.written);
        EXPECT_TRUE(r.out == body.substr(0, r.out.size())) << "not the resource's first bytes";
        EXPECT_NE(r.err.find("standard output got " + rapello::size_text(r.out.size()) + " (" +
                             std::to_string(r.out.size()) + " bytes) of"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("the output is incomplete"), std::string::npos) << r.err;
        // No word of resuming: nothing was kept to resume into.
        EXPECT_EQ(r.err.find("resumes"), std::string::npos) << r.err;
        EXPECT_EQ(rapello_test::listing(dir.path()), std::vector<std::string>{});
    }
}

TEST(to_stdout, a_resource_that_changes_is_not_joined_to_the_old_one) {
    // The probe's answer is one version; every later answer another, of the
    // same length. What went out of the first cannot be taken back, so the
    // run fails rather than going on with the second.
    const std::string before = rapello_test::make_pattern(4 * mib, 39);
    const std::string after = rapello_test::make_pattern(4 * mib, 40);
    std::atomic<int> answered{0};
    rapello_test::lead_gate gate(3, program_has_read);
    rapello_test::fault_server server([&](const http_request& req, connection& conn) {
        rapello_test::resource_options served;
        const bool first = answered++ == 0;
        served.etag = first ? "\"one\"" : "\"two\"";
        serve_resource(req, conn, first ? before : after, gate.options(served));
    });
    scoped_temp_dir dir;
    const auto r =
        run_program({rapello_test::rapello_bin(), server.url("/f.bin"), "-", "--parts", "4"},
                    in_folder(dir.path()));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_LT(r.out.size(), before.size());
    EXPECT_TRUE(r.out == before.substr(0, r.out.size())) << "not the first version's first bytes";
    EXPECT_NE(r.err.find("the resource changed during the download"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the output is incomplete"), std::string::npos) << r.err;
    EXPECT_EQ(rapello_test::listing(dir.path()), std::vector<std::string>{});
}

TEST(to_stdout, a_reader_that_goes_away_ends_the_run_quietly) {
    const std::string body = rapello_test::make_pattern(24 * mib, 37);
    rapello_test::fault_server server(
        [&](const http_request& req, connection& conn) { serve_resource(req, conn, body); });
    scoped_temp_dir dir;
    // More than a pipe holds: the program writes on after head has gone.
    const std::string script =
        "\"$0\" \"$1\" - --parts 8 | head -c 10 >head.bin; echo \"status ${PIPESTATUS[0]}\"";
    const auto r =
        run_program({"bash", "-c", script, rapello_test::rapello_bin(), server.url("/f.bin")},
                    in_folder(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "status 141\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir.file("head.bin")), body.substr(0, 10));
    EXPECT_EQ(rapello_test::listing(dir.path()), std::vector<std::string>{"head.bin"});
}

TEST(to_stdout, a_checksum_is_checked_on_the_bytes_written) {
    const std::string body = rapello_test::make_pattern(4 * mib + 5, 38);
    const std::string sha256 = rapello_test::sha256_hex(body);
    const struct {
        std::string checksum;
        int status;
        std::string said;
    } cases[] = {
        {"sha-256=" + sha256, 0, "sha-256 checked: matches"},
        {"sha-256=" + std::string(64, '0'), 1,
         "the sha-256 of the bytes written to standard output is " + sha256 + ", not "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.checksum);
        rapello_test::lead_gate gate(3, program_has_read);
        rapello_test::fault_server server([&](const http_request& req, connection& conn) {
            serve_resource(req, conn, body, gate.options());
        });
        scoped_temp_dir dir;
        const auto r = run_program({rapello_test::rapello_bin(), server.url("/f.bin"), "-",
                                    "--parts", "4", "--checksum", c.checksum},
                                   in_folder(dir.path()));
        EXPECT_EQ(r.status, c.status) << r.err;
        // Written either way: bytes on a pipe cannot wait for the check.
        EXPECT_TRUE(r.out == body) << "standard output differs from the resource";
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        // The first part asks twice: its first mebibyte, then its rest.
        EXPECT_EQ(server.requests().size(), 5u);
        EXPECT_EQ(rapello_test::listing(dir.path()), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace rapello_e2e
