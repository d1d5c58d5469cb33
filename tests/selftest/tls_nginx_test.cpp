/*
 * Checks the certificates with the openssl tool, then lets a real nginx serve a temporary folder
 * and compares what libcurl receives with the content and the access log. nginx_options describes
 * a server, nginx_server starts it, and ok() has to be checked before its URL is used. The HTTPS
 * test joins both halves: nginx presents the certificate from shared_test_ca(), and the client
 * trusts either its CA or the other one. Tests that start nginx are skipped where find_nginx()
 * returns nothing.
 */
#include <gtest/gtest.h>

#include "fault_server.h"
#include "http_client.h"
#include "nginx.h"
#include "process.h"
#include "test_ca.h"

namespace rapello_test {
namespace {

TEST(test_ca, certificates_verify_only_against_their_own_ca) {
    const test_ca& ca = shared_test_ca();
    ASSERT_TRUE(ca.ok) << ca.error;
    struct row {
        const std::string* leaf;
        const std::string* anchor;
        const char* check;  // openssl verify option
        const char* value;
        bool ok;
    };
    // Both CAs have issued a certificate for localhost. The last two rows swap leaf and anchor, so
    // the name matches and only the issuer can make them fail. The example.com row is the reverse:
    // right issuer, wrong name.
    const row rows[] = {
        {&ca.server_pem, &ca.ca_pem, "-verify_hostname", "localhost", true},
        {&ca.server_pem, &ca.ca_pem, "-verify_ip", "127.0.0.1", true},
        {&ca.server_pem, &ca.ca_pem, "-verify_ip", "::1", true},
        {&ca.server_pem, &ca.ca_pem, "-verify_hostname", "example.com", false},
        {&ca.other_server_pem, &ca.other_ca_pem, "-verify_hostname", "localhost", true},
        {&ca.other_server_pem, &ca.ca_pem, "-verify_hostname", "localhost", false},
        {&ca.server_pem, &ca.other_ca_pem, "-verify_hostname", "localhost", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(*r.leaf + " / " + *r.anchor + " " + r.check + " " + r.value);
        run_result res =
            run_program({"openssl", "verify", "-CAfile", *r.anchor, r.check, r.value, *r.leaf});
        // openssl verify exits with 0 only when the chain and the requested name or address both
        // hold, so the status alone decides a row.
        EXPECT_EQ(res.status == 0, r.ok) << res.out << res.err;
    }
    // The same material on a second call, and the script keeps it when rerun.
    EXPECT_EQ(&shared_test_ca(), &ca);
    // A rerun on the same folder must leave the certificate as it was, since new material would no
    // longer match what a server or client has already loaded.
    const std::string before = read_file(ca.server_pem);
    run_result again =
        run_program({"bash", std::string(RAPELLO_TEST_SCRIPTS) + "/make_ca.sh", ca.dir});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(read_file(ca.server_pem), before);
}

// Gives each test its own folder with a 300000-byte data.bin. A skip in SetUp also keeps the test
// body from running. The servers are locals of the test bodies, so they are gone before root is
// removed with the fixture.
class nginx_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(root.file("data.bin"), body);
        if (find_nginx().empty()) GTEST_SKIP() << "nginx is not installed";
    }
    scoped_temp_dir root;
    const std::string body = make_pattern(300000, 11);
};

// Sends a HEAD and a ranged GET through one client, then checks the same two requests from the
// server's side. The log keeps their order, so entry 0 is the HEAD and entry 1 the GET.
TEST_F(nginx_fixture, serves_ranges_over_http_and_logs_them) {
    nginx_options o;
    o.root = root.path();
    nginx_server srv(o);
    ASSERT_TRUE(srv.ok()) << srv.error();
    EXPECT_EQ(srv.url("/data.bin"), "http://127.0.0.1:" + std::to_string(srv.port()) + "/data.bin");

    http_client client;
    fetch_options head;
    head.head = true;
    fetch_result h = client.fetch(srv.url("/data.bin"), head);
    ASSERT_EQ(h.code, CURLE_OK) << h.error;
    EXPECT_EQ(h.header("Content-Length"), "300000");
    EXPECT_EQ(h.header("Accept-Ranges"), "bytes");

    fetch_options ranged;
    ranged.range = "1000-1999";
    ranged.user_agent = "selftest agent/1.0";
    fetch_result g = client.fetch(srv.url("/data.bin"), ranged);
    ASSERT_EQ(g.code, CURLE_OK) << g.error;
    EXPECT_EQ(g.status, 206);
    EXPECT_TRUE(g.body == body.substr(1000, 1000));

    // nginx logs a request after it has sent the reply, so the client can be done before the line
    // is written. Reading the log without this wait would sometimes find fewer than two entries.
    ASSERT_TRUE(srv.wait_for_log_lines(2)) << srv.error_log();
    std::vector<access_entry> log = srv.access_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].status, 200);
    EXPECT_EQ(log[0].method, "HEAD");
    EXPECT_EQ(log[0].range, "");
    EXPECT_EQ(log[1].status, 206);
    EXPECT_EQ(log[1].method, "GET");
    EXPECT_EQ(log[1].uri, "/data.bin");
    EXPECT_EQ(log[1].range, "bytes=1000-1999");
    EXPECT_EQ(log[1].user_agent, "selftest agent/1.0");
    // Counts the body without the headers: 1999 - 1000 + 1 = 1000.
    EXPECT_EQ(log[1].body_bytes, 1000);
    // One handle, one kept-alive connection.
    EXPECT_EQ(log[0].connection, log[1].connection);
    // The raw line is tab-separated: status, method, URI, range, user agent, connection, body
    // bytes. nginx picks the connection number, so it is taken from the parsed entry instead of
    // being fixed here.
    EXPECT_EQ(srv.access_log_lines()[1],
              "206\tGET\t/data.bin\tbytes=1000-1999\tselftest agent/1.0\t" +
                  std::to_string(log[1].connection) + "\t1000");
}

// A server with ranges turned off ignores the Range header and sends all 300000 bytes with 200,
// not an error. The status and the absent Accept-Ranges are how a client can tell.
TEST_F(nginx_fixture, without_ranges_answers_whole_body) {
    nginx_options o;
    o.root = root.path();
    o.ranges = false;
    nginx_server srv(o);
    ASSERT_TRUE(srv.ok()) << srv.error();
    fetch_options ranged;
    ranged.range = "1000-1999";
    fetch_result g = http_fetch(srv.url("/data.bin"), ranged);
    ASSERT_EQ(g.code, CURLE_OK) << g.error;
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.header("Accept-Ranges"), "");
    EXPECT_TRUE(g.body == body);
}

TEST_F(nginx_fixture, serves_https_with_the_test_ca) {
    const test_ca& ca = shared_test_ca();
    ASSERT_TRUE(ca.ok) << ca.error;
    nginx_options o;
    o.root = root.path();
    o.https = true;
    o.cert = ca.server_pem;
    o.key = ca.server_key;
    nginx_server srv(o);
    ASSERT_TRUE(srv.ok()) << srv.error();
    // The HTTPS URL uses the name localhost where the plain one uses 127.0.0.1.
    EXPECT_EQ(srv.url("/x"), "https://localhost:" + std::to_string(srv.port()) + "/x");

    fetch_options trusted;
    trusted.ca_file = ca.ca_pem;
    fetch_result g = http_fetch(srv.url("/data.bin"), trusted);
    ASSERT_EQ(g.code, CURLE_OK) << g.error;
    EXPECT_EQ(g.status, 200);
    EXPECT_TRUE(g.body == body);

    fetch_options untrusted;
    // Anchors the client to the CA that did not sign the server's certificate. Verification fails
    // during the handshake, before any request is sent, so the body has to be empty.
    untrusted.ca_file = ca.other_ca_pem;
    fetch_result bad = http_fetch(srv.url("/data.bin"), untrusted);
    EXPECT_EQ(bad.code, CURLE_PEER_FAILED_VERIFICATION) << bad.error;
    EXPECT_TRUE(bad.body.empty());
}

// Does not use the fixture, as no content is served, so it needs its own check for nginx. A failed
// start has to show as ok() being false, with an error that names the missing certificate, so that
// a test's setup mistake can be found from the message.
TEST(nginx, reports_a_configuration_it_cannot_serve) {
    if (find_nginx().empty()) GTEST_SKIP() << "nginx is not installed";
    nginx_options o;
    o.https = true;
    o.cert = "/nonexistent/cert.pem";
    o.key = "/nonexistent/key.pem";
    nginx_server srv(o);
    EXPECT_FALSE(srv.ok());
    EXPECT_NE(srv.error().find("cert.pem"), std::string::npos) << srv.error();
}

}  // namespace
}  // namespace rapello_test
