// Whole runs against a real nginx, over http and over https with a
// throwaway CA.
#include "nginx.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "e2e_support.h"
#include "fault_server.h"
#include "test_ca.h"

namespace rapello_e2e {
namespace {

using rapello_test::read_file;
using rapello_test::run_program;
using rapello_test::scoped_temp_dir;

struct served_file {
    scoped_temp_dir root;
    std::string body;
    explicit served_file(std::uint64_t size) : body(rapello_test::make_pattern(size, 31)) {
        rapello_test::write_file(root.file("film.mkv"), body);
    }
};

// The typical run's pace: each connection's first MiB at once, the rest at
// 40 MiB/s, so that the first part's answer tends to reach part 2's region
// after the parts' answers came, as on a link with latency. nginx reckons
// the rate in whole seconds and lets more through at first: where the first
// part still gets there first, the trace says so (expect_typical_run).
// The first and last byte of a Range "bytes=a-b" or "bytes=a-" (to the last
// of size bytes).
std::pair<std::uint64_t, std::uint64_t> range_of(const std::string& range, std::uint64_t size) {
    const auto dash = range.find('-');
    const std::string to = range.substr(dash + 1);
    return {std::stoull(range.substr(6, dash - 6)), to.empty() ? size - 1 : std::stoull(to)};
}

void pace_typical_run(rapello_test::nginx_options& opts) {
    opts.extra_server = "limit_rate_after 1m;\nlimit_rate 40m;\n";
}

rapello_test::nginx_options https_options(const served_file& file,
                                          const rapello_test::test_ca& ca) {
    rapello_test::nginx_options opts;
    opts.root = file.root.path();
    opts.https = true;
    opts.cert = ca.server_pem;
    opts.key = ca.server_key;
    return opts;
}

// A run of the test build that trusts the throwaway CA alone.
rapello_test::run_options trusting(const rapello_test::test_ca& ca) {
    rapello_test::run_options run;
    run.env_set.push_back({"RAPELLO_TEST_ROOTS", ca.ca_pem});
    return run;
}

// The parts whose regions the first part brought while their connections
// were still being set up, as the trace names them: their requests were
// never sent ("idle"), or ended before their answers began ("cancel"), and
// may have reached the server.
struct led_parts {
    std::set<std::string> unsent, ended;
};
led_parts parts_the_lead_brought(const std::string& trace, std::uint64_t size) {
    led_parts led;
    std::size_t at = 0;
    while ((at = trace.find("] #", at)) != std::string::npos) {
        at += 3;
        const std::size_t space = trace.find(' ', at);
        if (space == std::string::npos) break;
        const std::string id = trace.substr(at, space - at);
        if (id.empty() || !std::all_of(id.begin(), id.end(), ::isdigit)) continue;
        const int part = std::stoi(id);
        if (part < 2 || part > 8) continue;
        const std::string range = range_header(part - 1, 8, size);
        if (trace.compare(space, 32, " idle: the lead fetches its part") == 0)
            led.unsent.insert(range);
        else if (trace.compare(space, 8, " cancel:") == 0)
            led.ended.insert(range);
    }
    return led;
}

// The run of the typical example: 8 parts of 52,428,800 bytes. Near, nine
// requests: the first part's are the probe's, which asked for the first
// mebibyte, and the rest of its part on the same connection. Far (the
// probe's connection, TLS on a loaded machine, not made within the release's
// wait: the trace says the probe was made again before it went out), eight:
// the probe asks for every byte on and reads on as the first part, and
// connections are set up beside it. Either way the first part brings the
// regions it reaches before their connections are set up, their requests
// are not sent, and the trace says which. No range is asked for twice.
void expect_typical_run(const rapello_test::nginx_server& server, const served_file& file,
                        const std::string& bin, const rapello_test::run_options& opts,
                        const std::string& out_path) {
    const std::uint64_t size = file.body.size();
    const auto r =
        run_program({bin, server.url("/film.mkv"), out_path, "--parts", "8", "--verbose"}, opts);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(read_file(out_path) == file.body);
    const led_parts led = parts_the_lead_brought(r.err, size);
    // Connections set up beside the probe (a GET of the first byte each)
    // come when the probe's own takes longer than the release waits for it:
    // seldom on loopback, but a loaded machine may be slow to make TLS's.
    // The log says whether they came; each then carries a part, so the
    // requests for the parts and the connections stay the same.
    std::vector<rapello_test::access_entry> log, warm;
    const auto split_log = [&] {
        log.clear();
        warm.clear();
        for (const auto& entry : server.access_log())
            (entry.range == "bytes=0-0" ? warm : log).push_back(entry);
    };
    // nginx logs a request once its connection closes, which the program's
    // end did: a request that was ended may still be on its way to the log.
    const bool far =
        r.err.find(", again before it went out: the server is far") != std::string::npos;
    const std::size_t requests = far ? 8 : 9;
    const std::size_t least = requests - led.unsent.size() - led.ended.size();
    const std::size_t most = requests - led.unsent.size();
    ASSERT_TRUE(server.wait_for_log_lines(least));
    for (int i = 0; i < 50; ++i) {
        split_log();
        if (log.size() >= most) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(log.size(), least) << r.err;
    ASSERT_LE(log.size(), most) << r.err;
    EXPECT_LE(warm.size(), 4u);
    std::set<long> part_connections;
    for (const auto& entry : log) part_connections.insert(entry.connection);
    for (const auto& entry : warm) EXPECT_EQ(part_connections.count(entry.connection), 1u);
    const std::string probe = far ? std::string("bytes=0-") : first_request_range(8);
    const std::string rest = "bytes=" + std::to_string(first_request_bytes) + "-";
    const std::string own_rest = first_part_ranges(8, 8, size).back();
    std::set<std::string> ranges, expected = {probe};
    if (!far) expected.insert(own_rest);
    std::set<long> connections;
    for (int i = 1; i < 8; ++i) expected.insert(range_header(i, 8, size));
    const std::string first_part = range_header(0, 8, size);
    const long long first_part_bytes = std::stoll(first_part.substr(first_part.find('-') + 1)) + 1;
    long probe_connection = -1;
    long rest_connection = -2;
    for (const auto& entry : log) {
        EXPECT_EQ(entry.user_agent, agent);
        EXPECT_EQ(entry.method, "GET");
        EXPECT_EQ(entry.status, 206);
        EXPECT_TRUE(ranges.insert(entry.range).second) << "asked twice: " << entry.range;
        connections.insert(entry.connection);
        const auto [first, last] = range_of(entry.range, size);
        const auto asked = static_cast<long long>(last - first + 1);
        if (entry.range == probe) probe_connection = entry.connection;
        if (entry.range.rfind(rest, 0) == 0) rest_connection = entry.connection;
        if (far && entry.range == probe) {
            // Every byte on, read on from and cut short past the part.
            EXPECT_GE(entry.body_bytes, first_part_bytes);
            EXPECT_LT(entry.body_bytes, asked);
        } else {
            // Every other answer is whole: nothing was cut.
            EXPECT_EQ(entry.body_bytes, asked) << entry.range;
        }
    }
    // The first part's rest went on the probe's connection.
    if (!far) {
        EXPECT_EQ(rest_connection, probe_connection) << r.err;
    }
    for (const std::string& range : led.unsent) expected.erase(range);
    for (const std::string& range : expected) {
        if (ranges.count(range) == 0) {
            EXPECT_EQ(led.ended.count(range), 1u) << range << r.err;
        }
    }
    for (const std::string& range : ranges) EXPECT_EQ(expected.count(range), 1u) << range;
    // Every part asked has a connection of its own, all at once, the
    // probe's among them: no handshake is made twice.
    EXPECT_EQ(connections.size(),
              log.size() - (ranges.count(probe) && rest_connection >= 0 ? 1 : 0));
}

TEST(nginx, typical_run_over_http) {
    served_file file(52428800);
    rapello_test::nginx_options opts;
    opts.root = file.root.path();
    pace_typical_run(opts);
    rapello_test::nginx_server server(opts);
    REQUIRE_NGINX(server);
    scoped_temp_dir out;
    expect_typical_run(server, file, rapello_test::rapello_testbin(), {}, out.file("film.mkv"));
    // The parts are 0-6553599 (the probe's answer and its rest) up to
    // 45875200-52428799.
    EXPECT_EQ(range_header(0, 8, 52428800), "bytes=0-6553599");
    EXPECT_EQ(range_header(7, 8, 52428800), "bytes=45875200-52428799");
}

TEST(nginx, typical_run_over_https_with_the_test_roots) {
    const auto& ca = rapello_test::shared_test_ca();
    ASSERT_TRUE(ca.ok) << ca.error;
    served_file file(52428800);
    rapello_test::nginx_options opts = https_options(file, ca);
    pace_typical_run(opts);
    rapello_test::nginx_server server(opts);
    REQUIRE_NGINX(server);
    scoped_temp_dir out;
    const rapello_test::run_options run = trusting(ca);
    expect_typical_run(server, file, rapello_test::rapello_testbin(), run, out.file("film.mkv"));
}

TEST(nginx, a_small_https_download_makes_one_connection) {
    const auto& ca = rapello_test::shared_test_ca();
    ASSERT_TRUE(ca.ok) << ca.error;
    served_file file(65536);
    rapello_test::nginx_server server(https_options(file, ca));
    REQUIRE_NGINX(server);
    scoped_temp_dir out;
    const rapello_test::run_options run = trusting(ca);
    const auto r = run_program({rapello_test::rapello_testbin(), server.url("/film.mkv"),
                                out.file("film.mkv"), "--verbose"},
                               run);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(read_file(out.file("film.mkv")) == file.body);
    // One request on one TCP connection, one TLS handshake: the one part is
    // the probe's answer. Only where the probe's handshake took longer than
    // the release waits (a loaded machine; the trace says the server looked
    // far) were connections set up beside it, a GET of the first byte each.
    const bool far =
        r.err.find(", again before it went out: the server is far") != std::string::npos;
    ASSERT_TRUE(server.wait_for_log_lines(1));
    std::vector<rapello_test::access_entry> log;
    std::size_t warm = 0;
    for (const auto& entry : server.access_log()) {
        if (far && entry.range == "bytes=0-0")
            ++warm;
        else
            log.push_back(entry);
    }
    EXPECT_LE(warm, 4u);
    ASSERT_EQ(log.size(), 1u) << r.err;
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].range, far ? std::string("bytes=0-") : first_request_range(5));
    EXPECT_EQ(log[0].status, 206);
    EXPECT_EQ(log[0].body_bytes, static_cast<long long>(file.body.size()));
}

TEST(nginx, https_redirects_lead_to_https_only) {
    const auto& ca = rapello_test::shared_test_ca();
    ASSERT_TRUE(ca.ok) << ca.error;
    served_file file(2 * 1048576);
    // The plain address a downgrade would lead to.
    std::atomic<int> plain_requests{0};
    rapello_test::fault_server plain(
        [&](const rapello_test::http_request& req, rapello_test::connection& c) {
            ++plain_requests;
            rapello_test::serve_resource(req, c, file.body);
        });
    rapello_test::nginx_options opts = https_options(file, ca);
    opts.extra_server = "location = /down { return 302 " + plain.url("/film.mkv") +
                        "; }\nlocation = /same { return 302 /film.mkv; }\n";
    rapello_test::nginx_server server(opts);
    REQUIRE_NGINX(server);
    const rapello_test::run_options run = trusting(ca);

    scoped_temp_dir out;
    // Every form of https the command line takes and libcurl reads as
    // https: any letter case, three slashes ("https:/host" with one is
    // refused before the download; see test_cli).
    const std::string host = "localhost:" + std::to_string(server.port());
    const std::string forms[] = {server.url("/down"), "hTTps://" + host + "/down",
                                 "HTTPS:///" + host + "/down"};
    for (const std::string& url : forms) {
        SCOPED_TRACE(url);
        const auto down =
            run_program({rapello_test::rapello_testbin(), url, out.file("d"), "--parts", "2"}, run);
        EXPECT_EQ(down.status, 1);
        EXPECT_EQ(down.out, "\n\tUnknown Error...\n");
        EXPECT_NE(down.err.find("a redirect away from https was refused"), std::string::npos)
            << down.err;
        EXPECT_EQ(plain_requests.load(), 0);
        EXPECT_FALSE(rapello_test::path_exists(out.file("d")));
    }

    const auto same = run_program(
        {rapello_test::rapello_testbin(), server.url("/same"), out.file("s"), "--parts", "2"}, run);
    ASSERT_EQ(same.status, 0) << same.err;
    EXPECT_TRUE(read_file(out.file("s")) == file.body);
}

TEST(nginx, https_trusts_only_the_programs_own_roots) {
    const auto& ca = rapello_test::shared_test_ca();
    ASSERT_TRUE(ca.ok) << ca.error;
    served_file file(2 * 1048576);
    rapello_test::nginx_server server(https_options(file, ca));
    REQUIRE_NGINX(server);

    struct trust_case {
        const char* name;
        std::string bin;
        std::vector<std::pair<std::string, std::string>> env;
    };
    const trust_case cases[] = {
        // The shipped program: its built-in roots do not hold the test CA,
        // and the usual variables that point other tools at a CA change nothing.
        {"built-in roots, CA in the environment",
         rapello_test::rapello_testbin(),
         {{"SSL_CERT_FILE", ca.ca_pem},
          {"SSL_CERT_DIR", ca.dir},
          {"CURL_CA_BUNDLE", ca.ca_pem},
          {"REQUESTS_CA_BUNDLE", ca.ca_pem}}},
        {"another CA as the roots",
         rapello_test::rapello_testbin(),
         {{"RAPELLO_TEST_ROOTS", ca.other_ca_pem}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scoped_temp_dir out;
        rapello_test::run_options run;
        run.env_set = c.env;
        const auto r =
            run_program({c.bin, server.url("/film.mkv"), out.file("f"), "--parts", "2"}, run);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "\n\tUnknown Error...\n");
        EXPECT_NE(r.err.find("rapello: "), std::string::npos);
        EXPECT_FALSE(rapello_test::path_exists(out.file("f")));
    }
}

TEST(nginx, a_server_without_ranges_gets_one_request) {
    served_file file(3 * 1048576 + 5);
    rapello_test::nginx_options opts;
    opts.root = file.root.path();
    opts.ranges = false;
    rapello_test::nginx_server server(opts);
    REQUIRE_NGINX(server);
    scoped_temp_dir out;
    const auto r = run_program(
        {rapello_test::rapello_testbin(), server.url("/film.mkv"), out.file("f"), "--parts", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(out.file("f")) == file.body);
    // The probe's range is answered with the whole resource, of a known
    // length: the one part takes that answer over, and nothing else is asked.
    ASSERT_TRUE(server.wait_for_log_lines(1));
    const auto log = server.access_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].range, first_request_range(3));
    EXPECT_EQ(log[0].status, 200);
    EXPECT_EQ(log[0].body_bytes, static_cast<long long>(file.body.size()));
}

// nginx answers the probe's range on an empty file with a 200 of length 0:
// that answer is the whole resource, and nothing more is asked.
TEST(nginx, an_empty_file_is_one_request) {
    served_file file(0);
    rapello_test::nginx_options opts;
    opts.root = file.root.path();
    rapello_test::nginx_server server(opts);
    REQUIRE_NGINX(server);
    scoped_temp_dir out;
    const auto r =
        run_program({rapello_test::rapello_bin(), server.url("/film.mkv"), out.file("f")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(out.file("f")), "");
    ASSERT_TRUE(server.wait_for_log_lines(1));
    // A second request would be in the log by now: the program has ended,
    // and nginx logs a request once its answer is sent.
    server.wait_for_log_lines(2, 1);
    const auto log = server.access_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].range, first_request_range(5));
    EXPECT_EQ(log[0].status, 200);
    EXPECT_EQ(log[0].body_bytes, 0);
}

// nginx with limit_conn serves two connections of a client at once and
// answers the others 503: the run goes on with two, which take over the
// bytes of the others, and says so once. nginx sends a second's worth of
// limit_rate at once: the parts are larger than that, so that the
// connections overlap.
TEST(nginx, a_server_that_serves_two_connections_at_once_is_used_with_two) {
    served_file file(16 * 1048576);
    rapello_test::nginx_options opts;
    opts.root = file.root.path();
    opts.limit_rate = "1m";
    opts.extra_http = "  limit_conn_zone $binary_remote_addr zone=per_client:1m;";
    opts.extra_server = "    limit_conn per_client 2;";
    rapello_test::nginx_server server(opts);
    REQUIRE_NGINX(server);
    scoped_temp_dir out;
    const auto r = run_program(
        download_args(rapello_test::rapello_testbin(), server.url("/film.mkv"), out.file("f"), 8),
        fast_options(out.path()));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(read_file(out.file("f")) == file.body);
    const std::string said = "the server serves at most 2 connections at once: using 2 of 8";
    const std::size_t at = r.err.find(said);
    EXPECT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(said, at + 1), std::string::npos) << r.err;
    // Few requests were turned away: the six of the first ones beyond two,
    // which refuse the step up often enough that it is tried again only
    // after rests (here of the test build's 0.2 s, doubled up to 1.6 s:
    // four in the run's 4 s), and on a loaded machine a few asked while
    // both slots were being freed.
    ASSERT_TRUE(server.wait_for_log_lines(2));
    int refused = 0;
    for (const auto& entry : server.access_log())
        if (entry.status == 503) ++refused;
    EXPECT_GE(refused, 1);
    EXPECT_LE(refused, 13);
}

// Every byte the program asks for is asked for once, and every answer is
// read to its end: the first request asks for the first mebibyte, the first
// part asks for the rest of its region on the same connection, and no
// answer runs past a region whose own answer is due. So nginx sends the
// file and nothing more, where an open first answer cut at the first
// part's end had cost what the sockets held then (some mebibytes). The
// program as shipped, on a near server that answers at once.
TEST(nginx, no_byte_is_asked_for_twice) {
    const std::uint64_t size = 64 * 1048576;
    served_file file(size);
    rapello_test::nginx_options opts;
    opts.root = file.root.path();
    rapello_test::nginx_server server(opts);
    REQUIRE_NGINX(server);
    for (const int parts : {8, 16}) {
        SCOPED_TRACE(parts);
        scoped_temp_dir out;
        const std::size_t before = server.access_log().size();
        const auto r = run_program(download_args(rapello_test::rapello_bin(),
                                                 server.url("/film.mkv"), out.file("f"), parts),
                                   {});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(read_file(out.file("f")) == file.body);
        // nginx logs an answer once it is over: wait until the logged ones
        // cover the file.
        std::vector<rapello_test::access_entry> log;
        std::uint64_t asked = 0;
        const bool covered = eventually(
            [&] {
                const auto all = server.access_log();
                log.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
                asked = 0;
                for (const auto& entry : log) {
                    const auto [first, last] = range_of(entry.range, size);
                    asked += last - first + 1;
                }
                return asked >= size;
            },
            std::chrono::seconds(10));
        ASSERT_TRUE(covered) << asked;
        // The ranges tile the file, each asked for once, bounded, and sent
        // whole.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
        long long sent = 0;
        for (const auto& entry : log) {
            ranges.push_back(range_of(entry.range, size));
            const auto [first, last] = ranges.back();
            sent += entry.body_bytes;
            EXPECT_EQ(entry.body_bytes, static_cast<long long>(last - first + 1)) << entry.range;
        }
        std::sort(ranges.begin(), ranges.end());
        std::uint64_t next = 0;
        for (const auto& [first, last] : ranges) {
            EXPECT_EQ(first, next);
            next = last + 1;
        }
        EXPECT_EQ(next, size);
        EXPECT_EQ(sent, static_cast<long long>(size));
        EXPECT_EQ(log.front().range, first_request_range(parts));
    }
}

}  // namespace
}  // namespace rapello_e2e
