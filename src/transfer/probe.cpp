#include <cstdlib>
#include <cstring>

#include "rapello/transfer.h"

namespace rapello {

MemoryStruct::MemoryStruct() : data(static_cast<char*>(std::malloc(1))) {
    if (data != nullptr) data[0] = '\0';
}

MemoryStruct::~MemoryStruct() { std::free(data); }

namespace {

struct probe_call {
    std::string url;
    MemoryStruct headers;
    const std::atomic<int>* stop = nullptr;
    char errbuf[CURL_ERROR_SIZE] = "";
    bool body_seen = false;  // the fallback GET reached its first body byte
};

std::size_t in_memory_writer(char* contents, std::size_t size, std::size_t nmemb, void* userp) {
    const std::size_t n = size * nmemb;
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
    return n;
}

// The probe has no body to show; its only use of progress calls is to stop
// at once when the user interrupts.
int probe_progress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* stop = static_cast<probe_call*>(clientp)->stop;
    return stop != nullptr && stop->load() != 0 ? 1 : 0;
}

// The fallback GET must never save a body: the first byte ends it.
std::size_t stop_at_body(char*, std::size_t size, std::size_t nmemb, void* userp) {
    if (size * nmemb == 0) return 0;
    static_cast<probe_call*>(userp)->body_seen = true;
    return 0;
}

easy_handle new_probe_handle(const transfer_session& session, const std::string& url,
                             probe_call& call) {
    easy_handle handle(curl_easy_init());
    if (!handle) return handle;
    CURL* h = handle.get();
    session.set_common_options(h, url);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, call.errbuf);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, in_memory_writer);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &call);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, probe_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &call);
    return handle;
}

std::string header_value(CURL* handle, const char* name) {
    curl_header* field = nullptr;
    if (curl_easy_header(handle, name, 0, CURLH_HEADER, -1, &field) != CURLHE_OK) return {};
    return field->value;
}

// Everything a finished probe request tells, read before its handle goes.
struct probe_answer {
    CURLcode rc = CURLE_OK;
    long status = 0;
    curl_off_t length = -1;
    std::optional<content_range> range;
    std::string etag;
    std::string last_modified;
    std::string effective_url;
};

probe_answer perform(CURL* handle) {
    probe_answer answer;
    answer.rc = curl_easy_perform(handle);
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &answer.length);
    answer.range = response_content_range(handle);
    answer.etag = header_value(handle, "ETag");
    answer.last_modified = header_value(handle, "Last-Modified");
    char* url = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr)
        answer.effective_url = url;
    return answer;
}

probe_result failure(probe_result::status what, std::string cause) {
    probe_result result;
    result.what = what;
    result.cause = std::move(cause);
    return result;
}

// The outcome of a request that did not give a usable answer: interrupted,
// out of memory, or the transfer's own error.
probe_result transfer_failure(const probe_call& call, CURLcode rc) {
    if (call.stop != nullptr && call.stop->load() != 0)
        return failure(probe_result::status::interrupted, "");
    if (call.headers.exhausted)
        return failure(probe_result::status::out_of_memory, "out of memory while reading headers");
    return failure(probe_result::status::failed, curl_cause(rc, call.errbuf, call.url));
}

// Servers and signed links that allow only GET refuse the body-less request;
// a GET of the first byte tells the length and whether ranges work.
probe_result probe_with_get(const std::string& url, const transfer_session& session,
                            probe_call& call) {
    call.errbuf[0] = '\0';
    easy_handle handle = new_probe_handle(session, url, call);
    if (!handle) return failure(probe_result::status::failed, "cannot create a transfer handle");
    curl_easy_setopt(handle.get(), CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle.get(), CURLOPT_RANGE, "0-0");
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, stop_at_body);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &call);
    const probe_answer answer = perform(handle.get());
    handle.reset();

    if (answer.rc != CURLE_OK && !(answer.rc == CURLE_WRITE_ERROR && call.body_seen))
        return transfer_failure(call, answer.rc);
    if (answer.status >= 400)
        return failure(probe_result::status::failed, "HTTP " + std::to_string(answer.status));
    probe_result result;
    result.etag = answer.etag;
    result.last_modified = answer.last_modified;
    result.effective_url = answer.effective_url;
    if (answer.status == 206) {
        // A first byte with no total ("bytes 0-0/*"): the length is unknown.
        if (!answer.range) return result;
        result.size = answer.range->total;
        result.ranges_proven = true;
        return result;
    }
    result.ranges_refused = true;
    if (answer.length > 0) result.size = static_cast<std::uint64_t>(answer.length);
    return result;
}

}  // namespace

std::string if_range_validator(const std::string& etag, const std::string& last_modified) {
    if (!etag.empty() && etag.rfind("W/", 0) != 0) return etag;
    return last_modified;
}

probe_result get_download_size(const std::string& url, const transfer_session& session,
                               const std::atomic<int>* stop) {
    // Requests use libcurl's parse of the URL; one it cannot parse goes no
    // further, with libcurl's reason.
    if (const parsed_url parsed = parse_url(url); !parsed.ok)
        return failure(probe_result::status::failed, "URL rejected: " + parsed.cause);
    probe_call call;
    call.url = url;
    call.stop = stop;
    easy_handle handle = new_probe_handle(session, url, call);
    if (!handle) return failure(probe_result::status::failed, "cannot create a transfer handle");
    curl_easy_setopt(handle.get(), CURLOPT_NOBODY, 1L);
    probe_answer answer = perform(handle.get());
    handle.reset();
    if (answer.rc != CURLE_OK) answer.length = -1;

    probe_result result;
    if (answer.rc != CURLE_OK) {
        result = transfer_failure(call, answer.rc);
    } else if (answer.status == 403 || answer.status == 405 || answer.status == 501) {
        // Servers and signed links that allow only GET (a signature covers
        // the method) refuse HEAD this way.
        result = probe_with_get(url, session, call);
    } else if (answer.status >= 400) {
        // An error page's length is not the resource's.
        result = failure(probe_result::status::failed, "HTTP " + std::to_string(answer.status));
    } else {
        // No length (a chunked or length-less answer) is a length not known
        // in advance: one plain transfer, like a length of 0.
        if (answer.length > 0) result.size = static_cast<std::uint64_t>(answer.length);
        result.etag = answer.etag;
        result.last_modified = answer.last_modified;
        result.effective_url = answer.effective_url;
    }
    // An interruption during the probe wins over whatever the request said.
    if (result.what == probe_result::status::failed && stop != nullptr && stop->load() != 0)
        result = failure(probe_result::status::interrupted, "");
    result.headers.assign(call.headers.data != nullptr ? call.headers.data : "",
                          static_cast<std::size_t>(call.headers.length));
    return result;
}

}  // namespace rapello
