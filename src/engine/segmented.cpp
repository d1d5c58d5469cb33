#include <algorithm>
#include <chrono>

#include "job.h"

namespace rapello::engine_detail {

segmented_job::segmented_job(const download_request& request, const transfer_session& session,
                             output_sink& sink, download_observer& observer, persister& keeper)
    : request_(request), session_(session), sink_(sink), observer_(observer), keeper_(keeper) {}

void segmented_job::set_resource(const control_record& resource) {
    resource_ = resource;
    resource_.map = byte_map();
    size_ = resource.size;
    validator_ = if_range_validator(resource.etag, resource.last_modified);
    if_range_.reset();
    if (!validator_.empty()) if_range_.reset(session_.headers_with("If-Range: " + validator_));
}

control_record segmented_job::record() const {
    control_record r = resource_;
    r.map = map_;
    return r;
}

// At most about once a second, and never waiting for the disk here. What
// the connections hold goes to the file first, so that a kill loses at most
// a second of progress rather than a mebibyte per connection.
void segmented_job::persist(clock_type::time_point now) {
    if (!keeper_.active() || now - last_persist_ < std::chrono::seconds(1)) return;
    last_persist_ = now;
    for (auto& c : connections_)
        if (c->writer.length > 0 && !flush_part(c->writer)) return;
    keeper_.submit(record());
}

bool segmented_job::stopped() const {
    return request_.stop != nullptr && request_.stop->load() != 0;
}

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
        if (range && range->first == first && range->last == c.requested_last &&
            range->total == size)
            return true;
        c.range_mismatch = true;
        c.cause = "the server sent another range than bytes " + range_text(first, c.requested_last);
        return false;
    }
    if (status == 200) {
        if (first == 0 && c.requested_last + 1 == size) {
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
        if (!c.job->validator_.empty()) {
            // The request said: this range only if the resource is still the
            // one probed. A whole body means it no longer is.
            c.resource_changed = true;
            c.cause = "the resource changed during the download";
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

// The writer decides what is accepted; the region's bar and the run's total
// count exactly that, whichever connection brought it.
std::size_t segment_write(char* data, std::size_t size, std::size_t nmemb, void* userdata) {
    auto& c = *static_cast<connection*>(userdata);
    segmented_job& job = *c.job;
    if (job.limit_ > 0) {
        // Over the cap: libcurl keeps this delivery and brings it again once
        // the run resumes the connection.
        job.refill(clock_type::now());
        if (job.tokens_ <= 0) {
            c.paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        job.tokens_ -= static_cast<double>(size * nmemb);
    }
    const std::size_t n = data_writer(data, size, nmemb, &c.writer);
    progress__& bar = job.bars_[static_cast<std::size_t>(c.region)];
    bar.downloaded.store(bar.downloaded.load() + n);
    job.total_.store(job.total_.load() + n);
    c.fetched += n;
    return n;
}

void segmented_job::start_attempt(connection& c) {
    wrtdatafn__& writer = c.writer;
    writer.attempt_started = false;
    c.status = 0;
    c.bad_status = false;
    c.errbuf[0] = '\0';
    const std::string text = retry_range_text(writer.start, writer.written, c.bytes.last);
    curl_easy_setopt(c.handle.get(), CURLOPT_RANGE, text.c_str());
    c.requested_last = c.bytes.last;
    curl_easy_setopt(c.handle.get(), CURLOPT_FRESH_CONNECT, c.fresh ? 1L : 0L);
    c.fresh = false;
    c.paused = false;
    ++c.attempts;
    c.phase = connection_phase::running;
    c.attempt_start = clock_type::now();
    c.attempt_start_fetched = c.fetched;
    c.samples.clear();
    c.speed = -1;
    c.slow_since.reset();
    curl_multi_add_handle(multi_.get(), c.handle.get());
}

namespace {

double seconds(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }

// Bytes per second over the last two seconds of the attempt, once half a
// second of it has been seen: one callback's figure says little.
constexpr double speed_window_s = 2.0;
constexpr double speed_min_s = 0.5;
constexpr auto sample_every = std::chrono::milliseconds(100);

}  // namespace

void segmented_job::measure(clock_type::time_point now) {
    for (auto& c : connections_) {
        if (c->phase != connection_phase::running) continue;
        // Measured from the first byte on: setting up a connection (a TLS
        // handshake on a busy machine) is not slowness of the transfer.
        if (c->fetched == c->attempt_start_fetched) continue;
        if (c->samples.empty() || now - c->samples.back().first >= sample_every)
            c->samples.emplace_back(now, c->fetched);
        // Keep one sample at or before the window's start as its base.
        while (c->samples.size() > 2 && seconds(now - c->samples[1].first) >= speed_window_s)
            c->samples.pop_front();
        const double span = seconds(now - c->samples.front().first);
        if (span < speed_min_s) continue;
        c->speed = static_cast<double>(c->fetched - c->samples.front().second) / span;
    }
}

double segmented_job::retry_delay(const connection& c) const {
    curl_off_t retry_after = -1;
    if (c.status == 429 || c.status == 503) {
        curl_easy_getinfo(c.handle.get(), CURLINFO_RETRY_AFTER, &retry_after);
    }
    return retry_delay_s(session_.limits(), std::max(c.fruitless_in_a_row, 1), retry_after);
}

// Decides what an ended attempt means for its connection: complete, another
// attempt later, or a failure.
void segmented_job::attempt_ended(connection& c, CURLcode rc) {
    curl_multi_remove_handle(multi_.get(), c.handle.get());
    wrtdatafn__& writer = c.writer;
    if ((rc == CURLE_OK || writer.shortened) && writer.received == writer.expected &&
        writer.length == 0) {
        c.phase = connection_phase::complete;
        // Its whole last interval, for weighing what it can take over.
        const double took = seconds(clock_type::now() - c.attempt_start);
        if (took > 0)
            c.last_speed = static_cast<double>(c.fetched - c.attempt_start_fetched) / took;
        if (c.speed >= 0 && seconds(clock_type::now() - c.attempt_start) >= speed_window_s)
            c.last_speed = c.speed;
        return;
    }
    if (c.range_ignored || c.resource_changed) {
        (c.range_ignored ? range_ignored_ : changed_) = true;
        c.phase = connection_phase::failed;
        return;
    }
    long status = c.status;
    if (status == 0) curl_easy_getinfo(c.handle.get(), CURLINFO_RESPONSE_CODE, &status);
    // An answer without a body never reached the first-delivery check; its
    // status still decides the pause (a 503 with Retry-After and no body).
    c.status = status;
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
        c.cause = curl_cause(rc, c.errbuf, request_.url);
        transient = error_is_transient(rc);
    }
    // Every byte received is kept: what is pending goes to the file before a
    // retry asks for the bytes after it.
    if (writer.length > 0 && !flush_part(writer)) {
        c.phase = connection_phase::failed;
        return;
    }
    if (c.fetched > c.attempt_start_fetched) {
        c.fruitless_in_a_row = 0;
    } else {
        ++c.fruitless;
        ++c.fruitless_in_a_row;
    }
    if (transient && c.fruitless < session_.limits().max_attempts) {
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

// A shortened transfer that has all of its bytes may still be waiting for
// the rest of the original answer, which is no longer wanted.
void segmented_job::finish_cut_short() {
    for (auto& c : connections_) {
        if (c->phase != connection_phase::running || !c->writer.shortened) continue;
        if (c->writer.received != c->writer.expected || c->writer.length != 0) continue;
        attempt_ended(*c, CURLE_OK);
    }
}

// The cap on the total rate is one budget for all connections: it fills at
// the cap and holds at most a fraction of a second of it, so no connection
// can run ahead of the others by much. libcurl's own per-transfer limit is
// not used: it reads whatever the kernel has buffered before it looks at the
// clock, and loopback buffers hold megabytes.
void segmented_job::refill(clock_type::time_point now) {
    const double rate = static_cast<double>(limit_);
    tokens_ = std::min(tokens_ + seconds(now - refilled_at_) * rate,
                       std::max(rate / 8, 2.0 * receive_buffer_size));
    refilled_at_ = now;
}

// Paused connections go on while the budget lasts, a different one first
// each time so that none is left behind.
void segmented_job::resume_paused(clock_type::time_point now) {
    if (limit_ == 0) return;
    refill(now);
    const std::size_t count = connections_.size();
    for (std::size_t k = 0; k < count && tokens_ > 0; ++k) {
        connection& c = *connections_[(first_resumed_ + k) % count];
        if (!c.paused || c.phase != connection_phase::running) continue;
        c.paused = false;
        curl_easy_pause(c.handle.get(), CURLPAUSE_CONT);
    }
    first_resumed_ = count > 0 ? (first_resumed_ + 1) % count : 0;
}

bool segmented_job::any_paused() const {
    for (const auto& c : connections_)
        if (c->paused && c->phase == connection_phase::running) return true;
    return false;
}

bool segmented_job::any_idle() const {
    for (const auto& c : connections_)
        if (c->phase == connection_phase::complete && c->handle) return true;
    return false;
}

// An idle connection starts on new work: a fresh interval, fresh counts.
void segmented_job::start_on(connection& idle, interval piece, int region) {
    idle.region = region;
    idle.bytes = piece;
    wrtdatafn__& writer = idle.writer;
    writer.start = piece.first;
    writer.expected = piece.length();
    writer.written = 0;
    writer.received = 0;
    writer.length = 0;
    writer.overflow = false;
    writer.shortened = false;
    idle.attempts = 0;
    idle.fruitless = 0;
    idle.fruitless_in_a_row = 0;
    idle.cause.clear();
    idle.range_mismatch = false;
    idle.range_ignored = false;
    idle.planned = false;
    start_attempt(idle);
}

void segmented_job::take_over(connection& idle, connection& victim, std::uint64_t at) {
    const std::optional<interval> piece = map_.split(victim.id, at);
    if (!piece || !map_.claim(*piece, idle.id)) return;
    victim.bytes.last = at - 1;
    victim.writer.expected = at - victim.writer.start;
    victim.writer.shortened = true;
    ++counts_.takeovers;
    start_on(idle, *piece, victim.region);
}

// Bytes no connection asks for (a resumed file's holes) go to an idle
// connection before any busy one is split; one region at a time, so every
// interval stays within one bar.
void segmented_job::take_missing(connection& idle) {
    // Regions are in file order, so the first region with a hole holds the
    // file's first hole.
    for (std::size_t r = 0; r < regions_.size(); ++r) {
        const std::optional<interval> piece = map_.first_missing(regions_[r]);
        if (!piece) continue;
        if (!map_.claim(*piece, idle.id)) return;
        start_on(idle, *piece, static_cast<int>(r));
        return;
    }
}

// The slow connection's transfer ends here (libcurl closes a connection
// whose answer was not read to the end) and its rest is asked for again on
// a connection of its own.
void segmented_job::replace(connection& slow) {
    curl_multi_remove_handle(multi_.get(), slow.handle.get());
    if (slow.writer.length > 0 && !flush_part(slow.writer)) {
        slow.phase = connection_phase::failed;
        return;
    }
    ++counts_.replacements;
    slow.fresh = true;
    slow.planned = false;
    --slow.attempts;  // not a failed attempt
    start_attempt(slow);
}

void segmented_job::rebalance(clock_type::time_point now) {
    std::vector<busy_interval> busy;
    for (const auto& c : connections_) {
        if (c->phase != connection_phase::running) continue;
        // A connection that has just taken over new work is measured anew;
        // until then its last interval's speed is the best guess.
        busy.push_back(busy_interval{c->id, c->writer.start + c->writer.received, c->bytes.last,
                                     c->speed >= 0 ? c->speed : c->last_speed, c->planned});
    }
    int idle_count = 0;
    for (const auto& c : connections_)
        if (c->phase == connection_phase::complete && c->handle) ++idle_count;
    for (auto& idle : connections_) {
        if (idle->phase != connection_phase::complete || !idle->handle) continue;
        take_missing(*idle);
        if (idle->phase == connection_phase::running) {
            --idle_count;
            busy.push_back(
                busy_interval{idle->id, idle->bytes.first, idle->bytes.last, idle->last_speed});
            continue;
        }
        const std::optional<split_plan> plan = plan_split(
            busy, idle->last_speed, seconds(now - round_start_), split_rules_, idle_count--);
        if (!plan) break;
        connection& victim = *connections_[static_cast<std::size_t>(plan->victim)];
        take_over(*idle, victim, plan->at);
        for (busy_interval& b : busy)
            if (b.owner == victim.id) b.last = plan->at - 1;
        busy.push_back(
            busy_interval{idle->id, idle->bytes.first, idle->bytes.last, idle->last_speed});
    }

    // Replacing is bounded by the part count, so a server that is slow for
    // one connection in many cannot make the run churn connections.
    if (counts_.replacements >= static_cast<int>(connections_.size())) return;
    for (auto& c : connections_) {
        if (c->phase != connection_phase::running || c->speed < 0) continue;
        std::vector<double> others;
        for (const auto& o : connections_) {
            if (o.get() == c.get()) continue;
            if (o->phase == connection_phase::running) others.push_back(o->speed);
            if (o->phase == connection_phase::complete) others.push_back(o->last_speed);
        }
        const double threshold = slow_threshold(others, replace_rules_);
        if (threshold <= 0 || c->speed >= threshold) {
            c->slow_since.reset();
            continue;
        }
        if (!c->slow_since) c->slow_since = now;
        const busy_interval mine{c->id, c->writer.start + c->writer.received, c->bytes.last,
                                 c->speed};
        if (!should_replace(mine, seconds(now - *c->slow_since), replace_rules_)) continue;
        replace(*c);
        if (counts_.replacements >= static_cast<int>(connections_.size())) return;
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

round_result segmented_job::run_round(int count, const byte_map* start) {
    connections_.clear();
    regions_.clear();
    map_ = start != nullptr ? *start : byte_map(size_);
    bars_ = std::make_unique<progress__[]>(static_cast<std::size_t>(count));
    // Bytes received in this round: the speed; a resumed file's bytes are
    // on the bars only.
    total_.store(0);
    range_ignored_ = false;
    changed_ = false;
    resource_.parts = count;
    // The record names this round before any byte is fetched; what it
    // claims is in the file already.
    keeper_.save_now(record());
    last_persist_ = clock_type::now();
    round_start_ = last_persist_;
    last_rebalance_ = clock_type::time_point{};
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
    // Idle connections kept for taking over work stay within the part count.
    curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(count));

    for (int i = 0; i < count; ++i) {
        const byte_range range = part_range(i, count, size_);
        auto c = std::make_unique<connection>();
        c->id = i;
        c->region = i;
        const interval region{range.first, range.last};
        regions_.push_back(region);
        progress__& bar = bars_[static_cast<std::size_t>(i)];
        bar.total = region.length();
        bar.downloaded.store(map_.written_bytes(region));
        // The region's first hole, or, in a fresh file, the whole region.
        const std::optional<interval> first_hole = map_.first_missing(region);
        const interval work = first_hole.value_or(region);
        c->job = this;
        c->bytes = work;
        c->requested_last = work.last;
        c->writer.sink = &sink_;
        c->writer.start = work.first;
        c->writer.expected = work.length();
        c->writer.owner = c.get();
        c->writer.accept_first = accept_first_delivery;
        c->writer.on_written = bytes_written;

        segment_callbacks callbacks;
        callbacks.write = segment_write;
        callbacks.write_data = c.get();
        c->handle.reset(set_curl_opt(session_, request_.url, work.first, work.last, callbacks));
        if (!c->handle) {
            c->phase = connection_phase::failed;
            c->cause = "cannot create a transfer handle";
        } else {
            curl_easy_setopt(c->handle.get(), CURLOPT_PRIVATE, c.get());
            curl_easy_setopt(c->handle.get(), CURLOPT_ERRORBUFFER, c->errbuf);
            if (if_range_) curl_easy_setopt(c->handle.get(), CURLOPT_HTTPHEADER, if_range_.get());
            if (first_hole || start == nullptr) {
                map_.claim(work, i);
                ++c->attempts;
                c->attempt_start = clock_type::now();
                curl_multi_add_handle(multi_.get(), c->handle.get());
            } else {
                // Its region is in the file already: it starts out idle.
                c->phase = connection_phase::complete;
            }
        }
        connections_.push_back(std::move(c));
    }

    limit_ = session_.settings().limit_rate;
    tokens_ = 0;
    refilled_at_ = clock_type::now();
    observer_.segments_started(progress_board{bars_.get(), count, &total_});

    int running = 1;
    while (true) {
        CURLMcode code = curl_multi_perform(multi_.get(), &running);
        check_finished();
        finish_cut_short();
        if (code != CURLM_OK || range_ignored_ || changed_ || sink_.error() != 0 || stopped())
            break;

        const auto now = clock_type::now();
        measure(now);
        // An idle connection is given work at once; otherwise speeds change
        // only at samples, and a few looks a second are enough, not one per
        // delivery of a fast transfer.
        if (any_idle() || now - last_rebalance_ >= std::chrono::milliseconds(50)) {
            last_rebalance_ = now;
            rebalance(now);
        }
        resume_paused(now);
        persist(now);
        // Start the retries that are due; find when the next one is. While a
        // connection stands idle the speeds are looked at more often.
        auto next_wake =
            now + (any_idle() ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000));
        // Paused connections wait for the budget, which refills continuously.
        if (any_paused()) next_wake = std::min(next_wake, now + std::chrono::milliseconds(5));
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
        bool busy = running != 0;
        for (const auto& c : connections_) busy = busy || c->phase == connection_phase::running;
        if (!busy && !waiting) break;

        const auto wait_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(next_wake - clock_type::now())
                .count();
        // Without a descriptor to wake the wait, a stop is noticed within a
        // tenth of a second.
        const bool wakeable = request_.wake_fd >= 0;
        const long long longest = wakeable || request_.stop == nullptr ? wait_ms : 100;
        curl_waitfd wake{};
        wake.fd = static_cast<curl_socket_t>(request_.wake_fd);
        wake.events = CURL_WAIT_POLLIN;
        code = curl_multi_poll(
            multi_.get(), wakeable ? &wake : nullptr, wakeable ? 1u : 0u,
            static_cast<int>(std::max<long long>(std::min<long long>(wait_ms, longest), 0)),
            nullptr);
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
    } else if (changed_) {
        result.end = round_end::changed;
    } else if (range_ignored_) {
        result.end = round_end::range_ignored;
    } else {
        result.failures = failures();
        if (result.failures.empty() && !map_.complete()) {
            // Every connection says done, yet the map has holes: never call
            // such a file complete.
            for (const interval& hole : map_.missing()) {
                int region = 0;
                while (static_cast<std::size_t>(region + 1) < regions_.size() &&
                       regions_[static_cast<std::size_t>(region + 1)].first <= hole.first)
                    ++region;
                result.failures.push_back(region_failure{region, hole, "never received", 0});
            }
        }
    }
    return result;
}

}  // namespace rapello::engine_detail
