#include <cstdio>
#include <limits>

#include "job.h"

namespace rapello::engine_detail {

namespace {

struct single_state {
    CURL* handle = nullptr;
    output_sink* sink = nullptr;
    download_observer* observer = nullptr;
    const std::atomic<int>* stop = nullptr;
    // Gathers the deliveries and writes them from the file's start, as a
    // part's writer does: a server that sends tiny chunks costs a write per
    // threshold, not one per chunk. Its length is not known: no end.
    wrtdatafn__ writer;
    bool checked = false;     // status looked at before the first byte
    long refused_status = 0;  // a status whose body is not the resource
    std::string refused;      // why the answer is not the resource, when not the status
    bool head_open = false;   // a head began and its blank line has not come
};

// Only a whole resource may be written: a 200, or a 206 that covers the
// resource from its first byte to its last.
bool whole_resource(CURL* handle, long status, std::string& why) {
    if (status == 200 || status == 206) {
        // A body whose end the server does not vouch for may be cut or
        // padded.
        if (std::string fault = framing_fault(handle); !fault.empty()) {
            why = std::move(fault);
            return false;
        }
        // An encoded body is not the resource's bytes.
        if (const std::string coding = body_encoding(handle); !coding.empty()) {
            why = std::to_string(status) + " with Content-Encoding: " + coding;
            return false;
        }
    }
    if (status == 200) return true;
    if (status == 206) {
        const auto range = response_content_range(handle);
        if (range && range->first == 0 && range->last + 1 == range->total) return true;
        why = range ? "the server sent bytes " + range_text(range->first, range->last) + " of " +
                          std::to_string(range->total) + " instead of the whole resource"
                    : "the server sent part of the resource without saying which";
        return false;
    }
    why = status_cause(status);
    return false;
}

std::size_t write_data_no_dl_size(char* data, std::size_t size, std::size_t nmemb, void* userp) {
    auto& state = *static_cast<single_state*>(userp);
    const std::size_t n = size * nmemb;
    if (!state.checked) {
        state.checked = true;
        long status = 0;
        curl_easy_getinfo(state.handle, CURLINFO_RESPONSE_CODE, &status);
        // An error page, another page or a fragment is not the resource.
        if (!whole_resource(state.handle, status, state.refused)) {
            state.refused_status = status;
            return 0;
        }
    }
    return data_writer(data, 1, n, &state.writer);
}

int single_progress(void* clientp, curl_off_t /*dltotal*/, curl_off_t dlnow, curl_off_t /*ultotal*/,
                    curl_off_t /*ulnow*/) {
    auto& state = *static_cast<single_state*>(clientp);
    if (state.stop != nullptr && state.stop->load() != 0) return 1;
    state.observer->single_progress(static_cast<std::uint64_t>(dlnow));
    return 0;
}

// The options of the one handle: the common ones, this mode's callbacks,
// and libcurl's own limit as the cap, since there is one transfer only.
void set_single_options(CURL* handle, const transfer_session& session, const std::string& url,
                        single_state& state, char* errbuf) {
    session.set_common_options(handle, url);
    session.ask_on_probe_connection(handle);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_data_no_dl_size);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, watch_head);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &state.head_open);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, single_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &state);
    if (const std::uint64_t limit = session.settings().limit_rate; limit > 0)
        curl_easy_setopt(handle, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(limit));
}

// How the transfer ended, read from the handle before it goes.
struct single_end {
    CURLcode rc = CURLE_OK;
    curl_off_t announced = -1;  // its Content-Length; < 0 none
    // No body at all: the status alone says whether that is the resource.
    bool empty_but_whole = false;
    std::string why;  // why not, when it is not
};

// Why what came is no download of the resource; empty: it is one.
std::string single_cause(const single_state& state, const single_end& end, const char* errbuf,
                         const std::string& url) {
    if (state.refused_status != 0) return state.refused;
    if (end.rc == CURLE_OK && !end.empty_but_whole) return end.why;
    if (end.rc != CURLE_OK) return curl_cause(end.rc, errbuf, url);
    const std::uint64_t received = state.writer.received;
    if (end.announced >= 0 && static_cast<std::uint64_t>(end.announced) != received)
        return "received " + std::to_string(received) + " of " + std::to_string(end.announced) +
               " bytes";
    return {};
}

}  // namespace

download_outcome run_single_stream(const download_request& request, const transfer_session& session,
                                   output_sink& sink, download_observer& observer) {
    download_outcome outcome;
    outcome.single_stream = true;
    outcome.parts = 1;
    easy_handle handle(curl_easy_init());
    if (!handle) {
        outcome.kind = outcome_kind::probe_failed;
        outcome.cause = "cannot create a transfer handle";
        return outcome;
    }
    char errbuf[CURL_ERROR_SIZE] = "";
    single_state state;
    state.handle = handle.get();
    state.sink = &sink;
    state.observer = &observer;
    state.stop = request.stop;
    state.writer.sink = &sink;
    state.writer.expected = std::numeric_limits<std::uint64_t>::max();
    set_single_options(handle.get(), session, request.url, state, errbuf);

    trace_sink* const tracer = session.settings().trace;
    trace(tracer, [&] {
        return "#1 request GET (no range) " + url_without_credentials(request.url) +
               ", the single stream";
    });
    observer.single_started();
    single_end end;
    end.rc = curl_easy_perform(handle.get());
    observer.single_ended();
    // A connection closed inside the head ended no answer: libcurl takes
    // it for one without a body.
    if (end.rc == CURLE_OK && state.head_open) {
        end.rc = CURLE_PARTIAL_FILE;
        std::snprintf(errbuf, sizeof errbuf, "%s", head_cut_cause);
    }

    long status = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(handle.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &end.announced);
    end.empty_but_whole = state.checked || whole_resource(handle.get(), status, end.why);
    trace(tracer, [&] {
        return "#1 done: HTTP " + std::to_string(status) + ", " +
               std::to_string(state.writer.received) + " bytes" +
               (end.rc != CURLE_OK ? ", " + curl_cause(end.rc, errbuf, request.url) : "");
    });
    handle.reset();

    // Whatever ended the transfer, every byte received goes to the file,
    // unless a write has failed: then the file is no longer sound.
    if (state.writer.length > 0 && sink.error() == 0) flush_part(state.writer);
    outcome.in_file = state.writer.written;
    if (request.stop != nullptr && request.stop->load() != 0) {
        outcome.kind = outcome_kind::interrupted;
        outcome.signal = request.stop->load();
        return outcome;
    }
    if (sink.error() != 0) {
        outcome.kind = outcome_kind::file_error;
        outcome.error = sink.error();
        return outcome;
    }
    const std::string cause = single_cause(state, end, errbuf, request.url);
    if (!cause.empty()) {
        outcome.kind = outcome_kind::download_error;
        outcome.cause = cause;
    }
    return outcome;
}

}  // namespace rapello::engine_detail
