// The controls of a fetch users bring from other downloaders: taking up a
// partial file, skipping an existing one, the server's time on the file,
// retries and time-outs, and failures that no retry mends ending at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "e2e_support.h"

namespace rapello_e2e {
namespace {

using rapello_test::read_file;
using rapello_test::run_program;
using rapello_test::scoped_temp_dir;
using rapello_test::serve_resource;
using rapello_test::write_file;

constexpr std::uint64_t mib = 1048576;

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The first byte a "bytes=a-b" or "bytes=a-" header asks for.
std::uint64_t range_start(const std::string& range) {
    return std::stoull(range.substr(std::string("bytes=").size()));
}

TEST(fetch_controls, continue_takes_up_a_file_another_program_left) {
    const std::uint64_t size = 3 * mib + 5;
    const std::string body = rapello_test::make_pattern(size, 71);
    const std::string etag = "\"v1\"";
    const struct {
        const char* name;
        std::string found;      // the file as the other program left it
        bool ranges;            // the server allows byte ranges
        const char* then_etag;  // the ETag after the first answer; empty: the same
        int status;
        std::string file;   // the file at the end
        const char* said;   // on standard error
        bool fetched;       // a range was asked after the probe
        bool control_left;  // the control file stays, for the same command to go on
    } cases[] = {
        {"a partial file", body.substr(0, mib + 3), true, "", 0, body,
         "nothing can vouch that they are the resource's", true, false},
        {"an empty file", "", true, "", 0, body, "", true, false},
        {"a complete file", body, true, "", 0, body, "is complete already", false, false},
        {"a longer file", body + "xyz", true, "", 1, body + "xyz", "more than the resource's",
         false, false},
        {"changed on the server", body.substr(0, mib + 3), true, "\"v2\"", 1,
         body.substr(0, mib + 3), "downloads it afresh into", true, true},
        {"no ranges", body.substr(0, mib + 3), false, "", 1, body.substr(0, mib + 3),
         "the server does not allow byte ranges; it is left as it is", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> answers{0};
        // An empty file is a download from byte 0: the probe's answer is the
        // first part, held until the others have answered.
        rapello_test::lead_gate gate(2, program_has_read);
        rapello_test::fault_server server([&](const http_request& req, connection& conn) {
            rapello_test::resource_options opts =
                c.found.empty() ? gate.options() : rapello_test::resource_options{};
            opts.accept_ranges = c.ranges;
            opts.etag = answers++ == 0 || *c.then_etag == '\0' ? etag : c.then_etag;
            serve_resource(req, conn, body, opts);
        });
        scoped_temp_dir dir;
        write_file(dir.file("f.bin"), c.found);
        std::vector<std::string> args = {rapello_test::rapello_bin(),
                                         server.url("/f.bin"),
                                         dir.file("f.bin"),
                                         "--parts",
                                         "3",
                                         "--continue"};
        const auto r = run_program(args, release_options(dir.path()));
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(read_file(dir.file("f.bin")) == c.file);
        // Never another name: the file named is the one taken up or left.
        EXPECT_EQ(rapello_test::path_exists(dir.file("f.bin.rapello")), c.control_left);
        EXPECT_EQ(rapello_test::listing(dir.path()).size(), c.control_left ? 2u : 1u);
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        const auto requests = server.requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.size() > 1, c.fetched);
        // After the probe, no byte the file held is asked for, and every
        // range carries the first answer's validator.
        for (std::size_t i = 1; i < requests.size(); ++i) {
            SCOPED_TRACE(requests[i].header("Range"));
            EXPECT_GE(range_start(requests[i].header("Range")), c.found.size());
            EXPECT_EQ(requests[i].header("If-Range"), etag);
        }
    }
}

TEST(fetch_controls, without_continue_an_existing_file_is_never_written) {
    const std::string body = rapello_test::make_pattern(2 * mib, 72);
    rapello_test::fault_server server(
        [&](const http_request& req, connection& conn) { serve_resource(req, conn, body); });
    scoped_temp_dir dir;
    const std::string found = body.substr(0, 1000);
    write_file(dir.file("f.bin"), found);
    const auto r = run_program(
        download_args(rapello_test::rapello_bin(), server.url("/f.bin"), dir.file("f.bin"), 2),
        release_options(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(dir.file("f.bin")) == found);
    EXPECT_TRUE(read_file(dir.file("f_1.bin")) == body);
}

TEST(fetch_controls, skip_existing_downloads_nothing_and_succeeds) {
    const std::string body = rapello_test::make_pattern(mib, 73);
    const struct {
        const char* name;
        bool folder;  // PATH is a folder: the server's name is the file's
        bool quiet;
        std::size_t requests;
    } cases[] = {
        {"the PATH given", false, false, 0},
        {"the server's name in a folder", true, false, 1},
        {"quiet", false, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rapello_test::fault_server server(
            [&](const http_request& req, connection& conn) { serve_resource(req, conn, body); });
        scoped_temp_dir dir;
        write_file(dir.file("f.bin"), "mine");
        std::vector<std::string> args = {rapello_test::rapello_bin(), server.url("/f.bin"),
                                         c.folder ? dir.path() : dir.file("f.bin"),
                                         "--skip-existing"};
        if (c.quiet) args.push_back("--quiet");
        const auto r = run_program(args, release_options(dir.path()));
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dir.file("f.bin")), "mine");
        EXPECT_EQ(rapello_test::listing(dir.path()).size(), 1u);
        EXPECT_EQ(server.requests().size(), c.requests);
        EXPECT_EQ(r.out, "");
        if (c.quiet) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find("exists: not downloaded"), std::string::npos) << r.err;
        }
    }
}

TEST(fetch_controls, remote_time_is_the_servers_last_modified) {
    const std::string body = rapello_test::make_pattern(2 * mib, 74);
    // 2015-10-21 07:28:00 UTC.
    const long long stamp = 1445412480;
    const struct {
        const char* name;
        bool remote_time;
        bool length;  // false: the single stream, to the connection's end
    } cases[] = {
        {"in parts", true, true},
        {"as one stream", true, false},
        {"not asked for", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rapello_test::fault_server server([&](const http_request& req, connection& conn) {
            rapello_test::resource_options opts;
            opts.last_modified = "Wed, 21 Oct 2015 07:28:00 GMT";
            opts.send_length = c.length;
            opts.accept_ranges = c.length;
            serve_resource(req, conn, body, opts);
        });
        scoped_temp_dir dir;
        std::vector<std::string> args = {rapello_test::rapello_bin(), server.url("/f.bin"),
                                         dir.file("f.bin")};
        if (c.remote_time) args.push_back("--remote-time");
        const auto r = run_program(args, release_options(dir.path()));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(dir.file("f.bin")) == body);
        struct stat st {};
        ASSERT_EQ(::stat(dir.file("f.bin").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime == stamp, c.remote_time) << st.st_mtime;
    }
}

// The fast test build: only the pauses between attempts are shorter, so
// that the release's count of attempts is seen without waiting 15 s.
TEST(fetch_controls, retries_count_the_attempts_after_the_first) {
    const std::uint64_t size = 2 * mib;
    const std::string body = rapello_test::make_pattern(size, 75);
    const struct {
        const char* name;
        std::vector<std::string> retries;
        bool probe;  // the probe fails, else the second part does
        std::size_t attempts;
    } cases[] = {
        {"the probe, by default", {}, true, 5},
        {"the probe, none", {"--retries", "0"}, true, 1},
        {"the probe, two", {"--retries=2"}, true, 3},
        {"a part, one", {"--retries", "1"}, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A part: the one part's answer, the probe's, is cut after its first
        // bytes, and every request for the rest is answered 500.
        std::atomic<std::size_t> failed{0};
        rapello_test::fault_server server([&](const http_request& req, connection& conn) {
            if (c.probe == (req.header("Range") == "bytes=0-")) {
                ++failed;
                conn.send(rapello_test::response_head(500, "Oops", {{"Content-Length", "0"}}));
                return;
            }
            rapello_test::resource_options opts;
            opts.cut_after = 100000;
            serve_resource(req, conn, body, opts);
        });
        scoped_temp_dir dir;
        std::vector<std::string> args =
            download_args(rapello_test::rapello_testbin(), server.url("/f"), dir.file("f"), 1);
        args.insert(args.end(), c.retries.begin(), c.retries.end());
        const auto r = run_program(args, fast_options(dir.path()));
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(failed.load(), c.attempts);
        EXPECT_NE(r.err.find("HTTP 500 Internal Server Error"), std::string::npos) << r.err;
    }
}

// Under a total rate cap that holds the connections back, each one's pace
// is the cap's share: no work moves, the parts' requests are all the run
// asks. One that a server paces slowly under a cap it never reaches is
// still relieved. The release build, so that every limit is the shipped
// one; the lead gate settles who brings which bytes.
TEST(fetch_controls, a_binding_rate_cap_moves_no_work) {
    const struct {
        const char* name;
        std::uint64_t size;
        const char* limit;
        // The server sends 16 KiB chunks with this pause between them, the
        // third part's answer with slow_delay: unthrottled, or 8 MiB/s a
        // connection and an eighth of that.
        int delay_ms, slow_delay_ms;
        bool moves;
        // Where the cap's pauses made a connection look slow, a split or
        // a replacement came in about half the runs: three catch it.
        int runs;
    } cases[] = {
        {"a cap the connections reach", 8 * mib, "4M", 0, 0, false, 3},
        {"a cap far above what the server gives", 16 * mib, "100M", 2, 16, true, 1},
    };
    for (const auto& c : cases)
        for (int run = 0; run < c.runs; ++run) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(run);
            const std::string body = rapello_test::make_pattern(c.size, 79);
            const std::uint64_t third = c.size / 4 * 2;
            rapello_test::lead_gate gate(3, program_has_read);
            rapello_test::fault_server server([&](const http_request& req, connection& conn) {
                rapello_test::resource_options o = gate.options();
                const std::string range = req.header("Range");
                const bool slow = !range.empty() && range_start(range) == third;
                o.chunk_delay = std::chrono::milliseconds(slow ? c.slow_delay_ms : c.delay_ms);
                serve_resource(req, conn, body, o);
            });
            scoped_temp_dir dir;
            std::vector<std::string> args =
                download_args(rapello_test::rapello_bin(), server.url("/f"), dir.file("f"), 4);
            args.insert(args.end(), {"--limit-rate", c.limit, "--verbose"});
            const auto r = run_program(args, release_options(dir.path()));
            ASSERT_FALSE(r.timed_out);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_file(dir.file("f")), body);
            const std::size_t moves = count_of(r.err, " split: ") + count_of(r.err, " replace: ");
            if (c.moves) {
                EXPECT_GT(moves, 0u) << r.err;
            } else {
                EXPECT_EQ(moves, 0u) << r.err;
                // One connection a part: the probe's brings the first part's
                // first mebibyte and then asks its rest, each other part asks
                // once.
                EXPECT_EQ(count_of(r.err, " request GET "), 5u) << r.err;
                EXPECT_EQ(server.connections_accepted(), 4u);
            }
        }
}

// A server that accepts and then sends nothing, or a head and then
// nothing: --timeout fails the attempt after that long, however the fast
// build's own limit is set.
TEST(fetch_controls, timeout_fails_a_connection_that_receives_nothing) {
    const struct {
        const char* name;
        bool head;
        const char* cause;
    } cases[] = {
        {"no answer", false, "127.0.0.1 did not answer within 1 s"},
        {"a head, then nothing", true, "127.0.0.1 sent nothing for 1 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rapello_test::fault_server server([&](const http_request&, connection& conn) {
            if (c.head)
                conn.send(rapello_test::response_head(200, "OK", {{"Content-Length", "1000000"}}));
            conn.wait_for(std::chrono::seconds(20));
        });
        scoped_temp_dir dir;
        const auto r = run_program({rapello_test::rapello_bin(), server.url("/f"), dir.file("f"),
                                    "--timeout", "1", "--retries", "0", "--verbose"},
                                   release_options(dir.path()));
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

// A raw loopback listener for what no HTTP server says: the handler gets
// each accepted socket once the client's first bytes came.
class raw_listener {
public:
    explicit raw_listener(std::function<void(int)> handler, int backlog = 8)
        : handler_(std::move(handler)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(fd_, backlog) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            return;
        port_ = ntohs(a.sin_port);
        if (handler_) thread_ = std::thread([this] { run(); });
    }
    ~raw_listener() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    int accepted() const { return accepted_.load(); }

private:
    void run() {
        while (!stop_) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            ++accepted_;
            char buffer[4096];
            if (::recv(c, buffer, sizeof buffer, 0) > 0) handler_(c);
            ::close(c);
        }
    }
    std::function<void(int)> handler_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// A listener whose queue is full and that accepts nothing: the kernel drops
// every further SYN, so a connection is never made. --connect-timeout gives
// up after that long, however the fast build's own limit is set.
TEST(fetch_controls, connect_timeout_gives_up_a_connection_not_made) {
    raw_listener full(nullptr, 0);
    std::vector<int> queued;
    for (int i = 0; i < 4; ++i) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(full.port()));
        // Non-blocking: EINPROGRESS for those the queue cannot take.
        (void)::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        queued.push_back(s);
    }
    scoped_temp_dir dir;
    const auto r = run_program(
        {rapello_test::rapello_testbin(), "http://127.0.0.1:" + std::to_string(full.port()) + "/f",
         dir.file("f"), "--connect-timeout", "1", "--retries", "0", "--verbose"},
        fast_options(dir.path()));
    for (const int s : queued) ::close(s);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("rapello: 127.0.0.1 did not answer within 1 s (no connection)"),
              std::string::npos)
        << r.err;
}

// What another attempt would meet again ends the run of the build as it
// ships at once, with its cause: the trace shows no retry, the server (where
// there is one) one request. The wall clock only bounds the run.
TEST(fetch_controls, failures_no_retry_mends_end_at_once) {
    int closed_port = 0;
    {
        raw_listener gone(nullptr);
        closed_port = gone.port();
    }
    // A fatal protocol_version alert, as a server that speaks only TLS 1.0
    // sends it to a client that asks for 1.2 at least.
    raw_listener tls_1_0([](int c) {
        const unsigned char alert[] = {21, 3, 1, 0, 2, 2, 70};
        ::send(c, alert, sizeof alert, MSG_NOSIGNAL);
    });
    std::string pad;
    for (int i = 0; i < 400; ++i)
        pad += "X-Pad-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
    raw_listener huge([&pad](int c) {
        const std::string head = "HTTP/1.1 200 OK\r\n" + pad + "Content-Length: 0\r\n\r\n";
        ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
    });
    const struct {
        const char* name;
        std::string url;
        std::string cause;
        const raw_listener* server;
    } cases[] = {
        {"a refused connection", "http://127.0.0.1:" + std::to_string(closed_port) + "/f",
         "connection refused by 127.0.0.1:" + std::to_string(closed_port), nullptr},
        {"a protocol-version alert", "https://127.0.0.1:" + std::to_string(tls_1_0.port()) + "/f",
         "the TLS handshake with 127.0.0.1:" + std::to_string(tls_1_0.port()) +
             " failed: tlsv1 alert protocol version",
         &tls_1_0},
        {"headers too large", "http://127.0.0.1:" + std::to_string(huge.port()) + "/f",
         "the response head from 127.0.0.1 is too large (", &huge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scoped_temp_dir dir;
        rapello_test::run_options opts = release_options(dir.path());
        opts.timeout_s = 10;
        const auto started = std::chrono::steady_clock::now();
        const auto r =
            run_program({rapello_test::rapello_bin(), c.url, dir.file("f"), "--verbose"}, opts);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("rapello: " + c.cause), std::string::npos) << r.err;
        EXPECT_EQ(count_of(r.err, " retry in "), 0u) << r.err;
        // A probe made again before it went out (a handshake slower than the
        // warm-up wait makes the server look far) asked nothing the first time.
        EXPECT_EQ(count_of(r.err, "#0 request GET") - count_of(r.err, "again before it went out"),
                  1u)
            << r.err;
        if (c.server != nullptr) {
            // A handshake slower than the warm-up wait (a sanitizer build)
            // also has the other parts' connections set up: at most four
            // before the length is known, and none of them asked again.
            EXPECT_GE(c.server->accepted(), 1);
            EXPECT_LE(c.server->accepted(), 5);
        }
        EXPECT_LT(seconds, 5.0);
        EXPECT_TRUE(rapello_test::listing(dir.path()).empty());
    }
}

// A name that does not resolve, inside a network namespace of loopback
// alone: once with no resolver to ask (the system's, unreachable from
// there), once through a resolver on 127.0.0.1:53 that answers NXDOMAIN,
// made the only one by a private resolv.conf mounted over the system's.
TEST(fetch_controls, a_name_that_does_not_resolve_ends_at_once) {
    if (run_program({"unshare", "-n", "-m", "true"}).status != 0)
        GTEST_SKIP() << "unshare -n -m is not allowed here";
    scoped_temp_dir dir;
    // Every query answered NXDOMAIN (RCODE 3), its question (and any EDNS
    // record after it) repeated. It ends when the program's run has.
    write_file(dir.file("nxdomain.py"),
               "import socket, sys\n"
               "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
               "s.bind(('127.0.0.1', 53))\n"
               "s.settimeout(20)\n"
               "open(sys.argv[1], 'w').close()\n"
               "while True:\n"
               "    q, a = s.recvfrom(4096)\n"
               "    s.sendto(q[:2] + bytes([0x81, 0x83]) + q[4:6] + bytes(4) + q[10:], a)\n"
               "    open(sys.argv[1] + '.answered', 'w').close()\n");
    write_file(dir.file("resolv.conf"), "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n");
    const std::string in_namespace = "ip link set lo up && exec \"$@\"";
    const std::string with_resolver =
        "ip link set lo up && mount --bind \"$RESOLV\" /etc/resolv.conf || exit 99;"
        " python3 \"$NXDOMAIN\" \"$READY\" </dev/null >/dev/null 2>&1 & dns=$!;"
        " for i in $(seq 50); do [ -e \"$READY\" ] && break; sleep 0.1; done;"
        " \"$@\"; status=$?; kill $dns; exit $status";
    const struct {
        const char* name;
        std::vector<std::string> wrap;
        bool answered;  // the loopback resolver answered
    } cases[] = {
        {"no resolver", {"unshare", "-n", "sh", "-c", in_namespace, "sh"}, false},
        {"NXDOMAIN", {"unshare", "-n", "-m", "sh", "-c", with_resolver, "sh"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.wrap;
        for (const std::string& a :
             {rapello_test::rapello_bin(), std::string("http://nothing.invalid/f"), dir.file("f"),
              std::string("--verbose")})
            args.push_back(a);
        rapello_test::run_options opts = release_options(dir.path());
        opts.timeout_s = 20;
        opts.env_set = {{"RESOLV", dir.file("resolv.conf")},
                        {"NXDOMAIN", dir.file("nxdomain.py")},
                        {"READY", dir.file("ready")}};
        const auto r = run_program(args, opts);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("rapello: the name nothing.invalid could not be resolved"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(count_of(r.err, " retry in "), 0u) << r.err;
        // A probe made again before it went out (a handshake slower than the
        // warm-up wait makes the server look far) asked nothing the first time.
        EXPECT_EQ(count_of(r.err, "#0 request GET") - count_of(r.err, "again before it went out"),
                  1u)
            << r.err;
        EXPECT_FALSE(rapello_test::path_exists(dir.file("f")));
        EXPECT_EQ(rapello_test::path_exists(dir.file("ready.answered")), c.answered);
    }
}

}  // namespace
}  // namespace rapello_e2e
