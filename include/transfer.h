// Size probe, segment handles and the built-in trust store.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace rapello {

inline constexpr const char* user_agent =
    "Mozilla/5.0 (Windows NT 6.1; Win64; x64; rv:84.0) Gecko/20100101 Firefox/84.0";

// --- trust store --------------------------------------------------------------------

// A PEM bundle followed by one NUL byte.
struct root_bundle {
    const unsigned char* data;
    std::size_t size;  // NUL included
};
// The roots compiled into the program.
root_bundle builtin_roots();
// The bundle every handle hands to sslctx_function. Points at the built-in
// roots; only the test programs point it elsewhere.
extern const root_bundle* active_roots;

// libcurl's TLS context callback: adds every certificate of the bundle that
// parm points at (a root_bundle) to the context's store. CURLE_OK, or
// CURLE_ABORTED_BY_CALLBACK when the bundle yields nothing.
CURLcode sslctx_function(CURL* curl, void* sslctx, void* parm);

// --- limits -------------------------------------------------------------------------

// Bytes libcurl reads from a connection per call, and so the most one write
// callback receives. Larger reads mean fewer system calls and callbacks per
// byte; the writer sizes each part's buffer for the flush threshold plus one.
inline constexpr long receive_buffer_size = 128 * 1024;

// Time-outs and retry pacing. The program uses the defaults; the test
// programs shorten them so that fault cases finish quickly.
struct transfer_limits {
    long connect_timeout_s = 30;
    long low_speed_limit = 1000;  // bytes per second ...
    long low_speed_time_s = 30;   // ... for this long counts as stalled
    int max_attempts = 5;
    double backoff_s[4] = {1, 2, 4, 8};
    double retry_after_cap_s = 30;
    long max_redirects = 20;
};
extern transfer_limits limits;

// TLS sessions and name lookups shared by every handle of the run, so the
// parts resume the probe's TLS session instead of a full handshake each.
// Created by start_transfers, released by end_transfers.
void start_transfers();
void end_transfers();

// Options every handle carries: URL, user agent, redirects (http and https
// only, bounded), TLS verification against the active roots only, no CA
// file or directory of libcurl's own, time-outs.
void set_common_options(CURL* handle, const std::string& url);

// --- size probe -----------------------------------------------------------------------

struct MemoryStruct {
    MemoryStruct();
    char* data;
    std::uint64_t length = 0;
};
extern MemoryStruct header;

// What the probe learned besides the size.
struct probe_result {
    std::uint64_t size = 0;
    // Ranges proved by a 206 answer to the probe's fallback GET; otherwise
    // the driver looks for the Accept-Ranges line in `header`.
    bool ranges_proven = false;
    // The probe's fallback GET was answered 200: one part only.
    bool ranges_refused = false;
};

// The resource's length. Ends the process (message, pause, status 1) when no
// length can be learned.
std::uint64_t get_download_size(std::string url);
// The details of the last get_download_size call.
extern probe_result last_probe;

// --- segment handle ------------------------------------------------------------------

// Byte range of part index of count parts of size bytes.
struct byte_range {
    std::uint64_t first;
    std::uint64_t last;
};
byte_range part_range(int index, int count, std::uint64_t size);
std::string range_text(std::uint64_t first, std::uint64_t last);

// A new handle for part index of count parts; initialises wdfpg[index] and
// progress[index] and moves endx. file is the output descriptor.
CURL* set_curl_opt(std::string url, int file, int index, int count, std::uint64_t size);

// --- retries ---------------------------------------------------------------------------

// Statuses worth another attempt: 408, 429 and 5xx.
bool status_is_transient(long status);
// libcurl results worth another attempt: connection drops, time-outs, stalls.
bool error_is_transient(CURLcode rc);
// Pause before the next attempt of a part that has made attempts attempts:
// a Retry-After of the server (seconds, -1 when absent) up to the cap, else
// the back-off step.
double retry_delay_s(int attempts, long long retry_after);
// What a retry asks for: the part's bytes not yet received.
std::string retry_range_text(std::uint64_t start, std::uint64_t received, std::uint64_t last);

// Header callback that accepts and ignores every line.
std::size_t ignore_header(char* data, std::size_t size, std::size_t nmemb, void* userdata);

}  // namespace rapello
