// Answers whose head does not say where the body ends: lengths that cannot
// be held or contradict each other, and a head the connection closed inside.
// The program as shipped, against a server that writes the raw bytes.
#include <atomic>

#include "e2e_support.h"

namespace rapello_e2e {
namespace {

using rapello_test::read_file;
using rapello_test::run_program;
using rapello_test::scoped_temp_dir;
using rapello_test::serve_resource;

constexpr std::uint64_t mib = 1048576;

int plain_gets(const rapello_test::fault_server& server) {
    int n = 0;
    for (const auto& r : server.requests())
        if (r.method == "GET" && r.header("Range").empty()) ++n;
    return n;
}

TEST(heads, a_length_that_cannot_be_used_is_refused) {
    const std::string body = "abcdef";
    const struct {
        const char* name;
        std::string head;   // the answer's head, its blank line aside
        const char* cause;  // nullptr: the answer is sound
    } cases[] = {
        {"a length past 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 36893488147419103232\r\n",
         "cannot be used"},
        {"a length past what a signed 64 bits hold",
         "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n", "cannot be used"},
        {"6 then 4", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Length: 4\r\n",
         "two lengths (Content-Length: 6 and 4)"},
        {"4 then 6", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 6\r\n",
         "two lengths (Content-Length: 4 and 6)"},
        {"a list of two", "HTTP/1.1 200 OK\r\nContent-Length: 6, 4\r\n",
         "two lengths (Content-Length: 6 and 4)"},
        {"a 206 with two lengths",
         "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-5/6\r\nContent-Length: "
         "6\r\nContent-Length: 4\r\n",
         "two lengths"},
        {"a 206 with two ranges",
         "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-3/4\r\nContent-Range: bytes "
         "0-5/6\r\n",
         "two ranges (Content-Range: bytes 0-3/4 and bytes 0-5/6)"},
        // The same length said twice is one length.
        {"6 twice", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Length: 6\r\n", nullptr},
        {"a list of 6 twice", "HTTP/1.1 200 OK\r\nContent-Length: 6, 6\r\n", nullptr},
    };
    for (const auto& tc : cases) {
        for (int parts : {1, 8}) {
            SCOPED_TRACE(std::string(tc.name) + ", parts " + std::to_string(parts));
            // Every answer ends with the connection, as a length libcurl
            // cannot hold leaves it reading to the close.
            rapello_test::fault_server server([&](const http_request&, connection& c) {
                c.send(tc.head + "Connection: close\r\n\r\n" + body);
                c.close();
            });
            scoped_temp_dir dir;
            const auto r = run_program(
                download_args(rapello_test::rapello_bin(), server.url("/r"), dir.file("r"), parts),
                release_options(dir.path()));
            ASSERT_FALSE(r.timed_out);
            if (tc.cause == nullptr) {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(read_file(dir.file("r")), body);
                continue;
            }
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_NE(r.out.find("\n\tUnknown Error...\n"), std::string::npos) << r.out;
            EXPECT_NE(r.err.find(tc.cause), std::string::npos) << r.err;
            EXPECT_EQ(r.out.find("saved"), std::string::npos) << r.out;
            // Refused at the first answer: nothing was created, and no
            // request was made again (connections set up beside the probe
            // on a slow machine ask for the first byte, unread).
            EXPECT_FALSE(rapello_test::path_exists(dir.file("r")));
            const auto requests = server.requests();
            EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                                    [](const http_request& req) {
                                        return req.header("Range") != "bytes=0-0";
                                    }),
                      1);
        }
    }
}

// A probe's range refused with no length told (a 416 of "*/0") leaves
// the resource to one plain GET, whose own answer is judged the same way,
// and whose head cut short is a dropped connection, never an empty file.
TEST(heads, the_single_stream_refuses_an_answer_without_a_sure_end) {
    const std::string body = "abcdef";
    const struct {
        const char* name;
        std::string plain;  // what the plain GET is answered
        const char* cause;
    } cases[] = {
        {"two lengths",
         "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Length: 4\r\nConnection: close\r\n\r\n" +
             body,
         "two lengths (Content-Length: 6 and 4)"},
        {"a head cut short", "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n",
         "the connection closed before the end of the answer's head"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        rapello_test::fault_server server([&](const http_request& req, connection& c) {
            c.send(req.header("Range").empty() ? tc.plain
                                               : "HTTP/1.1 416 Range Not Satisfiable\r\n"
                                                 "Content-Range: bytes */0\r\n"
                                                 "Content-Length: 0\r\nConnection: close\r\n\r\n");
            c.close();
        });
        scoped_temp_dir dir;
        const auto r = run_program(
            download_args(rapello_test::rapello_bin(), server.url("/r"), dir.file("r"), 8),
            release_options(dir.path()));
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("\n\tDownload Error...\n"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(tc.cause), std::string::npos) << r.err;
        EXPECT_EQ(plain_gets(server), 1);
        EXPECT_EQ(r.out.find("saved"), std::string::npos) << r.out;
    }
}

// Heads a connection closed inside, as a relay cut them: after the status
// line, after some lines (before the Content-Range), inside a line.
const char* const cut_heads[] = {
    "HTTP/1.1 206 Partial Content\r\n",
    ("HTTP/1.1 206 Partial Content\r\nServer: nginx\r\nDate: Mon, 04 Jan 2027 10:00:00 GMT\r\n"
     "Content-Type: application/octet-stream\r\n"),
    "HTTP/1.1 206 Partial Content\r\nContent-Ty",
};

// A resource whose first answer to one Range is a head cut short. The
// probe of a download in parts asks for the first mebibyte only, so the
// first part never reads on into the cut part's region.
struct cut_server {
    std::string body;
    std::string cut_range;  // the Range whose first answer is cut
    std::string head;
    std::atomic<int> cuts{0};
    rapello_test::fault_server server;
    cut_server(std::string b, std::string range, std::string cut)
        : body(std::move(b)),
          cut_range(std::move(range)),
          head(std::move(cut)),
          server([this](const http_request& req, connection& c) {
              if (req.method == "GET" && req.header("Range") == cut_range && cuts++ == 0) {
                  c.send(head);
                  c.close();
                  return;
              }
              rapello_test::resource_options o;
              o.etag = "\"v\"";
              serve_resource(req, c, body, o);
          }) {}
    // Requests after the cut one for bytes up to the same last byte.
    int asked_again() const {
        const std::string last = cut_range.substr(cut_range.find('-'));
        int n = 0;
        for (const auto& range : ranges_seen(server))
            if (range == cut_range ||
                (last != "-" && range.size() > last.size() &&
                 range.compare(range.size() - last.size(), last.size(), last) == 0))
                ++n;
        return n - 1;
    }
};

// A dropped connection, whatever the head said before it: asked again, and
// never taken for a server without ranges.
TEST(heads, a_head_cut_short_is_a_dropped_connection) {
    const std::uint64_t size = 8 * mib + 13;
    const std::string body = rapello_test::make_pattern(size, 71);
    const struct {
        const char* name;
        int parts;
        std::string range;  // whose first answer is cut
    } cases[] = {
        {"the probe, one part", 1, first_request_range(1)},
        {"the probe, eight parts", 8, first_request_range(8)},
        {"a part", 8, range_header(5, 8, size)},
    };
    for (const auto& tc : cases) {
        for (const char* head : cut_heads) {
            SCOPED_TRACE(std::string(tc.name) + ": " + head);
            cut_server s(body, tc.range, head);
            scoped_temp_dir dir;
            const auto r = run_program(download_args(rapello_test::rapello_bin(),
                                                     s.server.url("/r"), dir.file("r"), tc.parts),
                                       release_options(dir.path()));
            ASSERT_FALSE(r.timed_out);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_file(dir.file("r")), body);
            EXPECT_GE(s.cuts.load(), 1);
            EXPECT_GE(s.asked_again(), 1);
            // Ranges were never given up: no plain GET.
            EXPECT_EQ(plain_gets(s.server), 0);
        }
    }
}

// A resumed run whose probe meets a head cut short keeps the bytes on disk.
TEST(heads, a_resumed_run_keeps_its_bytes_after_a_head_cut_short) {
    const std::uint64_t size = 8 * mib;
    const std::uint64_t kept = 4 * mib;
    const std::string body = rapello_test::make_pattern(size, 72);
    for (int parts : {1, 8}) {
        for (const char* head : cut_heads) {
            SCOPED_TRACE(std::to_string(parts) + " parts: " + head);
            cut_server s(body, first_request_range(parts), head);
            scoped_temp_dir dir;
            rapello_test::write_file(dir.file("f.bin"), body.substr(0, kept));
            rapello_test::write_file(dir.file("f.bin.rapello"),
                                     "rapello-control 1\nurl " + s.server.url("/f.bin") +
                                         "\neffective-url -\nsize " + std::to_string(size) +
                                         "\netag \"v\"\nlast-modified -\nparts 2\npid 1\n"
                                         "written\n0-" +
                                         std::to_string(kept - 1) + "\nend\n");
            const auto r =
                run_program(download_args(rapello_test::rapello_bin(), s.server.url("/f.bin"),
                                          dir.file("f.bin"), parts),
                            release_options(dir.path()));
            ASSERT_FALSE(r.timed_out);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_file(dir.file("f.bin")), body);
            EXPECT_EQ(r.err.find("afresh"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("resuming: 4.0 MiB of 8.0 MiB"), std::string::npos) << r.err;
            EXPECT_EQ(plain_gets(s.server), 0);
            // Only the missing bytes were asked for, the probe's GET (and
            // those of connections set up beside it) aside.
            for (const std::string& range : ranges_seen(s.server))
                if (range != first_request_range(parts) && range != "bytes=0-0") {
                    EXPECT_GE(std::stoull(range.substr(6)), kept) << range;
                }
        }
    }
}

}  // namespace
}  // namespace rapello_e2e
