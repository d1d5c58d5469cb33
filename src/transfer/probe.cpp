#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cli.h"
#include "transfer.h"

namespace rapello {

MemoryStruct::MemoryStruct() : data(static_cast<char*>(std::malloc(1))) {}

MemoryStruct header;
probe_result last_probe;

namespace {

std::size_t in_memory_writer(char* contents, std::size_t size, std::size_t nmemb, void* userp) {
    const std::size_t n = size * nmemb;
    auto* mem = static_cast<MemoryStruct*>(userp);
    char* grown = static_cast<char*>(std::realloc(mem->data, mem->length + n + 1));
    if (grown == nullptr) fail("\n\tMemory Error\n", "out of memory while reading headers", exit_failure);
    mem->data = grown;
    std::memcpy(mem->data + mem->length, contents, n);
    mem->length += n;
    mem->data[mem->length] = '\0';
    return n;
}

// The probe has no body to show; its only use of progress calls is to stop
// at once when the user interrupts.
int probe_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return interrupted.load() != 0 ? 1 : 0;
}

// The fallback GET must never save a body: the first byte ends it.
struct body_guard {
    bool stopped = false;
};
std::size_t stop_at_body(char*, std::size_t size, std::size_t nmemb, void* userp) {
    if (size * nmemb == 0) return 0;
    static_cast<body_guard*>(userp)->stopped = true;
    return 0;
}

[[noreturn]] void probe_failed(const std::string& cause) {
    if (interrupted.load() != 0) fail("\n\tInterrupted...\n", "", 128 + interrupted.load());
    fail("\n\tUnknown Error...\n", cause, exit_failure);
}

std::string curl_cause(CURLcode rc, const char* errbuf) {
    return errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
}

CURL* new_probe_handle(const std::string& url, char* errbuf) {
    CURL* handle = curl_easy_init();
    if (handle == nullptr) probe_failed("cannot create a transfer handle");
    set_common_options(handle, url);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, in_memory_writer);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &header);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, probe_progress);
    return handle;
}

// Reads "bytes 0-0/12345" into the total; false for "*" or anything else.
bool total_from_content_range(CURL* handle, std::uint64_t& total) {
    curl_header* field = nullptr;
    if (curl_easy_header(handle, "Content-Range", 0, CURLH_HEADER, -1, &field) != CURLHE_OK)
        return false;
    const char* slash = std::strchr(field->value, '/');
    if (slash == nullptr || slash[1] < '0' || slash[1] > '9') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(slash + 1, &end, 10);
    if (errno != 0) return false;
    while (*end == ' ' || *end == '\t') ++end;
    if (*end != '\0') return false;
    total = value;
    return true;
}

// Servers and signed links that allow only GET refuse the body-less request;
// a GET of the first byte tells the length and whether ranges work.
std::uint64_t probe_with_get(const std::string& url) {
    char errbuf[CURL_ERROR_SIZE] = "";
    CURL* handle = new_probe_handle(url, errbuf);
    body_guard guard;
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_RANGE, "0-0");
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, stop_at_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &guard);
    const CURLcode rc = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::uint64_t total = 0;
    const bool has_total = status == 206 && total_from_content_range(handle, total);
    curl_easy_cleanup(handle);

    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && guard.stopped))
        probe_failed(curl_cause(rc, errbuf));
    if (status >= 400) probe_failed("HTTP " + std::to_string(status));
    if (status == 206) {
        if (!has_total) probe_failed("no length reported");
        last_probe.ranges_proven = true;
        return total;
    }
    if (length < 0) probe_failed("no length reported");
    last_probe.ranges_refused = true;
    return static_cast<std::uint64_t>(length);
}

}  // namespace

std::uint64_t get_download_size(std::string url) {
    last_probe = probe_result{};
    char errbuf[CURL_ERROR_SIZE] = "";
    CURL* handle = new_probe_handle(url, errbuf);
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    const CURLcode rc = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    if (rc == CURLE_OK) curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    curl_easy_cleanup(handle);

    if (rc != CURLE_OK) probe_failed(curl_cause(rc, errbuf));
    std::uint64_t size = 0;
    if (status == 405 || status == 501) {
        size = probe_with_get(url);
    } else if (status >= 400) {
        // An error page's length is not the resource's.
        probe_failed("HTTP " + std::to_string(status));
    } else if (length < 0) {
        probe_failed("no length reported");
    } else {
        size = static_cast<std::uint64_t>(length);
    }
    last_probe.size = size;
    return size;
}

}  // namespace rapello
