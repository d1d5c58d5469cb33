/*
 * Performs blocking HTTP requests through libcurl and collects the raw header lines and the body
 * into a fetch_result. Each fetch resets the handle and sets its options afresh, so nothing set
 * for one request leaks into the next. Transport failures are returned in the result as a code and
 * a message, not thrown.
 */
#include "http_client.h"

#include <cctype>
#include <mutex>

namespace rapello_test {

namespace {

// Serves both body and headers. Returning any other count than the one offered would make libcurl
// abort the transfer.
std::size_t append_cb(char* data, std::size_t size, std::size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::string fetch_result::header(const std::string& name) const {
    // The colon is part of the match, so asking for "content" does not find "Content-Length".
    const std::string want = lower(name) + ":";
    std::size_t pos = 0;
    while (pos < headers.size()) {
        std::size_t end = headers.find("\r\n", pos);
        if (end == std::string::npos) end = headers.size();
        std::string line = headers.substr(pos, end - pos);
        pos = end + 2;
        if (lower(line.substr(0, want.size())) == want) {
            std::string v = line.substr(want.size());
            std::size_t b = v.find_first_not_of(" \t");
            std::size_t e = v.find_last_not_of(" \t");
            // A blank value gives an empty string, the same as a missing header.
            return b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
        }
    }
    return {};
}

http_client::http_client() {
    static std::once_flag once;
    // Global set-up must happen once per process, before any handle is made; call_once also covers
    // clients created on several threads.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
    easy_ = curl_easy_init();
}

http_client::~http_client() {
    if (easy_) curl_easy_cleanup(easy_);
}

fetch_result http_client::fetch(const std::string& url, const fetch_options& opts) {
    fetch_result r;
    if (!easy_) {
        r.code = CURLE_FAILED_INIT;
        r.error = "curl_easy_init failed";
        return r;
    }
    char errbuf[CURL_ERROR_SIZE] = {0};
    // Clears options but keeps open connections, so successive fetches on one client can reuse a
    // connection.
    curl_easy_reset(easy_);
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for timeouts, which is unsafe in a process with several
    // threads.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout_s * 1000));
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, append_cb);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, append_cb);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &r.headers);
    // Proxies from the environment must not get between a test and its server.
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    if (opts.head) curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    // libcurl adds the "bytes=" prefix itself, so the option holds just "0-99" or "-5".
    if (!opts.range.empty()) curl_easy_setopt(easy_, CURLOPT_RANGE, opts.range.c_str());
    if (!opts.user_agent.empty()) {
        curl_easy_setopt(easy_, CURLOPT_USERAGENT, opts.user_agent.c_str());
    }
    if (!opts.ca_file.empty()) {
        curl_easy_setopt(easy_, CURLOPT_CAINFO, opts.ca_file.c_str());
        // Drops any default certificate folder, leaving the given file as the source of CA
        // certificates.
        curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
    }
    curl_slist* list = nullptr;
    // libcurl keeps a pointer to this list rather than a copy, so it must live until the transfer
    // is over.
    for (const auto& h : opts.headers) list = curl_slist_append(list, h.c_str());
    if (list) curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, list);
    r.code = curl_easy_perform(easy_);
    // Stays 0 when no response arrived. An HTTP error such as 404 still has code CURLE_OK, so
    // callers must check both.
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &r.status);
    if (r.code != CURLE_OK) r.error = errbuf[0] ? errbuf : curl_easy_strerror(r.code);
    // Detached before it is freed, as the handle lives on and would otherwise keep a dangling
    // pointer.
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
    return r;
}

fetch_result http_fetch(const std::string& url, const fetch_options& opts) {
    // A new client for each call, so no connection is shared between calls.
    http_client c;
    return c.fetch(url, opts);
}

}  // namespace rapello_test
