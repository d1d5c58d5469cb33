// The fault server's checks that only a POSIX client can make: a Windows
// program under wine 8 reads a connection cut by a TCP reset as a normal end
// of stream (libcurl then reports a short body, as after a close), whoever
// sends the reset.
#include <gtest/gtest.h>

#include "fault_server.h"
#include "http_client.h"

namespace rapello_test {
namespace {

TEST(fault_server, reset_is_an_error_not_an_end_of_stream) {
    fault_server srv([](const http_request&, connection& c) {
        c.send(response_head(200, "OK", {{"Content-Length", "1000"}}));
        c.reset();
        EXPECT_TRUE(c.closed());
    });
    fetch_result res = http_fetch(srv.url("/x"));
    // A close (FIN) here would be CURLE_PARTIAL_FILE.
    EXPECT_EQ(res.code, CURLE_RECV_ERROR) << res.error;
}

}  // namespace
}  // namespace rapello_test
