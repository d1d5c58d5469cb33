// Real servers' answers that are not what was asked: encoded bodies, another
// version, a link that works once, ranges that cannot be used. Every case
// ends with the exact file and status 0, or an honest error and a file that
// holds nothing but the resource's own bytes; never status 0 with a wrong
// file.
#include <atomic>

#include "e2e_support.h"

namespace rapello_e2e {
namespace {

using rapello_test::read_file;
using rapello_test::run_program;
using rapello_test::scoped_temp_dir;
using rapello_test::serve_resource;

constexpr std::uint64_t mib = 1048576;

// What looks like the start of a gzip stream.
const std::string gzip_bytes =
    std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + std::string(90, '\x5a');

std::uint64_t first_of(const std::string& range) { return std::stoull(range.substr(6)); }
std::uint64_t last_of(const std::string& range) {
    return std::stoull(range.substr(range.find('-') + 1));
}

// A 206 head for bytes first-last of a resource of total bytes, plus extra.
std::string partial_head(const std::string& content_range, std::uint64_t length,
                         std::vector<std::pair<std::string, std::string>> extra = {}) {
    extra.emplace_back("Content-Range", content_range);
    extra.emplace_back("Content-Length", std::to_string(length));
    return rapello_test::response_head(206, "Partial Content", std::move(extra));
}

// GET requests that carried a Range header other than the probe's, which
// asks for every byte from the first (one part) or for the first ones.
std::vector<std::string> part_ranges(const rapello_test::fault_server& server) {
    std::vector<std::string> out;
    for (const std::string& range : ranges_seen(server))
        if (range != first_request_range(1) && range != first_request_range(2))
            out.push_back(range);
    return out;
}

int plain_gets(const rapello_test::fault_server& server) {
    int n = 0;
    for (const auto& r : server.requests())
        if (r.method == "GET" && r.header("Range").empty()) ++n;
    return n;
}

// Every byte of file is the resource's own or still zero: nothing foreign
// was written.
bool only_own_bytes(const std::string& file, const std::string& body) {
    if (file.size() > body.size()) return false;
    for (std::size_t i = 0; i < file.size(); ++i)
        if (file[i] != '\0' && file[i] != body[i]) return false;
    return true;
}

// The intervals a control file claims, "a-b" each.
std::vector<std::pair<std::uint64_t, std::uint64_t>> claimed(const std::string& control) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    std::istringstream in(control);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line == "written") {
            inside = true;
        } else if (line == "end") {
            inside = false;
        } else if (inside) {
            out.emplace_back(std::stoull(line), std::stoull(line.substr(line.find('-') + 1)));
        }
    }
    return out;
}

struct verdict {
    int status;
    std::string out, err, file;
};

verdict run_parts(const rapello_test::fault_server& server, const scoped_temp_dir& dir, int parts,
                  const std::string& path = "/r") {
    const auto r = run_program(
        download_args(rapello_test::rapello_testbin(), server.url(path), dir.file("r"), parts),
        fast_options(dir.path()));
    EXPECT_FALSE(r.timed_out);
    std::string file;
    if (rapello_test::path_exists(dir.file("r"))) file = read_file(dir.file("r"));
    return {r.status, r.out, r.err, file};
}

// The gzip bytes as one chunk of a chunked body, the way a compressing
// server sends what it cannot know the length of.
std::string chunked_gzip() { return "64\r\n" + gzip_bytes + "\r\n0\r\n\r\n"; }

// A range as a compressing backend sends it: gzip bytes, their own length.
void send_encoded_part(connection& c, const std::string& content_range,
                       std::vector<std::pair<std::string, std::string>> headers) {
    headers.emplace_back("Content-Encoding", "gzip");
    c.send(partial_head(content_range, gzip_bytes.size(), std::move(headers)));
    c.send(gzip_bytes);
}

// The probe's answer from a compressing backend: a 206 of the whole
// resource (its length and validator are the resource's), its body gzip,
// chunked, so that the first part takes it over and meets the coding there.
void send_encoded_whole(connection& c, std::uint64_t size, const std::string& etag) {
    c.send(rapello_test::response_head(
        206, "Partial Content",
        {{"Content-Range", "bytes 0-" + std::to_string(size - 1) + "/" + std::to_string(size)},
         {"Content-Encoding", "gzip"},
         {"ETag", etag},
         {"Transfer-Encoding", "chunked"}}));
    c.send(chunked_gzip());
}

TEST(answers, an_encoded_first_answer_is_retried_and_never_written) {
    const std::uint64_t size = 8 * mib + 77;
    const std::string body = rapello_test::make_pattern(size, 61);
    const std::string whole = "bytes 0-" + std::to_string(size - 1) + "/" + std::to_string(size);
    // The probe's encoded answer: chunked, it may be the first part's, which
    // takes it over and refuses it at its first byte; with the encoded
    // length it brings no part's bytes, and the first part asks on its own.
    for (const bool chunked : {true, false}) {
        SCOPED_TRACE(chunked ? "chunked" : "with the encoded length");
        rapello_test::resource_options opts;
        opts.etag = "\"e1\"";
        attempt_counter attempts;
        rapello_test::fault_server server([&](const http_request& req, connection& c) {
            const std::string range = req.header("Range");
            if (req.method == "GET" && !range.empty() && attempts.next(range) == 1) {
                // One backend of a pool compresses: the range, gzip-encoded.
                if (range == first_request_range(4) && chunked) {
                    send_encoded_whole(c, size, "W/\"e1\"");
                    return;
                }
                send_encoded_part(c,
                                  range == first_request_range(4)
                                      ? whole
                                      : "bytes " + range.substr(6) + "/" + std::to_string(size),
                                  {{"ETag", "W/\"e1\""}});
                return;
            }
            serve_resource(req, c, body, opts);
        });
        scoped_temp_dir dir;
        const verdict v = run_parts(server, dir, 8);
        ASSERT_EQ(v.status, 0) << v.err;
        EXPECT_EQ(v.file, body);
        // The probe was asked once; every part was asked twice on its own:
        // the encoded answer, then the plain one.
        EXPECT_EQ(attempts.count(first_request_range(4)), 1);
        for (int i = 0; i < 8; ++i) EXPECT_GE(attempts.count(range_header(i, 8, size)), 2) << i;
        // The first part's attempt on the probe's chunked answer is one of
        // its own, refused before any byte was written (the file above).
        EXPECT_NE(
            v.err.find(chunked ? "8 parts were retried 9 times" : "8 parts were retried 8 times"),
            std::string::npos)
            << v.err;
    }
}

TEST(answers, an_always_encoded_part_fails_honestly_and_resumes_once_mended) {
    const std::uint64_t size = 8 * mib;
    const std::string body = rapello_test::make_pattern(size, 62);
    rapello_test::resource_options opts;
    opts.etag = "\"g1\"";
    const std::string part0 = range_header(0, 8, size);
    const std::string part2 = range_header(2, 8, size);
    const std::string part5 = range_header(5, 8, size);
    std::atomic<bool> mended{false};
    rapello_test::fault_server server([&](const http_request& req, connection& c) {
        const std::string range = req.header("Range");
        if (req.method == "GET" && !mended && range == first_request_range(4)) {
            send_encoded_whole(c, size, opts.etag);
            return;
        }
        if (req.method == "GET" && !mended &&
            (range == part0 || range == part2 || range == part5)) {
            send_encoded_part(c, "bytes " + range.substr(6) + "/" + std::to_string(size), {});
            return;
        }
        serve_resource(req, c, body, opts);
    });
    scoped_temp_dir dir;
    const verdict v = run_parts(server, dir, 8);
    EXPECT_EQ(v.status, 1) << v.err;
    EXPECT_NE(v.err.find("206 with Content-Encoding: gzip"), std::string::npos) << v.err;
    EXPECT_EQ(v.file.find(gzip_bytes.substr(0, 4)), std::string::npos);
    EXPECT_TRUE(only_own_bytes(v.file, body));
    // The control file claims nothing of the encoded parts' regions.
    ASSERT_TRUE(rapello_test::path_exists(dir.file("r.rapello")));
    for (const auto& [a, b] : claimed(read_file(dir.file("r.rapello")))) {
        for (const std::string& part : {part0, part2, part5})
            EXPECT_TRUE(b < first_of(part) || a > last_of(part)) << a << "-" << b;
    }

    // The server mended: the same command fetches what is missing.
    mended = true;
    const std::size_t before = server.requests().size();
    const verdict again = run_parts(server, dir, 8);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.file, body);
    EXPECT_NE(again.err.find("from an earlier run"), std::string::npos) << again.err;
    // The probe's answer, whose own validator is checked against the one
    // kept, is the first part's again: nothing else asks for its region.
    const auto all = server.requests();
    ASSERT_GT(all.size(), before);
    EXPECT_EQ(all[before].header("Range"), first_request_range(4));
    for (std::size_t i = before + 1; i < all.size(); ++i) {
        const std::string range = all[i].header("Range");
        if (all[i].method != "GET" || range.empty()) continue;
        EXPECT_EQ(all[i].header("If-Range"), "\"g1\"");
        // Only the other encoded parts' regions were asked for again.
        const bool in2 = first_of(range) >= first_of(part2) && last_of(range) <= last_of(part2);
        const bool in5 = first_of(range) >= first_of(part5) && last_of(range) <= last_of(part5);
        EXPECT_TRUE(in2 || in5) << range;
    }
    EXPECT_FALSE(rapello_test::path_exists(dir.file("r.rapello")));
}

TEST(answers, a_new_version_despite_if_range_restarts_the_run) {
    const std::uint64_t size = 8 * mib;
    const std::string old_body = rapello_test::make_pattern(size, 63);
    const std::string new_body = rapello_test::make_pattern(size, 64);
    for (const bool by_etag : {true, false}) {
        SCOPED_TRACE(by_etag ? "ETag" : "Last-Modified");
        std::atomic<int> gets{0};
        rapello_test::lead_gate gate(7, program_has_read);
        rapello_test::fault_server server([&](const http_request& req, connection& c) {
            // The 4th GET and every request after it find the new version;
            // the server answers ranges whatever If-Range says.
            const bool changed = req.method == "GET" ? ++gets >= 4 : gets.load() >= 4;
            rapello_test::resource_options o = gate.options();
            if (by_etag)
                o.etag = changed ? "\"new\"" : "\"old\"";
            else
                o.last_modified =
                    changed ? "Tue, 02 Jan 2024 00:00:00 GMT" : "Mon, 01 Jan 2024 00:00:00 GMT";
            http_request plain = req;
            for (auto& [name, value] : plain.headers)
                if (name == "If-Range") value.clear();
            serve_resource(plain, c, changed ? new_body : old_body, o);
        });
        scoped_temp_dir dir;
        const verdict v = run_parts(server, dir, 8);
        ASSERT_EQ(v.status, 0) << v.err;
        EXPECT_EQ(v.file, new_body);
        EXPECT_NE(v.err.find("the resource changed during the download"), std::string::npos)
            << v.err;
    }
}

TEST(answers, parts_ask_where_a_single_use_redirect_led) {
    const std::uint64_t size = 4 * mib + 5;
    const std::string body = rapello_test::make_pattern(size, 65);
    std::atomic<int> asked{0};
    rapello_test::lead_gate gate(3, program_has_read);
    rapello_test::fault_server server([&](const http_request& req, connection& c) {
        if (req.target == "/once") {
            if (++asked == 1) {
                c.send(rapello_test::response_head(
                    302, "Found", {{"Location", "/real"}, {"Content-Length", "0"}}));
            } else {
                c.send(rapello_test::response_head(410, "Gone", {{"Content-Length", "0"}}));
            }
            return;
        }
        serve_resource(req, c, body, gate.options());
    });
    scoped_temp_dir dir;
    const verdict v = run_parts(server, dir, 4, "/once");
    ASSERT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.file, body);
    // Only the probe followed the link, and its answer there is the first
    // part's; every other part asked where it led.
    EXPECT_EQ(asked.load(), 1);
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].target, "/once");
    std::vector<std::string> at_real, expected = first_part_ranges(4, 4, size);
    for (std::size_t i = 1; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].method, "GET");
        EXPECT_EQ(requests[i].target, "/real");
        at_real.push_back(requests[i].header("Range"));
    }
    for (int i = 1; i < 4; ++i) expected.push_back(range_header(i, 4, size));
    std::sort(at_real.begin(), at_real.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(at_real, expected);
}

TEST(answers, a_refused_redirect_target_sends_the_part_back_to_the_url_as_given) {
    const std::uint64_t size = 4 * mib;
    const std::string body = rapello_test::make_pattern(size, 66);
    std::atomic<int> signed_links{0};
    std::atomic<int> expired{0};
    // The first part waits for the other parts' answers at their new links.
    rapello_test::lead_gate gate(3, program_has_read);
    rapello_test::fault_server server([&](const http_request& req, connection& c) {
        if (req.target == "/link") {
            // Each visit signs a new link; the probe's serves its own
            // request, the first part's, and expires then.
            const std::string to = "/signed?" + std::to_string(++signed_links);
            c.send(rapello_test::response_head(302, "Found",
                                               {{"Location", to}, {"Content-Length", "0"}}));
            return;
        }
        if (req.method == "GET" && req.target == "/signed?1" &&
            req.header("Range") != first_request_range(4)) {
            ++expired;
            c.send(rapello_test::response_head(403, "Expired", {{"Content-Length", "0"}}));
            return;
        }
        serve_resource(req, c, body, gate.options());
    });
    scoped_temp_dir dir;
    const verdict v = run_parts(server, dir, 4, "/link");
    ASSERT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.file, body);
    // Each of the three other parts was refused there and went back to the
    // link (a part that takes over another's tail may visit it again).
    EXPECT_GE(expired.load(), 3);
    EXPECT_GE(signed_links.load(), 4);
}

TEST(answers, credentials_stay_with_the_origin_given_when_parts_ask_elsewhere) {
    const std::uint64_t size = 3 * mib;
    const std::string body = rapello_test::make_pattern(size, 70);
    // The same server under another host name; the port is known only once
    // the server runs, and its threads read it.
    std::atomic<int> port{0};
    rapello_test::lead_gate gate(2, program_has_read);
    rapello_test::fault_server server([&](const http_request& req, connection& c) {
        if (req.target == "/a") {
            const std::string elsewhere = "http://localhost:" + std::to_string(port.load());
            c.send(rapello_test::response_head(
                302, "Found", {{"Location", elsewhere + "/b"}, {"Content-Length", "0"}}));
            return;
        }
        serve_resource(req, c, body, gate.options());
    });
    port.store(server.port());
    scoped_temp_dir dir;
    const auto r = run_program({rapello_test::rapello_testbin(), server.url("/a"), dir.file("r"),
                                "--parts", "3", "--header", "Authorization: Bearer s3cret",
                                "--header", "Cookie: id=1", "--header", "X-Token: abc"},
                               fast_options(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("r")), body);
    int parts = 0;
    for (const auto& req : server.requests()) {
        SCOPED_TRACE(req.method + " " + req.target + " " + req.header("Range"));
        EXPECT_EQ(req.header("X-Token"), "abc");
        if (req.target == "/a") continue;
        EXPECT_EQ(req.header("Authorization"), "");
        EXPECT_EQ(req.header("Cookie"), "");
        if (req.method == "GET" && !req.header("Range").empty()) ++parts;
    }
    EXPECT_EQ(parts, 3);
}

TEST(answers, an_encoded_answer_of_unknown_length_is_not_saved) {
    const std::string body = rapello_test::make_pattern(50000, 71);
    rapello_test::fault_server server([&](const http_request& req, connection& c) {
        c.send(rapello_test::response_head(200, "OK", {{"Content-Encoding", "gzip"}}));
        if (req.method == "GET") {
            c.send(gzip_bytes);
            c.close();
        }
    });
    scoped_temp_dir dir;
    const verdict v = run_parts(server, dir, 3);
    EXPECT_EQ(v.status, 1) << v.err;
    EXPECT_NE(v.err.find("200 with Content-Encoding: gzip"), std::string::npos) << v.err;
    EXPECT_EQ(v.file.find(gzip_bytes.substr(0, 4)), std::string::npos);
}

// Range answers a server may give that cannot be used as they are.
struct odd_answer {
    const char* name;
    // Answers a range request for bytes first-last of body.
    std::function<void(connection&, const std::string& body, std::uint64_t first,
                       std::uint64_t last)>
        answer;
    const char* what;  // part of the note: what came
};

std::vector<odd_answer> odd_answers() {
    return {
        {"multipart",
         [](connection& c, const std::string& body, std::uint64_t first, std::uint64_t last) {
             const std::string part =
                 "--SEP\r\nContent-Type: application/octet-stream\r\n"
                 "Content-Range: bytes " +
                 std::to_string(first) + "-" + std::to_string(last) + "/" +
                 std::to_string(body.size()) + "\r\n\r\n" + body.substr(first, last - first + 1) +
                 "\r\n--SEP--\r\n";
             c.send(rapello_test::response_head(
                 206, "Partial Content",
                 {{"Content-Type", "multipart/byteranges; boundary=SEP"},
                  {"Content-Length", std::to_string(part.size())}}));
             c.send(part);
         },
         "206 multipart/byteranges"},
        {"the whole resource in a 206",
         [](connection& c, const std::string& body, std::uint64_t, std::uint64_t) {
             c.send(partial_head(
                 "bytes 0-" + std::to_string(body.size() - 1) + "/" + std::to_string(body.size()),
                 body.size()));
             c.send(body);
         },
         "Content-Range bytes 0-"},
        {"one byte off",
         [](connection& c, const std::string& body, std::uint64_t first, std::uint64_t last) {
             const std::uint64_t a = first > 0 ? first - 1 : first + 1;
             const std::uint64_t b = first > 0 ? last - 1 : last + 1;
             c.send(partial_head("bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" +
                                     std::to_string(body.size()),
                                 b - a + 1));
             c.send(body.substr(a, b - a + 1));
         },
         "the server sent another range than bytes "},
        {"a total of *",
         [](connection& c, const std::string& body, std::uint64_t first, std::uint64_t last) {
             c.send(
                 partial_head("bytes " + std::to_string(first) + "-" + std::to_string(last) + "/*",
                              last - first + 1));
             c.send(body.substr(first, last - first + 1));
         },
         "/*"},
        {"another total",
         [](connection& c, const std::string& body, std::uint64_t first, std::uint64_t last) {
             c.send(partial_head("bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                     "/" + std::to_string(body.size() + 1000),
                                 last - first + 1));
             c.send(body.substr(first, last - first + 1));
         },
         "/" /* the other total, checked below */},
        {"a Content-Length other than the range",
         [](connection& c, const std::string& body, std::uint64_t first, std::uint64_t last) {
             c.send(partial_head("bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                     "/" + std::to_string(body.size()),
                                 last - first + 2));
             c.send(body.substr(first, last - first + 2));
         },
         "Content-Length "},
    };
}

TEST(answers, range_answers_that_cannot_be_used_end_in_one_plain_get) {
    const std::uint64_t size = 8 * mib + 333;
    const std::string body = rapello_test::make_pattern(size, 67);
    for (const odd_answer& odd : odd_answers()) {
        for (const int parts : {8, 1}) {
            SCOPED_TRACE(std::string(odd.name) + ", " + std::to_string(parts) + " parts");
            rapello_test::resource_options opts;
            opts.etag = "\"o1\"";
            // The first part goes on once an odd answer was read: the
            // run's turn to one plain GET is decided there.
            std::atomic<bool> odd_sent{false};
            rapello_test::lead_gate gate(0, [&](const connection& c) {
                return (parts == 1 || odd_sent.load()) && program_has_read(c);
            });
            rapello_test::fault_server server([&](const http_request& req, connection& c) {
                const std::string range = req.header("Range");
                if (req.method == "GET" && !range.empty() && range != first_request_range(parts)) {
                    odd.answer(c, body, first_of(range), last_of(range));
                    odd_sent = true;
                    return;
                }
                serve_resource(req, c, body, gate.options(opts));
            });
            scoped_temp_dir dir;
            const verdict v = run_parts(server, dir, parts);
            ASSERT_EQ(v.status, 0) << v.err;
            EXPECT_EQ(v.file, body);
            if (parts == 1) {
                // The one part is the probe's answer: no range of its own,
                // so no odd answer at all.
                EXPECT_TRUE(part_ranges(server).empty());
                EXPECT_EQ(server.requests().size(), 1u);
                EXPECT_EQ(v.err.find("in one piece"), std::string::npos) << v.err;
                continue;
            }
            // One note says what came and what follows.
            const std::size_t note = v.err.find(": downloading it in one piece");
            ASSERT_NE(note, std::string::npos) << v.err;
            EXPECT_EQ(v.err.find(": downloading it in one piece", note + 1), std::string::npos)
                << v.err;
            EXPECT_NE(v.err.rfind(odd.what, note), std::string::npos) << v.err;
            if (std::string(odd.name) == "another total") {
                EXPECT_NE(v.err.find(std::to_string(size + 1000)), std::string::npos) << v.err;
            }
            // The whole resource came in one plain GET.
            EXPECT_EQ(plain_gets(server), 1);
        }
    }
}

TEST(answers, another_range_for_one_part_is_never_written_and_the_run_goes_on_plainly) {
    const std::uint64_t size = 3 * mib;
    const std::string body = rapello_test::make_pattern(size, 69);
    const std::string part1 = range_header(1, 3, size);
    std::atomic<int> hits{0};
    // The first part goes on once part 2 has bytes and part 1's answer was
    // read: it never brings part 1's region itself.
    std::atomic<bool> odd_sent{false};
    rapello_test::lead_gate gate(
        1, [&](const connection& c) { return odd_sent.load() && program_has_read(c); });
    rapello_test::fault_server server([&](const http_request& req, connection& c) {
        if (req.method == "GET" && req.header("Range") == part1) {
            ++hits;
            // The first bytes of the resource instead of the part's.
            c.send(partial_head("bytes 0-99/" + std::to_string(size), 100));
            c.send(body.substr(0, 100));
            odd_sent = true;
            return;
        }
        serve_resource(req, c, body, gate.options());
    });
    scoped_temp_dir dir;
    const verdict v = run_parts(server, dir, 3);
    ASSERT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.file, body);
    EXPECT_EQ(hits.load(), 1);
    EXPECT_NE(v.err.find("the server sent another range than bytes " + part1.substr(6) +
                         ": Content-Range bytes 0-99/" + std::to_string(size) +
                         ": downloading it in one piece"),
              std::string::npos)
        << v.err;
    EXPECT_EQ(plain_gets(server), 1);
}

TEST(answers, the_kept_count_and_the_cause_say_what_happened) {
    const std::uint64_t size = 3 * mib;
    const std::string body = rapello_test::make_pattern(size, 68);
    {
        SCOPED_TRACE("a resume answered with the whole resource");
        rapello_test::resource_options opts;
        opts.etag = "\"k\"";
        opts.ignore_range = true;
        rapello_test::fault_server server(
            [&](const http_request& req, connection& c) { serve_resource(req, c, body, opts); });
        scoped_temp_dir dir;
        rapello_test::write_file(dir.file("r"), body.substr(0, mib));
        rapello_test::write_file(dir.file("r.rapello"),
                                 "rapello-control 1\nurl " + server.url("/r") +
                                     "\neffective-url -\nsize " + std::to_string(size) +
                                     "\netag \"k\"\nlast-modified -\nparts 3\npid 1\nwritten\n"
                                     "0-1048575\nend\n");
        const verdict v = run_parts(server, dir, 3);
        ASSERT_EQ(v.status, 0) << v.err;
        EXPECT_EQ(v.file, body);
        // Everything was fetched again: nothing counts as kept. One note
        // says so, and the one request is the probe's whole answer, taken
        // over by the one part: nothing of the earlier record is asked for.
        EXPECT_EQ(v.err.find("from an earlier run"), std::string::npos) << v.err;
        EXPECT_NE(v.err.find("no longer allows byte ranges: downloading it afresh"),
                  std::string::npos)
            << v.err;
        EXPECT_EQ(v.err.find("does not allow byte ranges"), std::string::npos) << v.err;
        EXPECT_EQ(server.requests().size(), 1u);
    }
    {
        SCOPED_TRACE("a server without ranges that cuts the transfer twice");
        rapello_test::resource_options opts;
        opts.etag = "\"t\"";
        opts.accept_ranges = false;
        std::atomic<int> gets{0};
        rapello_test::fault_server server([&](const http_request& req, connection& c) {
            rapello_test::resource_options o = opts;
            // The transfers of the whole resource: the probe's, which the
            // one part takes over, and any plain GET.
            const std::string range = req.header("Range");
            if (req.method == "GET" && (range.empty() || range == first_request_range(4)) &&
                ++gets <= 2)
                o.cut_after = 500000;
            serve_resource(req, c, body, o);
        });
        scoped_temp_dir dir;
        const verdict v = run_parts(server, dir, 3);
        EXPECT_EQ(v.status, 1) << v.err;
        EXPECT_EQ(v.err.find("changed"), std::string::npos) << v.err;
        EXPECT_NE(v.err.find("then the server answered a request for bytes 500000-" +
                             std::to_string(size - 1) + " with the whole resource"),
                  std::string::npos)
            << v.err;
        EXPECT_TRUE(only_own_bytes(v.file, body));
    }
}

}  // namespace
}  // namespace rapello_e2e
