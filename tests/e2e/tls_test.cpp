// The TLS floor and the trust of an https proxy, end to end against nginx
// with the throwaway CA.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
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

// An OpenSSL configuration that lets any client of it speak TLS 1.0 and
// 1.1 with every cipher (security level 0), as a careless or hostile
// OPENSSL_CONF would.
const char* const weak_openssl_conf =
    "openssl_conf = weak_init\n"
    "[weak_init]\n"
    "ssl_conf = weak_ssl\n"
    "[weak_ssl]\n"
    "system_default = weak_defaults\n"
    "[weak_defaults]\n"
    "MinProtocol = TLSv1\n"
    "CipherString = DEFAULT@SECLEVEL=0\n";

// Servers that speak only old TLS are refused even when OPENSSL_CONF
// allows it: the program never reads OpenSSL's configuration file and sets
// TLS 1.2 and security level 2 at least on every context. The curl tool,
// which reads the file, shows that the file alone would have let the old
// servers through.
TEST(tls, the_floor_holds_under_a_weak_openssl_configuration) {
    const auto& ca = rapello_test::shared_test_ca();
    ASSERT_TRUE(ca.ok) << ca.error;
    scoped_temp_dir root;
    const std::string body = rapello_test::make_pattern(300000, 61);
    rapello_test::write_file(root.file("f.bin"), body);
    scoped_temp_dir work;
    const std::string conf = work.file("weak.cnf");
    rapello_test::write_file(conf, weak_openssl_conf);
    const bool have_curl = run_program({"curl", "--version"}).status == 0;

    const struct {
        const char* name;
        const char* protocols;  // nginx ssl_protocols
        bool downloads;
    } cases[] = {
        {"TLS 1.0 only", "TLSv1", false},
        {"TLS 1.1 only", "TLSv1.1", false},
        {"TLS 1.2 only", "TLSv1.2", true},
        {"TLS 1.3 only", "TLSv1.3", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rapello_test::nginx_options opts = https_root(root.path(), ca);
        // The server side as weak as it gets, so that only the client decides.
        opts.extra_server =
            std::string("ssl_protocols ") + c.protocols + ";\nssl_ciphers DEFAULT@SECLEVEL=0;\n";
        rapello_test::nginx_server server(opts);
        REQUIRE_NGINX(server);

        std::size_t logged = 0;
        if (have_curl) {
            // The weak configuration is what lets a client reach this server.
            rapello_test::run_options weak;
            weak.env_set = {{"OPENSSL_CONF", conf}};
            const auto reach = run_program(
                {"curl", "-sS", "-o", "/dev/null", "--cacert", ca.ca_pem, server.url("/f.bin")},
                weak);
            EXPECT_EQ(reach.status, 0) << reach.err;
            EXPECT_TRUE(server.wait_for_log_lines(1));
            logged = server.access_log().size();
        }

        rapello_test::run_options run = fast_options(work.path());
        run.env_set.push_back({"OPENSSL_CONF", conf});
        run.env_set.push_back({"RAPELLO_TEST_ROOTS", ca.ca_pem});
        const std::string out = work.file(std::string("out-") + c.protocols);
        const auto r = run_program(
            {rapello_test::rapello_testbin(), server.url("/f.bin"), out, "--parts", "2"}, run);
        if (c.downloads) {
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_TRUE(read_file(out) == body);
        } else {
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_EQ(r.out, "\n\tUnknown Error...\n");
            // OpenSSL's words for it: "unsupported protocol", "protocol
            // version", "no protocols available", ...
            EXPECT_NE(r.err.find("protocol"), std::string::npos) << r.err;
            EXPECT_FALSE(path_exists(out));
            EXPECT_EQ(server.access_log().size(), logged);
        }
    }
}

// An https proxy is verified like a server: against the program's roots
// plus --ca-certificate, never against the system's store or a CA named in
// the environment. nginx stands in for the proxy: a request in absolute
// form ("GET http://127.0.0.1:1/f.bin") is answered from its own root, so a
// download of an http address (nothing listens at port 1) through it
// completes only through the proxy.
TEST(tls, an_https_proxy_is_verified_against_the_programs_roots) {
    const auto& ca = rapello_test::shared_test_ca();
    ASSERT_TRUE(ca.ok) << ca.error;
    scoped_temp_dir root;
    const std::string body = rapello_test::make_pattern(2 * 1048576, 67);
    rapello_test::write_file(root.file("f.bin"), body);
    rapello_test::nginx_options proxy_opts = https_root(root.path(), ca);
    // Each connection's first 256 KiB at once, the rest at 8 MiB/s: the
    // first part's answer comes to part 1's region (at 1 MiB) some 90 ms
    // after part 1 was asked, long after its answer came, so that both
    // parts ask through the proxy as on a link with latency.
    proxy_opts.extra_server = "limit_rate_after 256k;\nlimit_rate 8m;\n";
    rapello_test::nginx_server proxy(proxy_opts);
    REQUIRE_NGINX(proxy);
    const std::string proxy_url = "https://localhost:" + std::to_string(proxy.port());
    const std::string url = "http://127.0.0.1:1/f.bin";
    scoped_temp_dir work;

    const struct {
        const char* name;
        std::vector<std::string> extra;
        std::vector<std::pair<std::string, std::string>> env;
        bool downloads;
    } cases[] = {
        {"the test CA added", {"--ca-certificate", ca.ca_pem}, {}, true},
        {"built-in roots only", {}, {}, false},
        {"built-in roots, CA in the environment",
         {},
         {{"SSL_CERT_FILE", ca.ca_pem},
          {"SSL_CERT_DIR", ca.dir},
          {"CURL_CA_BUNDLE", ca.ca_pem},
          {"REQUESTS_CA_BUNDLE", ca.ca_pem}},
         false},
        {"another CA added", {"--ca-certificate", ca.other_ca_pem}, {}, false},
    };
    std::size_t logged = 0;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = work.file("out" + std::to_string(n++));
        std::vector<std::string> args = {rapello_test::rapello_testbin(), url, out, "--parts", "2"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        rapello_test::run_options run = fast_options(work.path());
        run.env_set = c.env;
        run.env_set.push_back({"http_proxy", proxy_url});
        run.env_unset = {"no_proxy", "NO_PROXY"};
        const auto r = run_program(args, run);
        if (c.downloads) {
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_TRUE(read_file(out) == body);
            // Every request went through the proxy: the two parts, the
            // first of them the probe.
            ASSERT_TRUE(proxy.wait_for_log_lines(logged + 2)) << proxy.error_log();
            logged = proxy.access_log().size();
        } else {
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_NE(r.err.find("certificate"), std::string::npos) << r.err;
            EXPECT_FALSE(path_exists(out));
            EXPECT_EQ(proxy.access_log().size(), logged);
        }
    }

    // What the program opens on the way: neither the system's CA file or
    // directory (libcurl's defaults, for a proxy too) nor OpenSSL's
    // configuration file.
    if (run_program({"strace", "-V"}).status != 0) GTEST_SKIP() << "strace not installed";
    const std::string trace = work.file("trace");
    const std::string out = work.file("traced");
    rapello_test::run_options run = fast_options(work.path());
    run.env_set.push_back({"http_proxy", proxy_url});
    run.env_unset = {"no_proxy", "NO_PROXY"};
    // LeakSanitizer cannot work under ptrace and would end a sanitized
    // build's run with an error of its own.
    run.env_set.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
    const auto r = run_program(
        {"strace", "-f", "-qq", "-e", "trace=open,openat,stat,access", "-o", trace,
         rapello_test::rapello_testbin(), url, out, "--parts", "2", "--ca-certificate", ca.ca_pem},
        run);
    if (r.status != 0 && !path_exists(out)) {
        const std::string traced = path_exists(trace) ? read_file(trace) : "";
        if (traced.find("rapello") == std::string::npos)
            GTEST_SKIP() << "strace cannot trace here: " << r.err;
    }
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(read_file(out) == body);
    const std::string opened = read_file(trace);
    // The trace works: the CA file is opened, by its name in its folder
    // (files are opened one folder at a time).
    const std::string ca_name = std::filesystem::u8path(ca.ca_pem).filename().u8string();
    EXPECT_NE(opened.find("\"" + ca_name + "\""), std::string::npos) << opened;
    for (const char* never :
         {"/etc/ssl/certs", "ca-certificates.crt", "openssl.cnf", "/usr/lib/ssl"}) {
        std::istringstream lines(opened);
        std::string line;
        while (std::getline(lines, line)) EXPECT_EQ(line.find(never), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace rapello_e2e
