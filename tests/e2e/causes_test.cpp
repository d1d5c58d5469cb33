// What a failed download says under its message: one case per kind of
// failure, each with the line the user reads. The lines name what to act
// on (the URL, the host and port, what is wrong with a certificate) and
// never a password of the URL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_support.h"
#include "nginx.h"
#include "test_ca.h"

namespace rapello_e2e {
namespace {

using rapello_test::run_program;
using rapello_test::scoped_temp_dir;

// Every line of standard error the program printed, in order.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Runs the fast test build for url and checks the message and the causes
// printed under it, in that order.
void expect_causes(const std::string& url, const char* message, int status,
                   const std::vector<std::string>& causes,
                   std::vector<std::pair<std::string, std::string>> env = {},
                   const std::vector<std::string>& wrap = {}) {
    scoped_temp_dir dir;
    rapello_test::run_options run = fast_options(dir.path());
    for (auto& e : env) run.env_set.push_back(std::move(e));
    std::vector<std::string> args = wrap;
    for (const std::string& a :
         download_args(rapello_test::rapello_testbin(), url, dir.file("f.bin"), 2))
        args.push_back(a);
    const auto r = run_program(args, run);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_NE(r.out.find(message), std::string::npos) << r.out;
    std::vector<std::string> expected;
    for (const std::string& c : causes) expected.push_back("rapello: " + c);
    EXPECT_EQ(lines_of(r.err), expected);
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
}

// A URL of server with credentials in it, which no cause may repeat.
std::string with_secret(const rapello_test::fault_server& server) {
    return "http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/f.bin";
}

TEST(causes, of_http_answers_name_the_status_and_the_url) {
    const struct {
        int status;
        const char* said;
    } cases[] = {{404, "HTTP 404 Not Found"},
                 {403, "HTTP 403 Forbidden"},
                 {500, "HTTP 500 Internal Server Error"},
                 {503, "HTTP 503 Service Unavailable"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const int status = c.status;
        rapello_test::fault_server server([status](const http_request&, connection& conn) {
            conn.send(rapello_test::response_head(status, "Whatever The Server Says",
                                                  {{"Content-Length", "0"}}));
        });
        expect_causes(with_secret(server), "\n\tUnknown Error...\n", 1,
                      {std::string(c.said) + " for " + server.url("/f.bin")});
        // 5xx is retried before it is believed; 4xx is not.
        const std::size_t asked = server.requests().size();
        if (status >= 500) {
            EXPECT_GT(asked, 2u);
        } else {
            EXPECT_LE(asked, 2u);  // HEAD, and a GET after a 403
        }
    }
}

TEST(causes, of_connections_name_the_host) {
    int closed_port = 0;
    {
        rapello_test::fault_server gone([](const http_request&, connection&) {});
        closed_port = gone.port();
    }
    expect_causes("http://127.0.0.1:" + std::to_string(closed_port) + "/f.bin",
                  "\n\tUnknown Error...\n", 1,
                  {"connection refused by 127.0.0.1:" + std::to_string(closed_port)});

    // Accepted, then never a byte: the fast build waits 2 s for an answer.
    rapello_test::fault_server silent(
        [](const http_request&, connection& conn) { conn.wait_for(std::chrono::seconds(20)); });
    // Its attempts take longer than 2 s: the wait is said up front, once,
    // as standard error is no terminal here.
    expect_causes(silent.url("/f.bin"), "\n\tUnknown Error...\n", 1,
                  {"waiting for 127.0.0.1 (2 s)", "127.0.0.1 did not answer within 2 s"});

    // A name no resolver knows, asked where no network leads anywhere else.
    if (run_program({"unshare", "-n", "true"}).status != 0)
        GTEST_SKIP() << "unshare -n is not allowed here";
    expect_causes("http://nothing.invalid/f.bin", "\n\tUnknown Error...\n", 1,
                  {"the name nothing.invalid could not be resolved (no such host, or no DNS)"}, {},
                  {"unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$@\"", "sh"});
}

TEST(causes, of_certificates_say_what_is_wrong_and_how_to_trust_a_ca) {
    const auto& ca = rapello_test::shared_test_ca();
    ASSERT_TRUE(ca.ok) << ca.error;
    scoped_temp_dir root;
    rapello_test::write_file(root.file("f.bin"), rapello_test::make_pattern(4096, 3));
    const struct {
        std::string pem;
        const char* wrong;
    } cases[] = {
        {ca.self_signed_pem, "it is self-signed"},
        {ca.expired_pem, "it has expired"},
        {ca.wrong_name_pem, "it was issued for another name than localhost"},
        {ca.unknown_issuer_pem, "its issuer is unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pem);
        rapello_test::nginx_options opts;
        opts.root = root.path();
        opts.https = true;
        opts.cert = c.pem;
        opts.key = c.pem.substr(0, c.pem.size() - 4) + ".key";
        rapello_test::nginx_server server(opts);
        REQUIRE_NGINX(server);
        expect_causes(server.url("/f.bin"), "\n\tUnknown Error...\n", 1,
                      {std::string("the certificate of localhost is not trusted: ") + c.wrong,
                       "a private or company CA can be added with --ca-certificate FILE"},
                      {{"RAPELLO_TEST_ROOTS", ca.ca_pem}});
    }
}

TEST(causes, of_a_scheme_other_than_http_name_only_what_is_downloaded) {
    expect_causes("ftp://user:secret@127.0.0.1:1/f.bin", "\n\tArgument Error...\n", 2,
                  {"only http:// and https:// URLs are downloaded, not 'ftp...'",
                   "usage: rapello [OPTION]... URL... [PATH] (URL http:// or https://); rapello "
                   "--help lists the options; see man rapello"});
}

}  // namespace
}  // namespace rapello_e2e
