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
    const download_request* request = nullptr;
};

void single_written(wrtdatafn__& writer, std::uint64_t offset, std::uint64_t count) {
    static_cast<single_state*>(writer.owner)->request->stored(offset, count);
}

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

// This mode's callbacks, and libcurl's own limit as the cap, since there
// is one transfer only; on a handle of its own or on the probe's, whose
// transfer they take over.
void set_single_options(CURL* handle, const transfer_session& session, single_state& state,
                        char* errbuf) {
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

// The probe's answer, held at its first body byte, goes on to its end on
// the multi handle it came on.
CURLcode run_held(CURLM* multi, CURL* handle, const std::atomic<int>* stop) {
    constexpr int look_again_ms = 100;  // a stop is seen this soon
    // libcurl delivers what it kept at once, within this call; a delivery
    // refused there (an answer that is not the resource) is not the
    // transfer's end for libcurl, which would go on reading: it ends here.
    CURLcode rc = curl_easy_pause(handle, CURLPAUSE_CONT);
    while (rc == CURLE_OK) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            rc = CURLE_OUT_OF_MEMORY;
            break;
        }
        int queued = 0;
        bool done = false;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE || message->easy_handle != handle) continue;
            rc = message->data.result;
            done = true;
        }
        if (done) break;
        if (stop != nullptr && stop->load() != 0) {
            rc = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        curl_multi_poll(multi, nullptr, 0, look_again_ms, nullptr);
    }
    // Removed before the handle goes: its connection, its answer perhaps
    // unread, must not stay in the cache as if idle.
    curl_multi_remove_handle(multi, handle);
    return rc;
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
    const std::uint64_t received = state.writer.received();
    if (end.announced >= 0 && static_cast<std::uint64_t>(end.announced) != received)
        return "received " + std::to_string(received) + " of " + std::to_string(end.announced) +
               " bytes";
    return {};
}

}  // namespace

download_outcome run_single_stream(const download_request& request, const transfer_session& session,
                                   output_sink& sink, download_observer& observer,
                                   held_answer held) {
    download_outcome outcome;
    outcome.single_stream = true;
    outcome.parts = 1;
    // The probe's 200 is this transfer already: it goes on, on its own
    // multi handle, rather than being asked for again. A 206 is no
    // answer to a plain GET.
    if (held.ranged()) held.drop();
    const bool taken_over = bool(held);
    const bool ended = held.ended();
    held.take_warm().end();
    multi_handle multi = held.take_multi();  // before the handle on it, to outlive it
    easy_handle handle = taken_over ? held.take_handle() : easy_handle(curl_easy_init());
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
    state.writer.unbounded();
    state.request = &request;
    if (request.stored) {
        state.writer.owner = &state;
        state.writer.on_written = single_written;
    }
    if (!taken_over) {
        session.set_common_options(handle.get(), request.url);
        session.ask_on_probe_connection(handle.get());
    }
    set_single_options(handle.get(), session, state, errbuf);

    trace_sink* const tracer = session.settings().trace;
    trace(tracer, [&] {
        if (taken_over)
            return std::string("#1 the single stream reads on the first answer (GET bytes=0-)");
        return "#1 request GET (no range) " + url_without_credentials(request.url) +
               ", the single stream";
    });
    observer.single_started();
    single_end end;
    if (!taken_over)
        end.rc = curl_easy_perform(handle.get());
    else if (!ended)
        end.rc = run_held(multi.get(), handle.get(), request.stop);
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
               std::to_string(state.writer.received()) + " bytes" +
               (end.rc != CURLE_OK ? ", " + curl_cause(end.rc, errbuf, request.url) : "");
    });
    handle.reset();

    // Whatever ended the transfer, every byte received goes to the file,
    // unless a write has failed: then the file is no longer sound.
    if (state.writer.pending() > 0 && sink.error() == 0) flush_part(state.writer);
    outcome.in_file = state.writer.written();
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
