/*
 * Runs the built program as a child process and checks what its caller sees: standard output,
 * standard error, the exit status and the files left behind. Tests that transfer or must refuse to
 * transfer start a loopback fault_server, whose handler answers the child and whose recorded
 * requests show whether a refused run reached the network. The child mostly works inside a scoped
 * temporary folder, so a stray file shows up as an extra entry there. Successful runs are expected
 * to exit with 0, refused arguments with 2, and file or transfer failures with 1.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fault_server.h"
#include "process.h"
#include "rapello/cli.h"

namespace rapello {
namespace {

using rapello_test::run_options;
using rapello_test::run_program;

// A loopback port that nothing listens on.
int closed_port() {
    // The zeroed address leaves sin_port at 0, so bind has the kernel pick a free port. The socket
    // never listens and is closed before the return, so a connection to that port is refused. Use
    // the number at once, as the kernel may hand the port out again.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // getsockname reads len as the room available before it writes the real length back, so it has
    // to be set first.
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    // The port is kept in network byte order, while the caller prints it as a decimal number in a
    // URL.
    return ntohs(addr.sin_port);
}

// Names come in the order readdir gives them, which is unspecified, so callers compare against an
// empty folder or a single name. Hidden files are listed too. The folder must exist.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d)) {
        // The copy is needed because the next readdir may overwrite the entry.
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    return names;
}

TEST(invocation, version_and_help) {
    for (const char* flag : {"-v", "--version"}) {
        const auto r = run_program({rapello_test::rapello_bin(), flag});
        // The comparison is exact: a newline after the number would fail it.
        EXPECT_EQ(r.out, "1.0.0");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
    }
    // -h the usage text as it always was; --help the same and the options.
    for (const char* flag : {"-h", "--help"}) {
        const auto r = run_program({rapello_test::rapello_bin(), flag});
        // The second character tells the flags apart: it is 'h' in "-h" and '-' in "--help".
        EXPECT_EQ(r.out, flag[1] == 'h' ? help_text() : full_help_text());
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(r.out.rfind(help_text(), 0), 0u);
        EXPECT_EQ(r.status, 0);
    }
}

TEST(invocation, argument_errors_touch_nothing) {
    // No case should get this far. The server is here so that a connection which does send a
    // request is recorded and fails the check after the loop.
    rapello_test::fault_server server(
        [](const rapello_test::http_request&, rapello_test::connection& c) { c.close(); });
    const std::string url = server.url("/f");
    // The server's own address without its scheme: refused before any
    // connection, and a numeric host is never looked up.
    const std::string schemeless = url.substr(url.find("://") + 3);
    // In order: an option that is refused, a missing value, the same after a URL and a path, a
    // word for a number, a number too big for 32 bits, an empty value, digits with a letter after
    // them, a URL without a scheme, an unknown option, and a second path after the first.
    const std::vector<std::vector<std::string>> cases = {{"-V"},
                                                         {"--parts"},
                                                         {url, "out.bin", "--parts"},
                                                         {url, "out.bin", "--parts", "many"},
                                                         {url, "out.bin", "--parts", "99999999999"},
                                                         {url, "out.bin", "--parts", ""},
                                                         {url, "out.bin", "--parts", "5x"},
                                                         {schemeless, "out.bin"},
                                                         {url, "--mirror", "4"},
                                                         {url, "out.bin", "more.bin"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0] + " ... " + args.back());
        // A new folder for each case keeps a file left by one from being blamed on the next.
        rapello_test::scoped_temp_dir dir;
        std::vector<std::string> argv = {rapello_test::rapello_bin()};
        argv.insert(argv.end(), args.begin(), args.end());
        run_options opts;
        opts.cwd = dir.path();
        const auto r = run_program(argv, opts);
        EXPECT_EQ(r.out, "\n\tArgument Error...\n");
        EXPECT_EQ(r.status, 2);
        // Only the presence of a message is checked, since its wording differs from case to case.
        EXPECT_NE(r.err, "");
        EXPECT_TRUE(entries(dir.path()).empty());
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(invocation, an_output_file_that_cannot_be_created_sends_no_request) {
    rapello_test::fault_server server(
        [](const rapello_test::http_request&, rapello_test::connection& c) { c.close(); });
    rapello_test::scoped_temp_dir dir;
    // The parent folders of the first path do not exist, and the program is expected to report
    // that instead of creating them.
    const std::string paths[] = {dir.file("missing/folder/out.bin"), ""};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const auto r = run_program({rapello_test::rapello_bin(), server.url("/f"), path});
        EXPECT_EQ(r.out, "\n\tFile Error...\n");
        EXPECT_EQ(r.status, 1);
        // This is the system's text for ENOENT, so the message has to carry the cause and not just
        // the fact of a failure.
        EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
    }
    // The output has to be opened before the URL is asked for; the other order would leave a
    // request here.
    EXPECT_TRUE(server.requests().empty());
}

TEST(invocation, an_unreachable_host_leaves_no_file) {
    rapello_test::scoped_temp_dir dir;
    const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/f";
    const auto r = run_program({rapello_test::rapello_bin(), url, dir.file("out.bin")});
    EXPECT_EQ(r.out, "\n\tUnknown Error...\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("rapello: "), std::string::npos);
    // Both names are checked because a failed connection must leave neither the output nor the
    // .rapello file beside it.
    EXPECT_FALSE(rapello_test::path_exists(dir.file("out.bin")));
    EXPECT_FALSE(rapello_test::path_exists(dir.file("out.bin.rapello")));
}

TEST(invocation, interactive_run_reads_the_prompts_and_pauses) {
    rapello_test::scoped_temp_dir dir;
    // Declared before the server, so it is destroyed after it: the handler holds body by
    // reference.
    const std::string body = rapello_test::make_pattern(3000, 5);
    rapello_test::fault_server server(
        [&](const rapello_test::http_request& req, rapello_test::connection& c) {
            rapello_test::serve_resource(req, c, body);
        });
    run_options opts;
    opts.cwd = dir.path();
    // Four lines answer in turn: the URL, the path with blanks on both sides, 3 parts, and an
    // empty line that ends the pause.
    opts.stdin_data = server.url("/f") + "\n  spaced name.bin \n3\n\n";
    const auto r = run_program({rapello_test::rapello_bin()}, opts);
    // The answers are not echoed here, so the prompts follow one another with no line break
    // between them.
    const std::string prompts =
        banner_text() +
        "\n\tEnter http/https URL : \tEnter output file path (empty: the current folder) : "
        "\tEnter number of parts (max=20, default=5) : ";
    const std::string pause = "\n\tPress Enter to exit...\n";
    EXPECT_EQ(r.out.rfind(prompts, 0), 0u) << r.out;
    // An assertion and not an expectation: with a shorter output the subtraction below would wrap
    // around.
    ASSERT_GE(r.out.size(), pause.size());
    EXPECT_EQ(r.out.substr(r.out.size() - pause.size()), pause);
    EXPECT_EQ(r.status, 0) << r.err;
    // The blanks of the typed name stay; only the last one is made safe.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"  spaced name.bin_"});
    EXPECT_EQ(rapello_test::read_file(dir.file("  spaced name.bin_")), body);
}

// Serves body at every path but /missing, which is a 404.
rapello_test::handler body_or_missing(const std::string& body) {
    // body is captured by copy, so the handler does not depend on how long the caller's string
    // lives.
    return [body](const rapello_test::http_request& req, rapello_test::connection& c) {
        if (req.target == "/missing") {
            // A length of 0 tells the client that no body follows, so it does not wait for one.
            c.send(rapello_test::response_head(404, "Not Found", {{"Content-Length", "0"}}));
            return;
        }
        rapello_test::serve_resource(req, c, body);
    };
}

TEST(invocation, several_urls_are_fetched_in_turn) {
    const std::string body = rapello_test::make_pattern(1 << 20, 7);
    rapello_test::fault_server server(body_or_missing(body));
    const std::string a = server.url("/a.bin"), b = server.url("/b.bin");
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* folder;  // where the files go, inside the run's folder
        int status;
    } cases[] = {
        // A failure does not stop the next URL; it makes the status 1.
        {"the current folder", {a, server.url("/missing"), b, "-n", "2"}, "", 1},
        {"a folder PATH", {a, "sub", b}, "sub", 0},
        {"--directory", {"-d", "sub", a, b}, "sub", 0},
        {"-d and a PATH", {a, "-d", "sub", "in/", b}, "sub/in", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rapello_test::scoped_temp_dir dir;
        // Both folders are made for every case, needed or not. "sub" has to exist for the run to
        // take it as a folder and not as the name of an output file.
        mkdir(dir.file("sub").c_str(), 0755);
        mkdir(dir.file("sub/in").c_str(), 0755);
        std::vector<std::string> argv = {rapello_test::rapello_bin()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        run_options opts;
        opts.cwd = dir.path();
        const auto r = run_program(argv, opts);
        EXPECT_EQ(r.status, c.status) << r.err;
        // With "sub/in" this gives the run's folder plus "/sub/in/"; an empty entry stands for the
        // run's folder itself.
        const std::string folder = *c.folder ? dir.file(c.folder) + "/" : dir.path() + "/";
        EXPECT_EQ(rapello_test::read_file(folder + "a.bin"), body);
        // In the first case this URL comes after the failing one, so the file proves that the run
        // went on.
        EXPECT_EQ(rapello_test::read_file(folder + "b.bin"), body);
        if (c.status != 0) {
            EXPECT_NE(r.err.find("HTTP 404 Not Found for " + server.url("/missing")),
                      std::string::npos)
                << r.err;
        }
    }
}

TEST(invocation, output_and_the_configuration_file) {
    const std::string body = rapello_test::make_pattern(1 << 20, 8);
    rapello_test::fault_server server(body_or_missing(body));
    rapello_test::scoped_temp_dir dir;
    // mkdir creates one level at a time, so the outer folder comes first.
    mkdir(dir.file("cfg").c_str(), 0755);
    mkdir(dir.file("cfg/rapello").c_str(), 0755);
    rapello_test::write_file(dir.file("cfg/rapello/config"), "# every run\nquiet\nparts 2\n");
    run_options opts;
    opts.cwd = dir.path();
    // The three runs below share these options, and with them the folder and the configuration
    // file.
    opts.env_set = {{"XDG_CONFIG_HOME", dir.file("cfg")}};
    // -o before the URL, the file's quiet: not a word.
    auto r = run_program({rapello_test::rapello_bin(), "-o", "x.bin", server.url("/f.bin")}, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    // Joining the two streams lets one check show that both are empty.
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(rapello_test::read_file(dir.file("x.bin")), body);
    // Without the file, the run says where the server's name put the bytes.
    r = run_program({rapello_test::rapello_bin(), "--no-config", server.url("/f.bin")}, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("saving as 'f.bin'"), std::string::npos) << r.err;
    EXPECT_EQ(rapello_test::read_file(dir.file("f.bin")), body);
    // A line it cannot use is refused before any request.
    const std::size_t asked = server.requests().size();
    rapello_test::write_file(dir.file("cfg/rapello/config"), "quiet\nmirror 4\n");
    r = run_program({rapello_test::rapello_bin(), server.url("/g.bin")}, opts);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "\n\tArgument Error...\n");
    EXPECT_NE(
        r.err.find("rapello: " + dir.file("cfg/rapello/config") + ":2: unknown option '--mirror'"),
        std::string::npos)
        << r.err;
    // The earlier runs did send requests, so the count is compared with the one taken before this
    // run.
    EXPECT_EQ(server.requests().size(), asked);
}

TEST(invocation, an_empty_path_at_the_prompt_is_the_current_folder) {
    const std::string body = rapello_test::make_pattern(1 << 20, 9);
    rapello_test::fault_server server(body_or_missing(body));
    rapello_test::scoped_temp_dir dir;
    run_options opts;
    opts.cwd = dir.path();
    // The first newline ends the URL. The other three are empty answers to the path, the number of
    // parts and the pause.
    opts.stdin_data = server.url("/served.iso") + "\n\n\n\n";
    const auto r = run_program({rapello_test::rapello_bin()}, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("saving as 'served.iso'"), std::string::npos) << r.err;
    // The exact list also shows that no working file is left beside the download.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"served.iso"});
    EXPECT_EQ(rapello_test::read_file(dir.file("served.iso")), body);
}

TEST(invocation, interactive_bad_part_count_or_url) {
    // A refused answer ends the questions, so the input after it holds only the empty line for the
    // pause: the first case fails at the third prompt, the second at the first.
    const struct {
        const char* input;
        const char* cause;
    } cases[] = {
        {"http://127.0.0.1:9/f\nout.bin\nlots\n\n",
         "rapello: the number of parts must be a whole number\n"},
        {"127.0.0.1:9/f\n\n",
         "rapello: only http:// and https:// URLs are downloaded, not '127.0.0.1...'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        run_options opts;
        opts.stdin_data = c.input;
        rapello_test::scoped_temp_dir dir;
        opts.cwd = dir.path();
        const auto r = run_program({rapello_test::rapello_bin()}, opts);
        EXPECT_NE(r.out.find("\n\tArgument Error...\n\n\tPress Enter to exit..."),
                  std::string::npos)
            << r.out;
        // The whole stream is compared, so the refusal has to be the only message: an attempt to
        // connect would add or change text.
        EXPECT_EQ(r.err, c.cause);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(entries(dir.path()).empty());
    }
}

// A prompt takes a line of 64 KiB at most: an endless standard input
// (/dev/zero) or a longer line is refused at once, and the pause after it
// reads no more than that either.
TEST(invocation, prompt_lines_are_bounded) {
    // One character over the limit, against exactly the limit below. The second has to pass the
    // length check and be refused only for not being a number.
    const std::string long_line(prompt_line_limit + 1, 'x');
    const std::string fits(prompt_line_limit, 'x');
    const struct {
        const char* name;
        std::string input;
        bool from_dev_zero;
        const char* cause;
    } cases[] = {
        {"/dev/zero", "", true, "rapello: the URL is longer than 64 KiB\n"},
        {"the URL", "http://" + long_line + "\n", false,
         "rapello: the URL is longer than 64 KiB\n"},
        {"the path", "http://127.0.0.1:9/f\n" + long_line + "\n", false,
         "rapello: the output file path is longer than 64 KiB\n"},
        {"the part count", "http://127.0.0.1:9/f\nout\n" + long_line + "\n", false,
         "rapello: the number of parts is longer than 64 KiB\n"},
        {"a part count of 64 KiB", "http://127.0.0.1:9/f\nout\n" + fits + "\n", false,
         "rapello: the number of parts must be a whole number\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_options opts;
        opts.stdin_data = c.input;
        // Should the program go on reading /dev/zero, the run ends by timeout and fails the test
        // instead of hanging it.
        opts.timeout_s = 30;
        rapello_test::scoped_temp_dir dir;
        opts.cwd = dir.path();
        // The shell is needed only to redirect standard input. The program's path arrives as $0,
        // the first argument after the command string, and exec replaces the shell, so the status
        // is the program's own.
        const std::vector<std::string> args =
            c.from_dev_zero ? std::vector<std::string>{"sh", "-c", "exec \"$0\" < /dev/zero",
                                                       rapello_test::rapello_bin()}
                            : std::vector<std::string>{rapello_test::rapello_bin()};
        const auto r = run_program(args, opts);
        EXPECT_FALSE(r.timed_out);
        EXPECT_NE(r.out.find("\n\tArgument Error...\n\n\tPress Enter to exit..."),
                  std::string::npos);
        EXPECT_EQ(r.err, c.cause);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(entries(dir.path()).empty());
    }
}

TEST(invocation, interactive_run_on_a_terminal) {
    rapello_test::fault_server server(
        [](const rapello_test::http_request& req, rapello_test::connection& c) {
            rapello_test::serve_resource(req, c, std::string(3000, 'z'));
        });
    rapello_test::scoped_temp_dir dir;
    // The working folder is set by cd in the shell. The answers are the URL, a path with blanks, 2
    // parts and an empty line for the pause.
    const auto r = rapello_test::run_in_pty(
        {"/bin/sh", "-c", "cd '" + dir.path() + "' && exec " + rapello_test::rapello_bin()},
        {server.url("/r"), " out .bin", "2", ""}, 60);
    EXPECT_EQ(r.status, 0) << r.out;
    // A terminal by default echoes what is typed and alters line ends, so only pieces within one
    // line are looked for.
    EXPECT_NE(r.out.find("Enter number of parts (max=20, default=5) : "), std::string::npos);
    EXPECT_NE(r.out.find("Press Enter to exit..."), std::string::npos);
    EXPECT_EQ(rapello_test::read_file(dir.file(" out .bin")), std::string(3000, 'z'));
}

}  // namespace
}  // namespace rapello
