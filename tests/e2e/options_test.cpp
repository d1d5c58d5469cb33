// The everyday options, each end to end against a server of the test's own.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "nginx.h"
#include "test_ca.h"

namespace rapello_e2e {
namespace {

using rapello_test::path_exists;
using rapello_test::read_file;
using rapello_test::run_program;
using rapello_test::scoped_temp_dir;
using rapello_test::serve_resource;

constexpr std::uint64_t mib = 1048576;

// The first part's answer waits for the other `parts - 1` (lead_gate).
struct served {
    // The server's handler reads body and gate through the captured this, so both are declared
    // before it: they are built first and, as members are destroyed in reverse order, outlive it.
    // The capture also ties the handler to this object's address, so a served has to stay where it
    // was built.
    std::string body;
    rapello_test::lead_gate gate;
    rapello_test::fault_server server;
    // The gate is told how many other parts to wait for: parts = 3 gives 2, and the default of 1
    // gives 0, so a lone answer waits for nobody. The count has to fit the --parts of the run
    // wherever a test counts on every part making its request.
    explicit served(std::uint64_t size, unsigned seed = 51, int parts = 1)
        : body(rapello_test::make_pattern(size, seed)),
          gate(parts - 1, program_has_read),
          server([this](const http_request& req, connection& c) {
              serve_resource(req, c, body, gate.options());
          }) {}
};

TEST(options, headers_and_agent_go_with_every_request) {
    served s(3 * mib, 51, 3);
    scoped_temp_dir dir;
    // --header is given twice, once with its value as the next word and once after '='. Both must
    // arrive, so a later header may not replace an earlier one.
    const auto r = run_program({rapello_test::rapello_testbin(), s.server.url("/f"), dir.file("f"),
                                "--header", "X-Token: abc", "--parts", "3", "--header=Accept: */*",
                                "--user-agent", "tester/2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("f")), s.body);
    const auto requests = s.server.requests();
    // Fatal, since the loop below would check nothing on an empty list.
    ASSERT_EQ(requests.size(), 3u);  // three parts, the first of them the probe
    for (const auto& req : requests) {
        SCOPED_TRACE(req.method + " " + req.header("Range"));
        EXPECT_EQ(req.header("X-Token"), "abc");
        EXPECT_EQ(req.header("Accept"), "*/*");
        EXPECT_EQ(req.header("User-Agent"), "tester/2");
    }
}

TEST(options, a_checksum_is_checked_on_the_file_as_written) {
    // 2 MiB + 3 is 2097155 bytes, an odd number, so the two parts asked for below cannot be of
    // equal length.
    served s(2 * mib + 3);
    // Digests of make_pattern(2 MiB + 3, 51), computed by the test itself.
    const std::string sha256 = rapello_test::sha256_hex(s.body);
    // The two wrong digests have the full length for their algorithm (64 and 32 hex digits), so
    // they fail by comparison and not by their form. The upper-case SHA-256 row also shows that
    // the algorithm's name is matched without regard to case.
    const struct {
        std::string checksum;
        int status;
    } cases[] = {
        {"sha-256=" + sha256, 0},
        {"SHA-256=" + std::string(64, '0'), 1},
        {"md5=" + std::string(32, 'f'), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.checksum);
        scoped_temp_dir dir;
        const auto r = run_program({rapello_test::rapello_testbin(), s.server.url("/f"),
                                    dir.file("f"), "--checksum", c.checksum, "--parts", "2"});
        EXPECT_EQ(r.status, c.status) << r.err;
        // The file stays either way; nothing would resume it.
        EXPECT_EQ(read_file(dir.file("f")), s.body);
        EXPECT_FALSE(path_exists(dir.file("f.rapello")));
        // What follows holds for a mismatch: the error closes the output, and the cause tells both
        // what the digest is and what it was to be.
        if (c.status == 0) continue;
        // The expected ending is exactly 20 characters long, newlines and tab included. Comparing
        // the tail alone leaves room for the progress printed before it.
        EXPECT_EQ(r.out.substr(r.out.size() - 20), "\n\tDownload Error...\n");
        EXPECT_NE(r.err.find(" is "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(", not "), std::string::npos) << r.err;
    }
}

TEST(options, quiet_runs_print_only_messages) {
    served s(2 * mib);
    scoped_temp_dir dir;
    const auto ok = run_program(
        {rapello_test::rapello_testbin(), s.server.url("/f"), dir.file("f"), "--quiet"});
    ASSERT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "");
    EXPECT_EQ(ok.err, "");
    EXPECT_EQ(read_file(dir.file("f")), s.body);

    rapello_test::fault_server missing([](const http_request&, connection& c) {
        c.send(rapello_test::response_head(404, "Not Found", {{"Content-Length", "0"}}));
    });
    // Here --quiet stands before the URL, while the run above has it last: its place among the
    // words must not matter.
    const auto failed =
        run_program({rapello_test::rapello_testbin(), "--quiet", missing.url("/x"), dir.file("x")});
    EXPECT_EQ(failed.status, 1);
    // Compared whole, so quiet drops the progress but keeps the error line and its cause.
    EXPECT_EQ(failed.out, "\n\tUnknown Error...\n");
    EXPECT_EQ(failed.err, "rapello: HTTP 404 Not Found for " + missing.url("/x") + "\n");
}

// Once ignored and named, after which an unknown option's value became the
// output ("--mirror 4" saved a file named 4): now refused by its name, before
// any request and with nothing created.
TEST(options, unknown_words_are_refused_before_any_request) {
    served s(1 * mib);
    const struct {
        std::vector<std::string> words;
        const char* cause;
    } cases[] = {
        {{"--mirror", "4"}, "rapello: unknown option '--mirror' (rapello --help lists them)\n"},
        {{"f", "-m", "4"}, "rapello: unknown option '-m' (rapello --help lists them)\n"},
        {{"f", "--limit", "--quiet"},
         "rapello: unknown option '--limit' (rapello --help lists them)\n"},
        {{"f", "4"}, "rapello: one PATH at most, not 'f' and '4'\n"},
    };
    for (const auto& c : cases) {
        // The trace reads two words, so a new row needs at least two.
        SCOPED_TRACE(c.words[0] + " " + c.words[1]);
        scoped_temp_dir dir;
        std::vector<std::string> argv = {rapello_test::rapello_bin(), s.server.url("/f")};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        rapello_test::run_options opts;
        // Relative names such as "f" or "4" would be created in this folder, which is what gives
        // the is_empty check below its force.
        opts.cwd = dir.path();
        const auto r = run_program(argv, opts);
        // Status 2 is for a command line that is refused; downloads that fail in the other tests
        // end with 1.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "\n\tArgument Error...\n");
        // The cause ends in a newline, so this matches the whole first line and leaves the hint
        // after it to the next check.
        EXPECT_EQ(r.err.substr(0, std::string(c.cause).size()), c.cause) << r.err;
        EXPECT_NE(r.err.find("rapello --help lists the options"), std::string::npos) << r.err;
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
    // One server stands behind all four cases, so this single check covers every run.
    EXPECT_TRUE(s.server.requests().empty());
}

// Silent on success, in every case that used to say something: a name from
// the server, a name that was taken, the single stream's "Done...".
TEST(options, quiet_says_nothing_on_success) {
    const std::string body = rapello_test::make_pattern(2 * mib, 53);
    rapello_test::fault_server server([&](const http_request& req, connection& c) {
        rapello_test::resource_options o;
        // Without a length the file cannot be split, which is what sends /chunked down the single
        // stream.
        o.send_length = req.target != "/chunked";
        serve_resource(req, c, body, o);
    });
    const struct {
        const char* name;
        std::string path;  // the request's, the saved file's name
        std::vector<std::string> words;
        bool taken;  // a file of that name is there already
    } cases[] = {
        {"the server's name", "/named.bin", {"-q"}, false},
        {"a taken name", "/taken.bin", {"--quiet", "taken.bin"}, true},
        {"the single stream", "/chunked", {"-q"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scoped_temp_dir dir;
        if (c.taken) rapello_test::write_file(dir.file("taken.bin"), "mine");
        std::vector<std::string> argv = {rapello_test::rapello_bin(), server.url(c.path)};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        rapello_test::run_options opts;
        opts.cwd = dir.path();
        const auto r = run_program(argv, opts);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        // Two rows give no PATH, so the name is the URL's path without its slash: "/named.bin" is
        // saved as "named.bin". In the taken row "taken.bin" exists already, and the download goes
        // to "taken_1.bin".
        const std::string saved = c.taken ? "taken_1.bin" : c.path.substr(1);
        EXPECT_EQ(read_file(dir.file(saved)), body);
    }
}

// A first run is interrupted while both of its parts are held, which leaves a partial f and its
// f.rapello. The same command with --no-resume must then fetch everything into a new file and
// leave that pair as it was.
TEST(options, no_resume_leaves_an_unfinished_file_alone) {
    const std::uint64_t size = 4 * mib;
    const std::string body = rapello_test::make_pattern(size, 52);
    // Shared between the test and the server's handler, hence atomic; declared before the server
    // so that they outlive it.
    std::atomic<bool> hold{true};
    std::atomic<int> holding{0};
    rapello_test::fault_server server([&](const http_request& req, connection& c) {
        rapello_test::resource_options o;
        o.etag = "\"n\"";
        // A connection set up beside the probe (its GET of the first byte,
        // when the machine is slow to make the probe's) is no part: it is
        // answered, and the part that asks on it is held.
        if (req.method == "GET" && hold.load() && req.header("Range") != "bytes=0-0") {
            o.cut_after = 1000;
            o.chunk = 1000;
            // A head and a little, then a long pause: the run is stopped
            // then. The probe asks for every byte ("bytes=0-"), and is the
            // first part.
            const std::string range = req.header("Range");
            // stoull stops at the '-', so "bytes=0-1048575" gives first 0 and last 1048575, a
            // length of 1048576. An open range such as "bytes=0-" leaves `to` empty, and last
            // becomes size - 1, here 4194303.
            const std::uint64_t first = std::stoull(range.substr(6));
            const std::string to = range.substr(range.find('-') + 1);
            const std::uint64_t last = to.empty() ? size - 1 : std::stoull(to);
            // The head promises the whole range although 1000 bytes follow, so the part stays
            // unfinished and the program goes on waiting for the rest.
            if (!c.send(rapello_test::response_head(
                    206, "Partial Content",
                    {{"Content-Range", "bytes " + std::to_string(first) + "-" +
                                           std::to_string(last) + "/" + std::to_string(size)},
                     {"Content-Length", std::to_string(last - first + 1)},
                     {"ETag", "\"n\""}})))
                return;
            c.send(std::string_view(body).substr(first, 1000));
            // Counted after the bytes were sent, so a count of 2 means that both parts have had
            // their answer begun.
            ++holding;
            // Longer than the 20 s the program is given to stop, so that the signal ends the run
            // and not the server.
            c.wait_for(std::chrono::seconds(60));
            return;
        }
        serve_resource(req, c, body, o);
    });
    scoped_temp_dir dir;
    const std::vector<std::string> args = {rapello_test::rapello_testbin(), server.url("/f"),
                                           dir.file("f"), "--parts", "2"};
    rapello_test::child_process first;
    ASSERT_TRUE(first.start(args, fast_options(dir.path()))) << first.error();
    // Signalled any earlier, the run might have no second part under way yet.
    ASSERT_TRUE(eventually([&] { return holding.load() == 2; }));
    ASSERT_TRUE(first.send_signal(SIGINT));
    // 130 is 128 + SIGINT, which is 2.
    ASSERT_EQ(first.wait(20).status, 130);
    // Released after the first run has exited, so none of its parts could be served in full; the
    // second run is then answered normally.
    hold = false;
    const std::string kept = read_file(dir.file("f"));
    // Without this file there would be nothing to resume, and the run with --no-resume would prove
    // nothing.
    ASSERT_TRUE(path_exists(dir.file("f.rapello")));

    std::vector<std::string> again = args;
    again.push_back("--no-resume");
    const auto r = run_program(again, fast_options(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    // The name f is still taken, so the fresh download is saved beside it as f_1.
    EXPECT_EQ(read_file(dir.file("f_1")), body);
    EXPECT_EQ(read_file(dir.file("f")), kept);
    EXPECT_TRUE(path_exists(dir.file("f.rapello")));
}

TEST(options, an_extra_ca_is_trusted_only_when_given) {
    const auto& ca = rapello_test::shared_test_ca();
    ASSERT_TRUE(ca.ok) << ca.error;
    scoped_temp_dir root;
    const std::string body = rapello_test::make_pattern(2 * mib, 53);
    rapello_test::write_file(root.file("f.bin"), body);
    rapello_test::nginx_options opts;
    opts.root = root.path();
    opts.https = true;
    opts.cert = ca.server_pem;
    opts.key = ca.server_key;
    rapello_test::nginx_server server(opts);
    // Asked before ok(), so that a machine without nginx skips the test and does not fail it.
    if (server.missing()) GTEST_SKIP() << "nginx not installed";
    ASSERT_TRUE(server.ok()) << server.error();
    scoped_temp_dir out;
    rapello_test::write_file(out.file("empty.pem"), "no certificate here\n");
    // A link is followed to what it names, which must still be a regular file.
    ASSERT_EQ(mkfifo(out.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink(ca.ca_pem.c_str(), out.file("ca-link.pem").c_str()), 0);
    // Nothing opens this FIFO for writing, so a plain blocking open to read it would hang; the
    // program has to look at the kind of file first.
    ASSERT_EQ(symlink(out.file("fifo").c_str(), out.file("fifo-link.pem").c_str()), 0);
    ASSERT_EQ(symlink(out.path().c_str(), out.file("folder-link.pem").c_str()), 0);
    // A certificate that does not verify ends in "Unknown Error", a CA file that cannot be used in
    // "File Error" with its cause. The row with another CA shows that adding one does not turn
    // verification off.
    const struct {
        const char* name;
        std::vector<std::string> extra;
        int status;
        const char* message;
        const char* cause;
    } cases[] = {
        {"built-in roots only", {}, 1, "\n\tUnknown Error...\n", ""},
        {"the test CA added", {"--ca-certificate", ca.ca_pem}, 0, "", ""},
        {"another CA added",
         {"--ca-certificate=" + ca.other_ca_pem},
         1,
         "\n\tUnknown Error...\n",
         ""},
        {"a file without a certificate",
         {"--ca-certificate", out.file("empty.pem")},
         1,
         "\n\tFile Error...\n",
         "no PEM certificate in"},
        {"the test CA through a link", {"--ca-certificate", out.file("ca-link.pem")}, 0, "", ""},
        {"a link to a FIFO",
         {"--ca-certificate", out.file("fifo-link.pem")},
         1,
         "\n\tFile Error...\n",
         "fifo-link.pem': not a regular file"},
        {"a link to a folder",
         {"--ca-certificate", out.file("folder-link.pem")},
         1,
         "\n\tFile Error...\n",
         "folder-link.pem': Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case saves under its own name, so no run meets a file left by an earlier one.
        std::vector<std::string> args = {rapello_test::rapello_testbin(), server.url("/f.bin"),
                                         out.file(c.name)};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto r = run_program(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            // Compared inside EXPECT_TRUE, so a mismatch does not print two bodies of 2 MiB.
            EXPECT_TRUE(read_file(out.file(c.name)) == body);
        } else {
            EXPECT_EQ(r.out, c.message);
            EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
        }
    }
}

}  // namespace
}  // namespace rapello_e2e
