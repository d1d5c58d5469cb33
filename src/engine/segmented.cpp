#include <algorithm>
#include <chrono>

#include "job.h"

namespace rapello::engine_detail {

segmented_job::segmented_job(const download_request& request, const transfer_session& session,
                             output_sink& sink, download_observer& observer, std::uint64_t size)
    : request_(request), session_(session), sink_(sink), observer_(observer), size_(size),
      map_(size) {}

bool segmented_job::stopped() const { return request_.stop != nullptr && request_.stop->load() != 0; }

// Looks at the response before its first body byte is stored: only the
// exact range asked for may be written at the connection's place.
bool accept_first_delivery(wrtdatafn__& writer) {
    auto& c = *static_cast<connection*>(writer.owner);
    const std::uint64_t size = c.job->size_;
    long status = 0;
    curl_easy_getinfo(c.handle.get(), CURLINFO_RESPONSE_CODE, &status);
    c.status = status;
    const std::uint64_t first = writer.start + writer.written;
    if (status == 206) {
        const auto range = response_content_range(c.handle.get());
        if (range && range->first == first && range->last == c.bytes.last && range->total == size)
            return true;
        c.range_mismatch = true;
        c.cause = "the server sent another range than bytes " + range_text(first, c.bytes.last);
        return false;
    }
    if (status == 200) {
        if (first == 0 && c.bytes.last + 1 == size) {
            // The whole resource was asked for: a plain answer of exactly
            // that length is as good as the range.
            curl_off_t length = -1;
            curl_easy_getinfo(c.handle.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            if (length < 0 || static_cast<std::uint64_t>(length) == size) return true;
            c.cause = "the server sent " + std::to_string(length) + " bytes instead of " +
                      std::to_string(size);
            c.range_mismatch = true;
            return false;
        }
        c.range_ignored = true;
        c.cause = "the server ignored the byte range";
        return false;
    }
    c.bad_status = true;
    c.cause = "HTTP " + std::to_string(status);
    return false;
}

void bytes_written(wrtdatafn__& writer, std::uint64_t offset, std::uint64_t count) {
    auto& c = *static_cast<connection*>(writer.owner);
    c.job->map_.mark_written(interval{offset, offset + count - 1});
}

void segmented_job::start_attempt(connection& c) {
    wrtdatafn__& writer = c.writer;
    writer.attempt_started = false;
    c.status = 0;
    c.bad_status = false;
    c.errbuf[0] = '\0';
    // The bar goes on from the bytes already kept.
    bars_[static_cast<std::size_t>(c.region)].base = writer.written;
    const std::string text = retry_range_text(writer.start, writer.written, c.bytes.last);
    curl_easy_setopt(c.handle.get(), CURLOPT_RANGE, text.c_str());
    ++c.attempts;
    c.phase = connection_phase::running;
    curl_multi_add_handle(multi_.get(), c.handle.get());
}

double segmented_job::retry_delay(const connection& c) const {
    curl_off_t retry_after = -1;
    if (c.status == 429 || c.status == 503) {
        curl_easy_getinfo(c.handle.get(), CURLINFO_RETRY_AFTER, &retry_after);
    }
    return retry_delay_s(session_.limits(), c.attempts, retry_after);
}

// Decides what an ended attempt means for its connection: complete, another
// attempt later, or a failure.
void segmented_job::attempt_ended(connection& c, CURLcode rc) {
    curl_multi_remove_handle(multi_.get(), c.handle.get());
    wrtdatafn__& writer = c.writer;
    if (rc == CURLE_OK && writer.received == writer.expected && writer.length == 0) {
        c.phase = connection_phase::complete;
        return;
    }
    if (c.range_ignored) {
        range_ignored_ = true;
        c.phase = connection_phase::failed;
        return;
    }
    long status = c.status;
    if (status == 0) curl_easy_getinfo(c.handle.get(), CURLINFO_RESPONSE_CODE, &status);
    bool transient = false;
    if (c.bad_status) {
        transient = status_is_transient(status);
    } else if (c.range_mismatch || writer.overflow) {
        if (writer.overflow) c.cause = "the server sent more than the range";
    } else if (rc == CURLE_OK) {
        if (status >= 300 || (status != 200 && status != 206)) {
            c.cause = "HTTP " + std::to_string(status);
            transient = status_is_transient(status);
        } else {
            c.cause = "the transfer ended after " + std::to_string(writer.received) + " of " +
                      std::to_string(writer.expected) + " bytes";
            transient = true;
        }
    } else {
        c.cause = curl_cause(rc, c.errbuf);
        transient = error_is_transient(rc);
    }
    // Every byte received is kept: what is pending goes to the file before a
    // retry asks for the bytes after it.
    if (writer.length > 0 && !flush_part(writer)) {
        c.phase = connection_phase::failed;
        return;
    }
    if (transient && c.attempts < session_.limits().max_attempts) {
        const double delay = retry_delay(c);
        c.retry_at = clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                             std::chrono::duration<double>(delay));
        c.phase = connection_phase::waiting;
        return;
    }
    c.phase = connection_phase::failed;
}

void segmented_job::check_finished() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        connection* c = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &c);
        if (c != nullptr) attempt_ended(*c, message->data.result);
    }
}

std::vector<region_failure> segmented_job::failures() const {
    std::vector<region_failure> out;
    for (const auto& c : connections_) {
        if (c->phase == connection_phase::complete) continue;
        region_failure failure;
        failure.part = c->region;
        failure.bytes = interval{c->writer.start, c->bytes.last};
        failure.cause = c->cause;
        failure.attempts = c->attempts;
        out.push_back(failure);
    }
    return out;
}

round_result segmented_job::run_round(int count) {
    connections_.clear();
    map_ = byte_map(size_);
    bars_ = std::make_unique<progress__[]>(static_cast<std::size_t>(count));
    total_.store(0);
    range_ignored_ = false;
    multi_.reset(curl_multi_init());
    round_result result;
    if (!multi_) {
        result.failures.push_back(
            region_failure{0, interval{0, size_ - 1}, "cannot create a transfer handle", 0});
        return result;
    }
    // One connection per part: multiplexing all parts over one HTTP/2
    // connection would make them share its bandwidth.
    curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, CURLPIPE_NOTHING);

    for (int i = 0; i < count; ++i) {
        const byte_range range = part_range(i, count, size_);
        auto c = std::make_unique<connection>();
        c->region = i;
        c->job = this;
        c->bytes = interval{range.first, range.last};
        c->writer.sink = &sink_;
        c->writer.start = range.first;
        c->writer.expected = range.last - range.first + 1;
        c->writer.owner = c.get();
        c->writer.accept_first = accept_first_delivery;
        c->writer.on_written = bytes_written;
        progress__& bar = bars_[static_cast<std::size_t>(i)];
        bar.total = c->writer.expected;
        bar.sum = &total_;
        map_.claim(c->bytes, i);

        segment_callbacks callbacks;
        callbacks.write = data_writer;
        callbacks.write_data = &c->writer;
        callbacks.progress = xferinfo;
        callbacks.progress_data = &bar;
        c->handle.reset(set_curl_opt(session_, request_.url, range.first, range.last, callbacks));
        if (!c->handle) {
            c->phase = connection_phase::failed;
            c->cause = "cannot create a transfer handle";
        } else {
            curl_easy_setopt(c->handle.get(), CURLOPT_PRIVATE, c.get());
            curl_easy_setopt(c->handle.get(), CURLOPT_ERRORBUFFER, c->errbuf);
            ++c->attempts;
            curl_multi_add_handle(multi_.get(), c->handle.get());
        }
        connections_.push_back(std::move(c));
    }

    observer_.segments_started(progress_board{bars_.get(), count, &total_});

    int running = 1;
    while (true) {
        CURLMcode code = curl_multi_perform(multi_.get(), &running);
        check_finished();
        if (code != CURLM_OK || range_ignored_ || sink_.error() != 0 || stopped()) break;

        // Start the retries that are due; find when the next one is.
        const auto now = clock_type::now();
        auto next_wake = now + std::chrono::milliseconds(1000);
        bool waiting = false;
        for (auto& c : connections_) {
            if (c->phase != connection_phase::waiting) continue;
            if (c->retry_at <= now) {
                start_attempt(*c);
                running = 1;
            } else {
                waiting = true;
                next_wake = std::min(next_wake, c->retry_at);
            }
        }
        if (running == 0 && !waiting) break;

        const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 next_wake - clock_type::now())
                                 .count();
        curl_waitfd wake{};
        wake.fd = request_.wake_fd;
        wake.events = CURL_WAIT_POLLIN;
        code = curl_multi_poll(multi_.get(), wake.fd >= 0 ? &wake : nullptr,
                               wake.fd >= 0 ? 1u : 0u,
                               static_cast<int>(std::max<long long>(wait_ms, 0)), nullptr);
        if (code != CURLM_OK || stopped()) break;
    }

    const bool interrupted_now = stopped();
    // Bytes held by connections that did not finish still belong in the file.
    for (auto& c : connections_) {
        if (sink_.error() != 0) break;
        if (c->writer.length > 0) flush_part(c->writer);
    }
    for (auto& c : connections_) {
        if (c->handle) curl_multi_remove_handle(multi_.get(), c->handle.get());
        if (c->phase != connection_phase::complete) map_.release(c->region);
    }
    multi_.reset();
    for (auto& c : connections_) c->handle.reset();
    observer_.segments_ended();

    if (sink_.error() != 0) {
        result.end = round_end::write_failed;
    } else if (interrupted_now) {
        result.end = round_end::interrupted;
    } else if (range_ignored_) {
        result.end = round_end::range_ignored;
    } else {
        result.failures = failures();
    }
    return result;
}

}  // namespace rapello::engine_detail
