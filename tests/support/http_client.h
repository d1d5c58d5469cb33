// A minimal libcurl client for checking servers from tests: one easy handle
// per http_client, so consecutive fetches reuse the connection (keep-alive).
#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

namespace rapello_test {

struct fetch_options {
    bool head = false;                 // HEAD instead of GET
    std::string range;                 // "a-b" sent as "Range: bytes=a-b"; empty = none
    std::string user_agent;            // empty = none
    std::string ca_file;               // trust only this PEM bundle (https)
    std::vector<std::string> headers;  // raw extra request headers, "Name: value"
    double timeout_s = 30;             // whole transfer
};

struct fetch_result {
    CURLcode code = CURLE_OK;  // transfer outcome, e.g. CURLE_PARTIAL_FILE for a short body
    long status = 0;           // HTTP status of the last response, 0 if none
    std::string headers;       // raw response head(s) as received
    std::string body;
    std::string error;  // curl's error text when code != CURLE_OK

    // Value of the first response header `name` (case-insensitive), "" if absent.
    std::string header(const std::string& name) const;
};

class http_client {
public:
    http_client();
    ~http_client();
    http_client(const http_client&) = delete;
    http_client& operator=(const http_client&) = delete;
    fetch_result fetch(const std::string& url, const fetch_options& opts = {});

private:
    CURL* easy_;
};

// One fetch on a fresh handle.
fetch_result http_fetch(const std::string& url, const fetch_options& opts = {});

}  // namespace rapello_test
