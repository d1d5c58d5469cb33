#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "rapello/transfer.h"

namespace rapello {

MemoryStruct::MemoryStruct() : data(static_cast<char*>(std::malloc(1))) {
    if (data != nullptr) data[0] = '\0';
}

MemoryStruct::~MemoryStruct() { std::free(data); }

namespace {

using clock_type = std::chrono::steady_clock;

struct probe_call {
    std::string url;
    CURL* handle = nullptr;
    // Connections to set up beside the probe on a link with latency.
    const transfer_session* session = nullptr;
    warm_connections* warm = nullptr;
    int warm_count = 0;
    bool warm_decided = false;
    clock_type::time_point asked;          // the first request's start
    clock_type::time_point attempt_asked;  // this attempt's start
    clock_type::time_point warmed;         // when the warm connections started
    // The host has answered (a status line of its own, not a proxy's):
    // told once, to whoever waits for it.
    bool answered = false;
    const std::function<void()>* on_answer = nullptr;
    MemoryStruct headers;
    const std::atomic<int>* stop = nullptr;
    char errbuf[CURL_ERROR_SIZE] = "";
    std::uint64_t body_bytes = 0;  // of the GET's answer, kept: the one byte asked for
    bool cut_short = false;        // the GET's answer had more, and was ended on purpose
    bool held = false;             // the answer is held at its first body byte
    bool head_open = false;        // a head began and its blank line has not come
    trace_sink* trace = nullptr;   // the session's
    // The GET of every byte asks for only so many first bytes (0: all).
    std::uint64_t first_bytes = 0;
    // That GET's header lines: the session's, then its Range line. libcurl
    // reads them when it writes the request, once the connection is made,
    // so the range can still change while the connection is being set up;
    // a handle taken off the multi handle for that would lose its
    // connection half made. Every list given stays until the call ends.
    std::vector<std::unique_ptr<curl_slist, void (*)(curl_slist*)>> range_lines;

    bool stopped() const { return stop != nullptr && stop->load() != 0; }
    void host_answered() {
        if (answered) return;
        answered = true;
        if (on_answer != nullptr && *on_answer) (*on_answer)();
    }
    // Forgets the previous request's answer.
    void clear() {
        headers.length = 0;
        headers.exhausted = false;
        if (headers.data != nullptr) headers.data[0] = '\0';
        errbuf[0] = '\0';
        body_bytes = 0;
        cut_short = false;
        held = false;
        head_open = false;
    }
};

std::size_t in_memory_writer(char* contents, std::size_t size, std::size_t nmemb, void* userp) {
    const std::size_t n = size * nmemb;
    note_head_line(static_cast<probe_call*>(userp)->head_open, contents, n);
    if (trace_sink* sink = static_cast<probe_call*>(userp)->trace; sink != nullptr)
        if (const std::string line = status_line(contents, n); !line.empty())
            sink->line("#0 answer " + line);
    auto& mem = static_cast<probe_call*>(userp)->headers;
    char* grown = static_cast<char*>(std::realloc(mem.data, mem.length + n + 1));
    if (grown == nullptr) {
        // Refusing the line ends the transfer; the probe reports why.
        mem.exhausted = true;
        return 0;
    }
    mem.data = grown;
    std::memcpy(mem.data + mem.length, contents, n);
    mem.length += n;
    mem.data[mem.length] = '\0';
    // An error answer says all it has to say in its head: its page is not
    // waited for (one that never comes would hold the probe until the
    // stall limit). Answers libcurl acts on itself (redirects, a login
    // asked for) are left to it.
    if ((n == 2 && contents[0] == '\r' && contents[1] == '\n') || (n == 1 && contents[0] == '\n')) {
        auto* call = static_cast<probe_call*>(userp);
        long status = 0;
        curl_easy_getinfo(call->handle, CURLINFO_RESPONSE_CODE, &status);
        // A proxy's answer to CONNECT leaves the status 0.
        if (status != 0) call->host_answered();
        if (status >= 400 && status != 401 && status != 407) {
            call->cut_short = true;
            return 0;
        }
    }
    return n;
}

// The probe has no body to show; its only use of progress calls is to stop
// at once when the user interrupts.
int probe_progress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<probe_call*>(clientp)->stopped() ? 1 : 0;
}

// The GET must never save a body. The one byte it asks for is taken (the
// answer then ends normally and its connection stays open for the next
// request); anything more (a 200 with the whole resource, an error page)
// ends it at once.
std::size_t stop_at_body(char*, std::size_t size, std::size_t nmemb, void* userp) {
    auto* call = static_cast<probe_call*>(userp);
    const std::size_t n = size * nmemb;
    if (call->body_bytes + n > 1) {
        call->cut_short = true;
        return 0;
    }
    call->body_bytes += n;
    return n;
}

// The GET of every byte keeps an answer that brings the resource for the
// first part: it is held at its first body byte, which libcurl keeps and
// delivers again once the part's transfer goes on. Any other body (an
// error page) is ended at once.
std::size_t hold_at_body(char*, std::size_t, std::size_t, void* userp) {
    auto* call = static_cast<probe_call*>(userp);
    long status = 0;
    curl_easy_getinfo(call->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status == 200 || status == 206) {
        ack_promptly(call->handle);
        call->held = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    call->cut_short = true;
    return 0;
}

// A warm connection's answer is judged by its head: the one byte asked for
// (a 206 of one byte) ends normally and leaves the connection open for a
// part; a 200 (a server that ignores ranges sends the whole resource), a
// longer 206 or an error page is ended there, before its body comes, and
// the connection with it. A proxy's answer to CONNECT and the answers
// libcurl acts on itself (redirects, a login asked for) are left to it.
std::size_t judge_warm_head(char* data, std::size_t size, std::size_t nmemb, void* userp) {
    const std::size_t n = size * nmemb;
    if (!(n == 2 && data[0] == '\r' && data[1] == '\n') && !(n == 1 && data[0] == '\n')) return n;
    CURL* handle = static_cast<CURL*>(userp);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || (status >= 300 && status < 400) || status == 401 || status == 407) return n;
    curl_off_t length = -1;
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // Of no length said (chunked), take_one_byte stops at the second byte.
    return status == 206 && length <= 1 ? n : 0;
}

// The body of a warm connection's answer: more than the one byte asked for
// ends it at once.
std::size_t take_one_byte(char*, std::size_t size, std::size_t nmemb, void* userp) {
    auto& bytes = *static_cast<std::uint64_t*>(userp);
    bytes += size * nmemb;
    return bytes > 1 ? 0 : size * nmemb;
}

// What a held transfer's write callback is until a part takes it over.
std::size_t stay_held(char*, std::size_t, std::size_t, void*) { return CURL_WRITEFUNC_PAUSE; }

easy_handle new_probe_handle(const transfer_session& session, const std::string& url,
                             probe_call& call) {
    easy_handle handle(curl_easy_init());
    if (!handle) return handle;
    CURL* h = handle.get();
    call.handle = h;
    session.set_common_options(h, url);
    session.ask_on_probe_connection(h);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, call.errbuf);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, in_memory_writer);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &call);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, probe_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &call);
    return handle;
}

// Everything a finished probe request tells, read before its handle goes
// on to another request.
struct probe_answer {
    CURLcode rc = CURLE_OK;
    long status = 0;
    curl_off_t length = -1;
    std::optional<content_range> range;
    std::string etag;
    std::string last_modified;
    std::string content_disposition;
    std::string effective_url;
    std::string framing;          // why its body's end is not known, if it is not
    bool accepts_ranges = false;  // the final answer says "Accept-Ranges: bytes"
    bool html = false;            // the final answer is a text/html page
    long long retry_after = -1;   // of a 429 or 503, in seconds; -1: none
    long login_schemes = 0;       // offered by the server that asked for a login
    long proxy_login_schemes = 0;
};

// The range of the probe's GET of every byte, as CURLOPT_RANGE takes it: to
// the end, or its first bytes.
std::string every_byte_range(const probe_call& call) {
    return call.first_bytes == 0 ? std::string("0-") : range_text(0, call.first_bytes - 1);
}

// The GET of every byte asks for its range in a header line of the call's
// own (probe_call::range_lines).
void ask_range_in_header(CURL* handle, probe_call& call, const std::string& range) {
    call.range_lines.emplace_back(call.session->headers_with("Range: bytes=" + range),
                                  curl_slist_free_all);
    curl_easy_setopt(handle, CURLOPT_RANGE, nullptr);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, call.range_lines.back().get());
}

// Whether to set the other parts' connections up beside the probe, decided
// once: when the probe's own connection is not made in the time the limits
// give, the server is some round trips away. Returns how long the
// probe's wait may last before this must be looked at again.
int consider_warming(CURLM* multi, CURL* handle, probe_call& call) {
    constexpr int look_again_ms = 100;  // a stop is seen this soon
    // Before the length is known, no more than a download of the default
    // part count uses: a small file uses fewer, and those it cannot use
    // are closed once the length is known (the first round keeps as many
    // as it has parts for).
    constexpr int most_before_length = 4;
    if (call.warm == nullptr || call.warm_count <= 0 || call.warm_decided) return look_again_ms;
    const double after_s = call.session->limits().warm_up_after_s;
    if (after_s < 0) {
        call.warm_decided = true;
        return look_again_ms;
    }
    // A host that has answered is no link to wait on: a retried request
    // (a 429 or 503 asked again) goes out on a connection that the host
    // has just shown it makes at once, and more would only be refused too.
    if (call.answered) {
        call.warm_decided = true;
        return look_again_ms;
    }
    const auto now = clock_type::now();
    const auto due = call.attempt_asked + std::chrono::duration_cast<clock_type::duration>(
                                              std::chrono::duration<double>(after_s));
    if (now < due) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
        return static_cast<int>(std::clamp<long long>(left, 1, look_again_ms));
    }
    call.warm_decided = true;
    curl_off_t connected_us = 0;
    if (after_s > 0 &&
        curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connected_us) == CURLE_OK &&
        connected_us > 0)
        return look_again_ms;
    trace(call.trace, [&] {
        return "warm: connections set up beside the probe" +
               (after_s > 0 ? ", as its own was not made within " + trace_seconds(after_s)
                            : std::string());
    });
    // A server some round trips away sends an answer of every byte at once
    // while the others' connections are still being set up, where one of
    // the first bytes would cost a round trip more before the rest: the
    // request, not sent yet as its connection is not made, is made again
    // for every byte, on the connection being made.
    if (call.first_bytes != 0) {
        call.first_bytes = 0;
        ask_range_in_header(handle, call, every_byte_range(call));
        trace(call.trace, [&] {
            return "#0 request GET bytes=0- " + url_without_credentials(call.url) +
                   ", again before it went out: the server is far";
        });
    }
    call.warm->start(multi, *call.session, call.url, std::min(call.warm_count, most_before_length));
    call.warmed = now;
    return look_again_ms;
}

// Runs one request on the probe's multi handle until it ends or its answer
// is held; a held one stays on the multi handle.
CURLcode run_request(CURLM* multi, CURL* handle, probe_call& call) {
    if (curl_multi_add_handle(multi, handle) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    CURLcode rc = CURLE_ABORTED_BY_CALLBACK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            rc = CURLE_OUT_OF_MEMORY;
            break;
        }
        int queued = 0;
        bool done = false;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            if (message->easy_handle != handle) {
                if (call.warm != nullptr) call.warm->finished(message->easy_handle);
                continue;
            }
            rc = message->data.result;
            done = true;
        }
        if (done || call.stopped()) break;
        if (call.held) return CURLE_OK;
        curl_multi_poll(multi, nullptr, 0, consider_warming(multi, handle, call), nullptr);
    }
    curl_multi_remove_handle(multi, handle);
    return rc;
}

probe_answer perform(CURLM* multi, CURL* handle, probe_call& call) {
    probe_answer answer;
    answer.rc = run_request(multi, handle, call);
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &answer.length);
    answer.range = response_content_range(handle);
    answer.etag = response_header(handle, "ETag");
    answer.last_modified = response_header(handle, "Last-Modified");
    answer.content_disposition = response_header(handle, "Content-Disposition");
    answer.framing = framing_fault(handle);
    answer.accepts_ranges = same_ignoring_case(response_header(handle, "Accept-Ranges"), "bytes");
    char* type = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) {
        std::string media(type);
        media = media.substr(0, media.find_first_of("; \t"));
        answer.html = same_ignoring_case(media, "text/html");
    }
    char* url = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr)
        answer.effective_url = url;
    curl_easy_getinfo(handle, CURLINFO_HTTPAUTH_AVAIL, &answer.login_schemes);
    curl_easy_getinfo(handle, CURLINFO_PROXYAUTH_AVAIL, &answer.proxy_login_schemes);
    if (answer.status == 429 || answer.status == 503) {
        curl_off_t after = -1;
        if (curl_easy_getinfo(handle, CURLINFO_RETRY_AFTER, &after) == CURLE_OK && after > 0)
            answer.retry_after = static_cast<long long>(after);
    }
    return answer;
}

// Sleeps for seconds in short slices; false as soon as the user interrupts.
bool pause_unless_stopped(double seconds, const probe_call& call) {
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + std::chrono::duration_cast<clock::duration>(
                                        std::chrono::duration<double>(seconds));
    constexpr auto slice = std::chrono::milliseconds(20);
    while (!call.stopped()) {
        const auto now = clock::now();
        if (now >= end) return true;
        std::this_thread::sleep_for(std::min<clock::duration>(end - now, slice));
    }
    return false;
}

// The GET asks for one byte, or for every byte (or the first bytes the
// call says) and holds the answer.
enum class method { first_byte, every_byte };

// The range of the probe's GET, as CURLOPT_RANGE takes it.
std::string probe_range(method how, const probe_call& call) {
    return how == method::first_byte ? "0-0" : every_byte_range(call);
}

// One probe request, made again like a part's (same attempt limit, same
// pauses, a server's Retry-After honoured up to the cap) while it meets a
// passing trouble: a 408, 429 or 5xx answer, or a transfer error such as a
// connection closed or reset before any answer. Returns the last answer;
// the caller sees an interruption in call.
probe_answer request(CURLM* multi, CURL* handle, method how, const transfer_session& session,
                     probe_call& call) {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION,
                     how == method::every_byte ? hold_at_body : stop_at_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &call);
    const transfer_limits& limits = session.limits();
    for (int attempts = 1;; ++attempts) {
        call.clear();
        call.attempt_asked = clock_type::now();
        const std::string range = probe_range(how, call);
        if (how == method::every_byte)
            ask_range_in_header(handle, call, range);
        else
            curl_easy_setopt(handle, CURLOPT_RANGE, range.c_str());
        trace(call.trace, [&] {
            return "#0 request GET bytes=" + range + " " + url_without_credentials(call.url);
        });
        probe_answer answer = perform(multi, handle, call);
        if (answer.status != 0) call.host_answered();
        // A GET ended on purpose after its first bytes still has its answer.
        if (answer.rc == CURLE_WRITE_ERROR && call.cut_short) answer.rc = CURLE_OK;
        // libcurl takes a connection closed inside the head for the
        // answer's end: it is a dropped connection, and what the head said
        // so far proves nothing (a 206 without its Content-Range).
        if (answer.rc == CURLE_OK && call.head_open && !call.held) {
            answer.rc = CURLE_PARTIAL_FILE;
            std::snprintf(call.errbuf, sizeof call.errbuf, "%s", head_cut_cause);
        }
        if (answer.rc != CURLE_OK) answer.length = -1;
        if (call.stopped() || call.headers.exhausted || call.held) return answer;
        const bool transient = answer.rc != CURLE_OK
                                   ? error_is_transient(answer.rc, call.errbuf, call.answered)
                                   : status_is_transient(answer.status);
        if (!transient || attempts >= limits.max_attempts) return answer;
        const double pause = retry_delay_s(limits, attempts, answer.retry_after);
        trace(call.trace, [&] {
            return "#0 retry in " + trace_seconds(pause) + " (attempt " +
                   std::to_string(attempts + 1) + " of " + std::to_string(limits.max_attempts) +
                   "): " +
                   (answer.rc != CURLE_OK ? curl_cause(answer.rc, call.errbuf, call.url)
                                          : status_cause(answer.status));
        });
        if (!pause_unless_stopped(pause, call)) return answer;
    }
}

probe_result failure(probe_result::status what, std::string cause) {
    probe_result result;
    result.what = what;
    result.cause = std::move(cause);
    return result;
}

// The outcome of a request that did not give a usable answer: interrupted,
// out of memory, or the transfer's own error.
probe_result transfer_failure(const probe_call& call, CURLcode rc, CURL* handle,
                              const transfer_session& session) {
    if (call.stopped()) return failure(probe_result::status::interrupted, "");
    if (call.headers.exhausted)
        return failure(probe_result::status::out_of_memory, "out of memory while reading headers");
    return failure(probe_result::status::failed,
                   session.failure_cause(handle, rc, call.errbuf, call.url));
}

// An error status, said with the URL that gave it (where redirects led).
probe_result status_failure(const probe_answer& answer, const probe_call& call) {
    return failure(probe_result::status::failed,
                   status_cause(answer.status,
                                answer.effective_url.empty() ? call.url : answer.effective_url));
}

// What the GET tells: the length and whether ranges work, from the very
// request the parts will make. holdable: its answer may be held for the
// first part (a 206 of every byte), or for the one plain transfer (a 200:
// of a known length, of none, or of no body).
probe_result probe_with_get(CURLM* multi, CURL* handle, method how, const transfer_session& session,
                            probe_call& call, bool& holdable) {
    holdable = false;
    const probe_answer answer = request(multi, handle, how, session, call);
    if (answer.rc != CURLE_OK) return transfer_failure(call, answer.rc, handle, session);
    probe_result result;
    result.etag = answer.etag;
    result.last_modified = answer.last_modified;
    result.content_disposition = answer.content_disposition;
    result.effective_url = answer.effective_url;
    // What a server elsewhere asked for says nothing of the URL's own.
    if (url_origin(answer.effective_url) == url_origin(call.url))
        result.login_schemes = answer.login_schemes;
    result.proxy_login_schemes = answer.proxy_login_schemes;
    if (answer.status == 416) {
        // No first byte to give: an empty resource, or a server that
        // misjudges ranges. One plain transfer of a length not known in
        // advance takes whatever the resource is.
        return result;
    }
    if (answer.status >= 400) return status_failure(answer, call);
    if (!answer.framing.empty()) return failure(probe_result::status::failed, answer.framing);
    if (answer.status == 206) {
        // A first byte with no total ("bytes 0-0/*"): the length is unknown.
        if (!answer.range) return result;
        // Other bytes than those asked for (a fragment of something else,
        // the whole resource as a 206 to one byte) prove nothing about
        // ranges, nor the length: one plain transfer, which takes only a
        // whole resource. A server may send fewer than every byte, and
        // still honour ranges: that answer is no part's, and is not kept.
        const content_range& range = *answer.range;
        if (range.first != 0 || (how == method::first_byte && range.last != 0)) {
            result.ranges_refused = true;
            return result;
        }
        result.size = range.total;
        result.ranges_proven = true;
        // Every byte to the end, or the first ones asked for of a longer
        // resource (a server may send them all the same).
        const bool to_end = range.last + 1 == range.total;
        const bool as_bounded = call.first_bytes != 0 && range.last + 1 == call.first_bytes;
        holdable =
            how == method::every_byte && (to_end || as_bounded) &&
            (answer.length < 0 || static_cast<std::uint64_t>(answer.length) == range.last + 1);
        return result;
    }
    result.ranges_refused = true;
    if (answer.length > 0) result.size = static_cast<std::uint64_t>(answer.length);
    // A 200 is the whole resource whatever its length: asking for it again
    // would cost a request, and on many servers a connection.
    holdable = how == method::every_byte && answer.status == 200;
    return result;
}

// What the probe learned, in one line of the trace.
std::string probe_summary(const probe_result& result, bool held, CURL* handle) {
    std::string line = "#0 probe: ";
    if (result.what != probe_result::status::ok)
        return line + (result.cause.empty() ? "interrupted" : "failed: " + result.cause);
    line += result.size > 0 ? "length " + std::to_string(result.size) : "length unknown";
    line += result.ranges_proven    ? ", ranges proven"
            : result.ranges_refused ? ", ranges refused"
                                    : ", ranges not proven";
    line += held ? ", its answer held for the first part" : ", its answer not kept";
    if (!result.effective_url.empty())
        line += ", at " + url_without_credentials(result.effective_url);
    if (const std::string server = response_header(handle, "Server"); !server.empty())
        line += ", server " + server;
    return line;
}

// Parts of the probe call that a held handle must no longer point at.
void detach_from_call(CURL* handle) {
    // Its request is out: the lines it was written from end with the call.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, ignore_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, stay_held);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);
}

}  // namespace

std::string if_range_validator(const std::string& etag, const std::string& last_modified) {
    if (!etag.empty() && etag.rfind("W/", 0) != 0) return etag;
    return last_modified;
}

void warm_connections::start(CURLM* multi, const transfer_session& session, const std::string& url,
                             int count) {
    end();
    multi_ = multi;
    trace_ = session.settings().trace;
    // Each transfer counts its bytes in its own entry, which must not move.
    warm_.reserve(static_cast<std::size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i) {
        easy_handle handle(curl_easy_init());
        if (!handle) break;
        // The parts' own options, so that their requests match these
        // connections. The request is a GET as the probe's is (a HEAD is
        // refused by some servers and by links signed for GET), of one byte
        // whose answer is not looked at.
        warm_.push_back(warm{std::move(handle), 0, false});
        CURL* h = warm_.back().handle.get();
        session.set_common_options(h, url);
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(h, CURLOPT_RANGE, "0-0");
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, judge_warm_head);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, h);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, take_one_byte);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &warm_.back().bytes);
        if (curl_multi_add_handle(multi, h) != CURLM_OK) {
            warm_.pop_back();
            break;
        }
        trace(trace_,
              [&] { return "#w" + std::to_string(warm_.size()) + " request GET bytes=0-0"; });
    }
}

bool warm_connections::finished(CURL* handle) {
    for (warm& w : warm_)
        if (w.handle.get() == handle) {
            w.done = true;
            trace(trace_, [&] {
                long status = 0;
                curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
                return "#w" + std::to_string(&w - warm_.data() + 1) + " done: HTTP " +
                       std::to_string(status) + ", its connection stays open for a part";
            });
            return true;
        }
    return false;
}

bool warm_connections::pending() const {
    return std::any_of(warm_.begin(), warm_.end(),
                       [](const warm& w) { return w.handle && !w.done; });
}

std::size_t warm_connections::size() const {
    return static_cast<std::size_t>(
        std::count_if(warm_.begin(), warm_.end(), [](const warm& w) { return bool(w.handle); }));
}

void warm_connections::keep(int count) {
    // Finished ones first: their connections are ready. Entries stay where
    // they are: each transfer's callbacks point into its own.
    std::vector<bool> stays(warm_.size(), false);
    int kept = 0;
    for (const bool finished : {true, false})
        for (std::size_t i = 0; i < warm_.size(); ++i)
            if (warm_[i].handle && warm_[i].done == finished && kept < count) {
                stays[i] = true;
                ++kept;
            }
    for (std::size_t i = 0; i < warm_.size(); ++i) {
        if (stays[i] || !warm_[i].handle) continue;
        trace(trace_, [&] {
            return "#w" + std::to_string(i + 1) + " closed: the parts need " +
                   std::to_string(count) + " of them";
        });
        if (multi_ != nullptr) curl_multi_remove_handle(multi_, warm_[i].handle.get());
        warm_[i].handle.reset();
    }
}

void warm_connections::end() {
    for (warm& w : warm_) {
        if (!w.handle) continue;
        if (!w.done)
            trace(trace_, [&] {
                return "#w" + std::to_string(&w - warm_.data() + 1) + " closed while still asking";
            });
        if (multi_ != nullptr) curl_multi_remove_handle(multi_, w.handle.get());
    }
    warm_.clear();
    multi_ = nullptr;
}

probe_result get_download_size(const std::string& url, const transfer_session& session,
                               const std::atomic<int>* stop, held_answer* hold, int warm,
                               const std::function<void()>& on_answer, std::uint64_t first_bytes) {
    // Requests use libcurl's parse of the URL; one it cannot parse goes no
    // further, with libcurl's reason.
    if (const parsed_url parsed = parse_url(url); !parsed.ok)
        return failure(probe_result::status::failed, "URL rejected: " + parsed.cause);
    probe_call call;
    call.url = url;
    call.stop = stop;
    call.trace = session.settings().trace;
    call.on_answer = &on_answer;
    // One handle for every attempt: each goes on the connection already
    // open.
    multi_handle multi(curl_multi_init());
    easy_handle handle = new_probe_handle(session, url, call);
    if (!handle || !multi)
        return failure(probe_result::status::failed, "cannot create a transfer handle");
    // Declared after the multi handle, so that they leave it before it ends.
    warm_connections warmed;
    call.session = &session;
    call.warm = hold != nullptr ? &warmed : nullptr;
    call.warm_count = warm;
    call.first_bytes = first_bytes;
    call.asked = clock_type::now();
    bool holdable = false;
    probe_result result = probe_with_get(multi.get(), handle.get(),
                                         hold != nullptr ? method::every_byte : method::first_byte,
                                         session, call, holdable);
    // An interruption during the probe wins over whatever the request said.
    if (result.what == probe_result::status::failed && call.stopped())
        result = failure(probe_result::status::interrupted, "");
    result.headers.assign(call.headers.data != nullptr ? call.headers.data : "",
                          static_cast<std::size_t>(call.headers.length));
    trace(call.trace, [&] { return probe_summary(result, call.held && holdable, handle.get()); });
    if (call.held && holdable && result.what == probe_result::status::ok) {
        detach_from_call(handle.get());
        // A warm connection should be free about as long after the answer
        // as it was started after the probe; one that needs the probe's
        // whole time again costs what a new connection would.
        const auto answered = clock_type::now();
        warmed.until = answered + (call.warmed - call.asked) + (answered - call.asked);
        // A bounded answer ends at its last byte; one to the end, or a 200,
        // goes on as far as the resource does.
        std::uint64_t last = held_answer::every_byte;
        if (const auto range = response_content_range(handle.get());
            result.ranges_proven && range && range->last + 1 < range->total)
            last = range->last;
        *hold = held_answer(std::move(multi), std::move(handle), result.ranges_proven,
                            std::move(warmed), false, last);
    } else if (!call.held && holdable && result.what == probe_result::status::ok) {
        // A 200 that ended with its head: the resource of no bytes, told
        // whole. Its handle keeps what the answer said; warm connections
        // have nothing to fetch.
        detach_from_call(handle.get());
        *hold = held_answer(std::move(multi), std::move(handle), false, {}, true);
    } else if (call.held) {
        // Closed with its connection: a handle cleaned up while still on
        // the multi handle would leave the connection, its answer unread,
        // for the next request.
        curl_multi_remove_handle(multi.get(), handle.get());
    }
    return result;
}

}  // namespace rapello
