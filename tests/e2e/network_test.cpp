// Company networks end to end: proxies (the option and the environment),
// logins (basic, digest, .netrc, the password prompt), where credentials
// may go, cookies and the Referer.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <set>

#include "e2e_support.h"
#include "nginx.h"
#include "proxy_server.h"
#include "test_ca.h"

namespace rapello_e2e {
namespace {

using rapello_test::path_exists;
using rapello_test::proxy_server;
using rapello_test::read_file;
using rapello_test::response_head;
using rapello_test::run_program;
using rapello_test::scoped_temp_dir;
using rapello_test::serve_resource;

constexpr std::uint64_t mib = 1048576;

std::string base64(const std::string& text) {
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string md5_hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

const std::string user = "u";
const std::string password = "pa ss:1";
const std::string basic = "Basic " + base64(user + ":" + password);

void challenge(connection& c, const std::string& scheme_line) {
    c.send(response_head(401, "Unauthorized",
                         {{"WWW-Authenticate", scheme_line}, {"Content-Length", "0"}}));
}

// The fields of a Digest Authorization line, quoted or not.
std::map<std::string, std::string> digest_fields(const std::string& line) {
    std::map<std::string, std::string> fields;
    std::size_t i = line.find(' ');
    while (i != std::string::npos && i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == ',')) ++i;
        const std::size_t equals = line.find('=', i);
        if (equals == std::string::npos) break;
        const std::string name = line.substr(i, equals - i);
        std::size_t end;
        if (line[equals + 1] == '"') {
            end = line.find('"', equals + 2);
            fields[name] = line.substr(equals + 2, end - equals - 2);
            ++end;
        } else {
            end = std::min(line.find(',', equals), line.size());
            fields[name] = line.substr(equals + 1, end - equals - 1);
        }
        i = end;
    }
    return fields;
}

// RFC 7616 with MD5 and qop=auth, the response computed here anew.
bool digest_valid(const http_request& req) {
    const std::string line = req.header("Authorization");
    if (line.rfind("Digest ", 0) != 0) return false;
    auto f = digest_fields(line);
    const std::string ha1 = md5_hex(user + ":r:" + password);
    const std::string ha2 = md5_hex(req.method + ":" + f["uri"]);
    const std::string expected =
        md5_hex(ha1 + ":n0nce:" + f["nc"] + ":" + f["cnonce"] + ":auth:" + ha2);
    return f["username"] == user && f["realm"] == "r" && f["nonce"] == "n0nce" &&
           f["uri"] == req.target && f["qop"] == "auth" && f["response"] == expected;
}

// Whether a Digest line answers the challenge of realm (nonce "n0nce", qop
// "auth") with who's secret for method and uri, computed here anew.
bool digest_answers(const std::string& line, const std::string& who, const std::string& realm,
                    const std::string& secret, const std::string& method, const std::string& uri) {
    if (line.rfind("Digest ", 0) != 0) return false;
    auto f = digest_fields(line);
    const std::string ha1 = md5_hex(who + ":" + realm + ":" + secret);
    const std::string ha2 = md5_hex(method + ":" + f["uri"]);
    const std::string expected =
        md5_hex(ha1 + ":n0nce:" + f["nc"] + ":" + f["cnonce"] + ":auth:" + ha2);
    return f["username"] == who && f["realm"] == realm && f["uri"] == uri &&
           f["response"] == expected;
}

// The answer to the probe's request of every byte, held after its first
// 64 KiB until ready() (every other part has asked), and 200 ms more for a
// login asked again: the other parts ask while the first one reads on.
void serve_held_probe(connection& c, const std::string& body, const std::function<bool()>& ready) {
    const std::size_t first = 65536;
    const std::string size = std::to_string(body.size());
    c.send(
        response_head(206, "Partial Content",
                      {{"Content-Range", "bytes 0-" + std::to_string(body.size() - 1) + "/" + size},
                       {"Content-Length", size},
                       {"Accept-Ranges", "bytes"}}) +
        body.substr(0, first));
    c.wait_until(ready);
    c.wait_for(std::chrono::milliseconds(200));
    c.send(std::string_view(body).substr(first));
}

// A run's environment without any proxy variable of the test's own.
rapello_test::run_options no_proxy_environment(const std::string& cwd) {
    rapello_test::run_options run = fast_options(cwd);
    run.env_unset = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                     "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
    return run;
}

std::set<int> range_connections(const rapello_test::fault_server& server) {
    std::set<int> ids;
    for (const auto& r : server.requests())
        if (!r.header("Range").empty()) ids.insert(r.connection_id);
    return ids;
}

// Each kind of proxy carries a download of 8 parts, every connection of it:
// the origin sees no connection the proxy did not relay, and 8 of them
// carry the parts.
TEST(network, eight_parts_through_each_kind_of_proxy) {
    const std::string body = rapello_test::make_pattern(8 * mib, 81);
    // Each run's own gate (lead_gate): the first part's answer waits for the
    // other seven parts' first bytes to have come through the proxy.
    // A run's answer may still wait in its gate after the run: each gate
    // lasts as long as the origin.
    std::vector<std::unique_ptr<rapello_test::lead_gate>> gates;
    std::atomic<rapello_test::lead_gate*> gate{nullptr};
    rapello_test::fault_server origin([&](const http_request& req, connection& c) {
        rapello_test::lead_gate* g = gate.load();
        serve_resource(req, c, body,
                       g != nullptr ? g->options() : rapello_test::resource_options{});
    });
    const auto& ca = rapello_test::shared_test_ca();
    ASSERT_TRUE(ca.ok) << ca.error;
    scoped_temp_dir root;
    rapello_test::write_file(root.file("f"), body);
    rapello_test::nginx_options tls = https_root(root.path(), ca);
    // Each connection's first 256 KiB at once, the rest at 8 MiB/s: the
    // first part's answer comes to part 1's region (at 1 MiB) some 90 ms
    // after the parts were asked, long after their answers came.
    tls.extra_server = "limit_rate_after 256k;\nlimit_rate 8m;\n";
    rapello_test::nginx_server https_origin(tls);
    REQUIRE_NGINX(https_origin);
    const std::string local = "http://localhost:" + std::to_string(origin.port()) + "/f";

    const struct {
        const char* name;
        const char* scheme;
        std::string url;
        const char* target_host;  // as the proxy was asked for it
    } cases[] = {
        {"http, requests in absolute form", "http", origin.url("/f"), "127.0.0.1"},
        {"http, CONNECT for https", "http", https_origin.url("/f"), "localhost"},
        {"socks5, resolved by the program", "socks5", local, "127.0.0.1"},
        {"socks5h, resolved by the proxy", "socks5h", local, "localhost"},
    };
    scoped_temp_dir dir;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        proxy_server proxy;
        const int proxy_port = proxy.port();
        gates.push_back(
            std::make_unique<rapello_test::lead_gate>(7, [proxy_port](const connection& conn) {
                return program_has_read(conn) && loopback_drained(proxy_port);
            }));
        gate = gates.back().get();
        const std::size_t origin_before = origin.connections_accepted();
        const std::size_t ranges_before = ranges_seen(origin).size();
        const std::size_t log_before = https_origin.access_log().size();
        const std::string out = dir.file("out" + std::to_string(n++));
        const auto r = run_program({rapello_test::rapello_testbin(), c.url, out, "--parts", "8",
                                    "--proxy", proxy.url(c.scheme), "--ca-certificate", ca.ca_pem},
                                   no_proxy_environment(dir.path()));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(out) == body);
        // Said first, and once (a quiet run would not say it).
        const std::string line = "rapello: through the proxy " + proxy.url(c.scheme) + "\n";
        EXPECT_EQ(r.err.substr(0, line.size()), line);
        EXPECT_EQ(r.err.find("through the proxy", line.size()), std::string::npos) << r.err;
        const auto relays = proxy.relays();
        ASSERT_FALSE(relays.empty());
        for (const auto& relay : relays) {
            EXPECT_EQ(relay.target.substr(0, relay.target.rfind(':')), c.target_host);
            EXPECT_EQ(relay.kind, std::string(c.scheme).rfind("socks", 0) == 0 ? "socks5"
                                  : c.url.rfind("https", 0) == 0               ? "connect"
                                                                               : "http");
        }
        std::set<long> part_connections;
        std::size_t origin_connections = 0;
        if (c.url.rfind("https", 0) == 0) {
            // Eight requests: the probe is the first part's.
            ASSERT_TRUE(https_origin.wait_for_log_lines(log_before + 8));
            const auto log = https_origin.access_log();
            std::set<long> all;
            for (std::size_t i = log_before; i < log.size(); ++i) {
                all.insert(log[i].connection);
                if (!log[i].range.empty()) part_connections.insert(log[i].connection);
            }
            origin_connections = all.size();
        } else {
            const auto requests = origin.requests();
            EXPECT_GT(ranges_seen(origin).size(), ranges_before);
            origin_connections = origin.connections_accepted() - origin_before;
            for (const int id : range_connections(origin))
                if (static_cast<std::size_t>(id) > origin_before) part_connections.insert(id);
        }
        EXPECT_EQ(part_connections.size(), 8u);
        EXPECT_EQ(relays.size(), origin_connections);
    }
}

// Through a SOCKS5 proxy whose answer takes 50 ms (a link with latency:
// the program as shipped sets connections up beside the probe after 10 ms)
// a download opens connections in proportion to what the file can use: a
// few before the length is known, none kept that no part can use. The
// server of the third case answers a request for one byte with the whole
// file, as busybox httpd does: each such answer is ended at its head, so
// that the server, which sends the body only to a client that waits for
// it, sends none.
TEST(network, a_slow_proxy_opens_connections_in_proportion_to_the_file) {
    const struct {
        const char* name;
        std::uint64_t size;
        bool whole_to_one_byte;
        std::size_t connections;  // through the proxy
    } cases[] = {
        // The probe's (closed with its 416), four beside it, the plain GET's.
        {"an empty file", 0, false, 6},
        // The probe's, the first part's, and four closed unused.
        {"64 KiB", 64 * 1024, false, 5},
        // The probe's, four beside it closed at the head of their answers,
        // and the seven other parts' own.
        {"8 MiB from a server that ignores a range of one byte", 8 * mib, true, 12},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string body = rapello_test::make_pattern(tc.size, 83);
        std::atomic<int> whole_answers{0};
        std::atomic<int> closed_at_head{0};  // before the length was told
        std::atomic<bool> length_told{false};
        rapello_test::fault_server origin([&](const http_request& req, connection& c) {
            if (!tc.whole_to_one_byte || req.header("Range") != "bytes=0-0") {
                // The length comes once the connections beside the probe
                // have been closed at the heads of their answers (while the
                // probe waits for it, nothing else ends them).
                // Through the slow proxy the server is far: the probe asks
                // for every byte.
                if (tc.whole_to_one_byte && req.header("Range") == first_request_range(1))
                    c.wait_until([&] { return closed_at_head.load() == 4; },
                                 std::chrono::seconds(5));
                length_told = true;
                serve_resource(req, c, body);
                return;
            }
            ++whole_answers;
            if (!c.send(
                    response_head(200, "OK", {{"Content-Length", std::to_string(body.size())}})))
                return;
            // The body only for a client that waits for it.
            if (c.wait_peer_close(std::chrono::seconds(10))) {
                if (!length_told.load()) ++closed_at_head;
                return;
            }
            c.send(body);
        });
        proxy_server::options slow;
        slow.answer_after_ms = 50;
        proxy_server proxy(slow);
        scoped_temp_dir dir;
        rapello_test::run_options run = no_proxy_environment(dir.path());
        run.env_unset.push_back("RAPELLO_TEST_FAST");
        run.env_set.clear();
        const auto r = run_program({rapello_test::rapello_bin(), origin.url("/f"), dir.file("f"),
                                    "--parts", "16", "--proxy", proxy.url("socks5"), "--quiet"},
                                   run);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(dir.file("f")) == body);
        // The probe's request, for the first mebibyte, was made again for
        // every byte before it went out, as the connections beside it were
        // set up: on the connection it was making, not on one of its own.
        EXPECT_EQ(proxy.accepted(), tc.connections);
        if (tc.whole_to_one_byte) {
            EXPECT_EQ(whole_answers.load(), 4);
            EXPECT_EQ(closed_at_head.load(), 4);
        }
    }
}

// Which proxy a run takes: the option over the environment, curl's
// variables (never HTTP_PROXY), NO_PROXY and --no-proxy; the proxy's
// password never shown.
TEST(network, the_option_and_the_environment_choose_the_proxy) {
    const std::string body = rapello_test::make_pattern(mib, 82);
    rapello_test::fault_server origin(
        [&](const http_request& req, connection& c) { serve_resource(req, c, body); });
    proxy_server from_environment;
    proxy_server from_option;
    proxy_server::options locked;
    locked.basic_credentials = "Basic " + base64("pu:secret");
    proxy_server with_login(locked);
    const std::string e = from_environment.url();
    const std::string o = from_option.url();
    const std::string l = with_login.url();
    const std::string l_login = "http://pu:secret@127.0.0.1:" + std::to_string(with_login.port());
    proxy_server* const none = nullptr;
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> env;
        std::vector<std::string> args;
        proxy_server* used;
        int status;
        std::string line;  // the cause line naming the proxy, or none
    } cases[] = {
        {"http_proxy", {{"http_proxy", e}}, {}, &from_environment, 0, e + " (http_proxy)"},
        {"HTTP_PROXY is not read", {{"HTTP_PROXY", e}}, {}, none, 0, ""},
        {"ALL_PROXY", {{"ALL_PROXY", e}}, {}, &from_environment, 0, e + " (ALL_PROXY)"},
        {"the option wins", {{"http_proxy", e}}, {"--proxy", o}, &from_option, 0, o},
        {"NO_PROXY", {{"http_proxy", e}, {"NO_PROXY", "localhost,127.0.0.1"}}, {}, none, 0, ""},
        {"NO_PROXY for the option too", {{"no_proxy", "127.0.0.0/8"}}, {"--proxy", o}, none, 0, ""},
        {"--no-proxy", {{"http_proxy", e}}, {"--no-proxy", "127.0.0.1"}, none, 0, ""},
        {"--proxy ''", {{"http_proxy", e}, {"ALL_PROXY", e}}, {"--proxy="}, none, 0, ""},
        {"a proxy's login", {}, {"--proxy", l_login}, &with_login, 0, l},
        {"a proxy that wants a login", {}, {"--proxy", l}, &with_login, 1, l},
    };
    scoped_temp_dir dir;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<proxy_server*, std::size_t> before;
        for (proxy_server* p : {&from_environment, &from_option, &with_login})
            before[p] = p->relays().size();
        const std::size_t accepted_before = with_login.accepted();
        rapello_test::run_options run = no_proxy_environment(dir.path());
        run.env_set = c.env;
        std::vector<std::string> args = {rapello_test::rapello_testbin(), origin.url("/f"),
                                         dir.file("f" + std::to_string(n++))};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run_program(args, run);
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::string line =
            c.line.empty() ? "" : "rapello: through the proxy " + c.line + "\n";
        EXPECT_EQ(r.err.substr(0, line.size()), line);
        EXPECT_EQ(r.err.find("through the proxy", line.size()), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
        for (proxy_server* p : {&from_environment, &from_option, &with_login}) {
            const bool used = p == c.used && c.status == 0;
            EXPECT_EQ(p->relays().size() > before[p], used);
        }
        if (c.used == &with_login && c.status == 0) {
            for (const auto& relay : with_login.relays())
                EXPECT_EQ(relay.proxy_authorization, locked.basic_credentials);
        }
        if (c.status != 0) {
            EXPECT_GT(with_login.accepted(), accepted_before);
            EXPECT_NE(r.err.find("HTTP 407 Proxy Authentication Required for "), std::string::npos)
                << r.err;
        }
    }
}

// Basic (nginx's auth_basic) and digest (checked here) logins, the right
// one and wrong ones.
TEST(network, basic_and_digest_logins) {
    scoped_temp_dir root;
    const std::string body = rapello_test::make_pattern(4 * mib, 83);
    ASSERT_EQ(::mkdir(root.file("www").c_str(), 0755), 0);
    rapello_test::write_file(root.file("www/f"), body);
    const auto hash = run_program({"openssl", "passwd", "-apr1", password});
    ASSERT_EQ(hash.status, 0) << hash.err;
    rapello_test::write_file(root.file("htpasswd"), user + ":" + hash.out);
    rapello_test::nginx_options opts;
    opts.root = root.file("www");
    opts.extra_server = "auth_basic \"r\";\nauth_basic_user_file " + root.file("htpasswd") + ";\n";
    rapello_test::nginx_server basic_server(opts);
    REQUIRE_NGINX(basic_server);
    // Opened by the first run that logs in; the later ones count no parts.
    rapello_test::lead_gate gate(3, program_has_read);
    rapello_test::fault_server digest_server([&](const http_request& req, connection& c) {
        if (!digest_valid(req))
            return challenge(c, "Digest realm=\"r\", qop=\"auth\", nonce=\"n0nce\", algorithm=MD5");
        serve_resource(req, c, body, gate.options());
    });
    const std::string right = user + ":" + password;
    const struct {
        const char* name;
        std::string url;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"basic", basic_server.url("/f"), {"--user", right}, 0},
        {"basic, a wrong password", basic_server.url("/f"), {"--user", user + ":nope"}, 1},
        {"basic, no login", basic_server.url("/f"), {}, 1},
        {"digest", digest_server.url("/f"), {"--user", right}, 0},
        {"digest, a wrong password", digest_server.url("/f"), {"--user", user + ":nope"}, 1},
    };
    scoped_temp_dir dir;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir.file("f" + std::to_string(n++));
        std::vector<std::string> args = {rapello_test::rapello_testbin(), c.url, out, "--parts",
                                         "4"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run_program(args, no_proxy_environment(dir.path()));
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.find(password), std::string::npos) << r.err;
        if (c.status == 0) {
            EXPECT_TRUE(read_file(out) == body);
        } else {
            EXPECT_EQ(r.out, "\n\tUnknown Error...\n");
            EXPECT_NE(r.err.find("HTTP 401 Unauthorized for "), std::string::npos) << r.err;
            EXPECT_FALSE(path_exists(out));
        }
    }
    // Each of the 4 parts logged in with a digest of its own request.
    std::set<std::string> ranges;
    for (const auto& req : digest_server.requests())
        if (digest_valid(req) && !req.header("Range").empty()) ranges.insert(req.header("Range"));
    EXPECT_EQ(ranges.size(), 4u);
}

// A login that stops working after the probe (a session that expired) ends
// the run with the bytes kept; the same command finishes once it works.
TEST(network, a_login_refused_mid_download_keeps_the_file_for_a_resume) {
    const std::uint64_t size = 4 * mib;
    const std::string body = rapello_test::make_pattern(size, 84);
    std::atomic<bool> expired{true};
    std::atomic<int> authorized_gets{0};
    rapello_test::fault_server server([&](const http_request& req, connection& c) {
        if (req.header("Authorization") != basic) return challenge(c, "Basic realm=\"r\"");
        rapello_test::resource_options o;
        o.etag = "\"v1\"";
        // The first request of each part (the first part's is the probe)
        // is cut short, its retry refused.
        if (req.method == "GET" && ++authorized_gets <= 2) {
            o.cut_after = 300000;
        } else if (req.method == "GET" && expired.load()) {
            return challenge(c, "Basic realm=\"r\"");
        }
        serve_resource(req, c, body, o);
    });
    scoped_temp_dir dir;
    const std::vector<std::string> args = {rapello_test::rapello_testbin(),
                                           server.url("/f"),
                                           dir.file("f"),
                                           "--parts",
                                           "2",
                                           "--user",
                                           user + ":" + password};
    const auto failed = run_program(args, no_proxy_environment(dir.path()));
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_EQ(failed.out.substr(failed.out.size() - 20), "\n\tDownload Error...\n");
    EXPECT_NE(failed.err.find("HTTP 401 Unauthorized (the server refused the credentials"),
              std::string::npos)
        << failed.err;
    EXPECT_NE(failed.err.find("the same command resumes"), std::string::npos) << failed.err;
    EXPECT_TRUE(path_exists(dir.file("f")));
    ASSERT_TRUE(path_exists(dir.file("f.rapello")));
    // The control file keeps the URL, never the login.
    EXPECT_EQ(read_file(dir.file("f.rapello")).find(password), std::string::npos);

    expired = false;
    const auto resumed = run_program(args, no_proxy_environment(dir.path()));
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_TRUE(read_file(dir.file("f")) == body);
    EXPECT_NE(resumed.err.find("from an earlier run"), std::string::npos) << resumed.err;
}

// A redirect keeps the login on the same host, port and scheme only: to
// another host name (localhost for 127.0.0.1) or port it is not sent,
// even when asked for.
TEST(network, credentials_stay_with_their_host) {
    const std::string body = rapello_test::make_pattern(2 * mib, 85);
    const auto guarded = [&](const http_request& req, connection& c) {
        if (req.header("Authorization") != basic) return challenge(c, "Basic realm=\"r\"");
        serve_resource(req, c, body);
    };
    rapello_test::fault_server elsewhere(guarded);
    std::string target;
    std::mutex target_mu;
    rapello_test::fault_server first([&](const http_request& req, connection& c) {
        if (req.target == "/f" && req.header("Authorization") == basic) {
            std::lock_guard<std::mutex> lock(target_mu);
            c.send(response_head(302, "Found", {{"Location", target}, {"Content-Length", "0"}}));
            return;
        }
        guarded(req, c);
    });
    const struct {
        const char* name;
        std::string location;
        rapello_test::fault_server* lands;
        int status;
    } cases[] = {
        {"the same host", first.url("/g"), &first, 0},
        {"another host name", "http://localhost:" + std::to_string(elsewhere.port()) + "/g",
         &elsewhere, 1},
        {"another port", elsewhere.url("/g"), &elsewhere, 1},
    };
    scoped_temp_dir dir;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(target_mu);
            target = c.location;
        }
        const std::size_t seen_before = c.lands->requests().size();
        const std::string out = dir.file("f" + std::to_string(n++));
        const auto r = run_program({rapello_test::rapello_testbin(), first.url("/f"), out,
                                    "--parts", "2", "--user", user + ":" + password},
                                   no_proxy_environment(dir.path()));
        EXPECT_EQ(r.status, c.status) << r.err;
        std::size_t with_login = 0;
        std::size_t landed = 0;
        const auto requests = c.lands->requests();
        for (std::size_t i = seen_before; i < requests.size(); ++i) {
            if (requests[i].target != "/g") continue;
            ++landed;
            if (!requests[i].header("Authorization").empty()) ++with_login;
        }
        EXPECT_GT(landed, 0u);
        if (c.status == 0) {
            EXPECT_TRUE(read_file(out) == body);
            EXPECT_GT(with_login, 0u);
        } else {
            EXPECT_EQ(with_login, 0u);
            EXPECT_NE(r.err.find("HTTP 401"), std::string::npos) << r.err;
        }
    }
}

// Credentials of every kind (--user, a .netrc, the URL's own) go only to
// the host they were given for. The first host logs the user in and
// redirects to a second one, where the parts then ask directly: they carry
// none there, at any part count, with the program as shipped (the lead and
// warm connections on). The second host holds the probe's answer, which
// the first part reads on, until every other part has asked (and a moment
// more for a login asked again), and in one case asks each part for a
// login as a server that wants one would; the .netrc's default entry would
// otherwise give one to any host.
TEST(network, credentials_never_reach_a_second_host) {
    const std::uint64_t size = 8 * mib;
    const std::string body = rapello_test::make_pattern(size, 89);
    std::atomic<bool> second_asks{false};
    std::atomic<int> parts_now{1};
    std::atomic<int> part_requests{0};
    rapello_test::fault_server second(
        [&](const http_request& req, connection& c) {
            const std::string range = req.header("Range");
            const bool probe = range == first_request_range(parts_now.load());
            const bool part = !probe && range != "bytes=0-0";
            if (part) ++part_requests;
            if (second_asks.load() && part && req.header("Authorization").empty())
                return challenge(c, "Basic realm=\"r\"");
            if (!probe || parts_now.load() == 1) return serve_resource(req, c, body);
            serve_held_probe(c, body, [&] { return part_requests.load() >= parts_now.load() - 1; });
        },
        rapello_test::fault_server::second_host{});
    rapello_test::fault_server first([&](const http_request& req, connection& c) {
        if (req.header("Authorization") != basic) return challenge(c, "Basic realm=\"r\"");
        c.send(
            response_head(302, "Found", {{"Location", second.url("/g")}, {"Content-Length", "0"}}));
    });
    scoped_temp_dir dir;
    const std::string netrc = dir.file("netrc");
    rapello_test::write_file(netrc, "machine 127.0.0.1 login " + user + " password \"" + password +
                                        "\"\ndefault login " + user + " password \"" + password +
                                        "\"\n");
    ASSERT_EQ(::chmod(netrc.c_str(), 0600), 0);
    std::string in_url = first.url("/f");
    in_url.insert(in_url.find("//") + 2, user + ":pa%20ss%3A1@");
    const struct {
        const char* name;
        std::string url;
        std::vector<std::string> args;
    } kinds[] = {
        {"--user", first.url("/f"), {"--user", user + ":" + password}},
        {"--netrc-file", first.url("/f"), {"--netrc-file", netrc}},
        {"in the URL", in_url, {}},
    };
    int n = 0;
    for (const auto& kind : kinds) {
        for (const int parts : {1, 3, 8}) {
            for (const bool asks : {false, true}) {
                SCOPED_TRACE(std::string(kind.name) + ", parts " + std::to_string(parts) +
                             (asks ? ", the second host asks for a login" : ""));
                second_asks = asks;
                parts_now = parts;
                part_requests = 0;
                const std::size_t seen_before = second.requests().size();
                const std::string out = dir.file("f" + std::to_string(n++));
                std::vector<std::string> args = {rapello_test::rapello_bin(), kind.url, out,
                                                 "--parts", std::to_string(parts)};
                args.insert(args.end(), kind.args.begin(), kind.args.end());
                rapello_test::run_options run = no_proxy_environment(dir.path());
                run.env_set.clear();  // the program as shipped
                const auto r = run_program(args, run);
                const auto requests = second.requests();
                ASSERT_GT(requests.size(), seen_before);
                for (std::size_t i = seen_before; i < requests.size(); ++i)
                    EXPECT_EQ(requests[i].header("Authorization"), "")
                        << requests[i].method << " " << requests[i].header("Range");
                EXPECT_EQ(r.err.find(password), std::string::npos) << r.err;
                if (!asks) {
                    EXPECT_EQ(r.status, 0) << r.err;
                    EXPECT_TRUE(read_file(out) == body);
                }
            }
        }
    }
}

// A server that asks for basic is sent it at once by every part once the
// probe has learned so: one refusal in a run, not one per connection (the
// server holds the probe's answer until every other part has asked).
TEST(network, a_basic_login_goes_with_every_part_at_once) {
    const std::string body = rapello_test::make_pattern(8 * mib, 90);
    std::atomic<int> parts_now{1};
    std::atomic<int> part_requests{0};
    rapello_test::fault_server server([&](const http_request& req, connection& c) {
        const bool probe = req.header("Range") == first_request_range(parts_now.load());
        if (req.header("Authorization") != basic) return challenge(c, "Basic realm=\"r\"");
        if (!probe) ++part_requests;
        if (!probe || parts_now.load() == 1) return serve_resource(req, c, body);
        serve_held_probe(c, body, [&] { return part_requests.load() >= parts_now.load() - 1; });
    });
    scoped_temp_dir dir;
    std::size_t seen = 0;
    for (const int parts : {1, 2, 5, 8}) {
        SCOPED_TRACE("parts " + std::to_string(parts));
        parts_now = parts;
        part_requests = 0;
        const std::string out = dir.file("f" + std::to_string(parts));
        rapello_test::run_options run = no_proxy_environment(dir.path());
        run.env_set.clear();  // the program as shipped
        const auto r = run_program({rapello_test::rapello_bin(), server.url("/f"), out, "--parts",
                                    std::to_string(parts), "--user", user + ":" + password},
                                   run);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(out) == body);
        const auto requests = server.requests();
        std::size_t refused = 0;
        for (std::size_t i = seen; i < requests.size(); ++i)
            if (requests[i].header("Authorization").empty()) ++refused;
        EXPECT_EQ(refused, 1u);
        EXPECT_EQ(requests.size() - seen, static_cast<std::size_t>(parts) + 1);
        seen = requests.size();
    }
}

// A proxy's login in the form the proxy asks for: digest to one that
// offers digest (never basic, readable on the way), basic to one that
// takes basic, on every connection at once once the probe has learned so.
TEST(network, a_proxy_login_as_the_proxy_asks_for_it) {
    const std::string body = rapello_test::make_pattern(4 * mib, 91);
    const auto& ca = rapello_test::shared_test_ca();
    ASSERT_TRUE(ca.ok) << ca.error;
    scoped_temp_dir root;
    rapello_test::write_file(root.file("f"), body);
    const rapello_test::nginx_options tls = https_root(root.path(), ca);
    rapello_test::nginx_server origin(tls);
    REQUIRE_NGINX(origin);
    const std::string basic_login = "Basic " + base64("pu:secret");
    scoped_temp_dir dir;
    for (const bool digest : {true, false}) {
        SCOPED_TRACE(digest ? "digest" : "basic");
        proxy_server::options opts;
        if (digest)
            opts.digest = true;
        else
            opts.basic_credentials = basic_login;
        proxy_server proxy(opts);
        const std::string out = dir.file(digest ? "d" : "b");
        const std::size_t log_before = origin.access_log().size();
        rapello_test::run_options run = no_proxy_environment(dir.path());
        run.env_set.clear();  // the program as shipped
        const auto r =
            run_program({rapello_test::rapello_bin(), origin.url("/f"), out, "--parts", "4",
                         "--proxy", "http://pu:secret@127.0.0.1:" + std::to_string(proxy.port()),
                         "--ca-certificate", ca.ca_pem, "--quiet"},
                        run);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(out) == body);
        const auto relays = proxy.relays();
        ASSERT_FALSE(relays.empty());
        std::size_t refused = 0;
        for (const std::string& line : proxy.authorizations()) {
            if (line.empty()) ++refused;
            EXPECT_FALSE(digest && line.rfind("Basic", 0) == 0) << line;
        }
        for (const auto& relay : relays) {
            SCOPED_TRACE(relay.target);
            if (digest) {
                EXPECT_TRUE(digest_answers(relay.proxy_authorization, "pu", "proxy", "secret",
                                           "CONNECT", relay.target))
                    << relay.proxy_authorization;
            } else {
                EXPECT_EQ(relay.proxy_authorization, basic_login);
            }
        }
        // Connections set up beside the probe (a GET of the first byte each,
        // when the probe's tunnel and TLS take longer than the release waits,
        // as a slow machine's may) ask before the probe's refusal taught the
        // login: the origin's log says how many came.
        std::size_t warm = 0;
        const auto log = origin.access_log();
        for (std::size_t i = log_before; i < log.size(); ++i)
            if (log[i].range == "bytes=0-0") ++warm;
        // Digest answers each connection's own challenge (a part the first
        // one overtook may have asked no more); basic is refused once on the
        // probe's first request, and once on each connection set up beside it.
        if (digest)
            EXPECT_GE(refused, relays.size());
        else
            EXPECT_EQ(refused, 1u + warm);
    }
}

// Other users see a process's arguments (ps, /proc/PID/cmdline): the
// passwords of --user and of the proxy's URL are blanked there for the
// whole run, in either form of the option, the user names kept. The server
// answers once the arguments have been read (the proxy is not used).
TEST(network, passwords_are_blanked_in_the_process_arguments) {
    const std::string body = rapello_test::make_pattern(mib, 92);
    std::atomic<bool> looked{false};
    rapello_test::fault_server server([&](const http_request& req, connection& c) {
        if (req.header("Authorization") != basic) return challenge(c, "Basic realm=\"r\"");
        c.wait_until([&] { return looked.load(); });
        serve_resource(req, c, body);
    });
    const std::string proxy = "http://pu:proxysecret@127.0.0.1:9";
    const struct {
        const char* name;
        std::vector<std::string> args;
    } forms[] = {
        {"apart", {"--user", user + ":" + password, "--proxy", proxy}},
        {"with '='", {"--user=" + user + ":" + password, "--proxy=" + proxy}},
    };
    scoped_temp_dir dir;
    int n = 0;
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        looked = false;
        const std::size_t seen = server.requests().size();
        std::vector<std::string> args = {rapello_test::rapello_bin(),
                                         server.url("/f"),
                                         dir.file("f" + std::to_string(n++)),
                                         "--quiet",
                                         "--no-proxy",
                                         "127.0.0.1"};
        args.insert(args.end(), form.args.begin(), form.args.end());
        rapello_test::child_process child;
        rapello_test::run_options run = no_proxy_environment(dir.path());
        run.env_set.clear();
        ASSERT_TRUE(child.start(args, run)) << child.error();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (server.requests().size() == seen && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::string shown = read_file("/proc/" + std::to_string(child.pid()) + "/cmdline");
        looked = true;
        std::replace(shown.begin(), shown.end(), '\0', ' ');
        EXPECT_EQ(shown.find("pa ss"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("proxysecret"), std::string::npos) << shown;
        EXPECT_NE(shown.find(user + ":*******"), std::string::npos) << shown;
        EXPECT_NE(shown.find("http://pu:***********@127.0.0.1:9"), std::string::npos) << shown;
        const auto r = child.wait(60);
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

// Logins from a .netrc, which must be closed to everyone but its owner.
TEST(network, netrc_files) {
    const std::string body = rapello_test::make_pattern(mib, 86);
    rapello_test::fault_server server([&](const http_request& req, connection& c) {
        if (req.header("Authorization") != basic) return challenge(c, "Basic realm=\"r\"");
        serve_resource(req, c, body);
    });
    scoped_temp_dir home;
    const std::string netrc = home.file(".netrc");
    rapello_test::write_file(
        netrc, "machine 127.0.0.1 login " + user + " password \"" + password + "\"\n");
    const struct {
        const char* name;
        mode_t mode;
        std::vector<std::string> args;
        int status;
        const char* cause;
    } cases[] = {
        {"--netrc-file, 0600", 0600, {"--netrc-file", netrc}, 0, ""},
        {"--netrc: the home folder's", 0400, {"--netrc"}, 0, ""},
        {"readable by the group", 0640, {"--netrc"}, 1, "others may use it"},
        {"readable by all", 0644, {"--netrc-file", netrc}, 1, "others may use it"},
        {"no such file", 0600, {"--netrc-file", home.file("none")}, 1, "No such file"},
    };
    scoped_temp_dir dir;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chmod(netrc.c_str(), c.mode), 0);
        const std::string out = dir.file("f" + std::to_string(n++));
        rapello_test::run_options run = no_proxy_environment(dir.path());
        run.env_set.push_back({"HOME", home.path()});
        std::vector<std::string> args = {rapello_test::rapello_testbin(), server.url("/f"), out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run_program(args, run);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_TRUE(read_file(out) == body);
        } else {
            EXPECT_EQ(r.out, "\n\tFile Error...\n");
            EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
            EXPECT_FALSE(path_exists(out));
        }
    }
}

// --user NAME asks for the password on a terminal, without echo; with no
// terminal to ask on, the command line is refused.
TEST(network, the_password_is_asked_for_on_a_terminal_only) {
    const std::string body = rapello_test::make_pattern(mib, 87);
    rapello_test::fault_server server([&](const http_request& req, connection& c) {
        if (req.header("Authorization") != basic) return challenge(c, "Basic realm=\"r\"");
        serve_resource(req, c, body);
    });
    scoped_temp_dir dir;
    const auto refused = run_program(
        {rapello_test::rapello_testbin(), server.url("/f"), dir.file("a"), "--user", user},
        no_proxy_environment(dir.path()));
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "\n\tArgument Error...\n");
    EXPECT_NE(refused.err.find("no password given"), std::string::npos) << refused.err;
    EXPECT_TRUE(server.requests().empty());

    const auto asked =
        rapello_test::run_in_pty({"env", "-u", "http_proxy", "-u", "ALL_PROXY", "-u", "all_proxy",
                                  rapello_test::rapello_testbin(), server.url("/f"), dir.file("b"),
                                  "--user", user, "--quiet"},
                                 {password}, 60);
    EXPECT_EQ(asked.status, 0) << asked.out;
    EXPECT_NE(asked.out.find("Enter the password of 'u': "), std::string::npos) << asked.out;
    EXPECT_EQ(asked.out.find(password), std::string::npos) << asked.out;
    EXPECT_TRUE(read_file(dir.file("b")) == body);
}

// A cookies.txt (a fractional expiry included) and the Referer reach the
// server on the probe and every part; a cookie the probe's answer sets goes
// with the parts that ask after it.
TEST(network, cookies_and_referer_go_with_every_request) {
    const std::string body = rapello_test::make_pattern(3 * mib, 88);
    const std::string probe_range = first_request_range(3);
    rapello_test::lead_gate gate(2, program_has_read);
    rapello_test::fault_server server([&](const http_request& req, connection& c) {
        rapello_test::resource_options o = gate.options();
        if (req.header("Range") == probe_range) o.extra_headers = "Set-Cookie: fresh=1; Path=/\r\n";
        serve_resource(req, c, body, o);
    });
    scoped_temp_dir dir;
    rapello_test::write_file(dir.file("cookies.txt"),
                             "# Netscape HTTP Cookie File\n"
                             "127.0.0.1\tFALSE\t/\tFALSE\t4102444800.75\tsession\tabc\n"
                             "#HttpOnly_127.0.0.1\tFALSE\t/\tFALSE\t0\tkept\tyes\n"
                             "other.example\tFALSE\t/\tFALSE\t0\tforeign\tno\n");
    const auto r = run_program(
        {rapello_test::rapello_testbin(), server.url("/f"), dir.file("f"), "--parts", "3",
         "--cookies", dir.file("cookies.txt"), "--referer", "https://example.org/page"},
        no_proxy_environment(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(dir.file("f")) == body);
    const auto requests = server.requests();
    // Three parts, the first of them the probe's answer gone on from.
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& req : requests) {
        SCOPED_TRACE(req.method + " " + req.header("Range"));
        const std::string cookies = req.header("Cookie");
        EXPECT_NE(cookies.find("session=abc"), std::string::npos) << cookies;
        EXPECT_NE(cookies.find("kept=yes"), std::string::npos) << cookies;
        EXPECT_EQ(cookies.find("foreign"), std::string::npos) << cookies;
        EXPECT_EQ(cookies.find("fresh=1") != std::string::npos, req.header("Range") != probe_range)
            << cookies;
        EXPECT_EQ(req.header("Referer"), "https://example.org/page");
    }

    const auto missing = run_program({rapello_test::rapello_testbin(), server.url("/f"),
                                      dir.file("g"), "--cookies", dir.file("none.txt")},
                                     no_proxy_environment(dir.path()));
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "\n\tFile Error...\n");
    EXPECT_NE(missing.err.find("cannot read the cookie file"), std::string::npos) << missing.err;
    EXPECT_EQ(server.requests().size(), 3u);
}

}  // namespace
}  // namespace rapello_e2e
