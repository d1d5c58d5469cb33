#include <algorithm>
#include <cctype>
#include <chrono>

#include "job.h"

namespace rapello::engine_detail {

namespace {

bool same_text_ignoring_case(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trimmed(const std::string& text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

struct url_deleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

// Scheme, host and port of url as libcurl reads it; empty when it cannot.
std::string origin_of(const std::string& url) {
    std::unique_ptr<CURLU, url_deleter> handle(curl_url());
    const parsed_url parsed = parse_url(url);
    if (!handle || !parsed.ok ||
        curl_url_set(handle.get(), CURLUPART_URL, parsed.url.c_str(), 0) != CURLUE_OK)
        return {};
    std::string origin;
    for (const CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
        char* text = nullptr;
        if (curl_url_get(handle.get(), part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK) return {};
        for (const char* p = text; *p != '\0'; ++p)
            origin += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
        origin += ' ';
        curl_free(text);
    }
    return origin;
}

}  // namespace

bool same_origin(const std::string& a, const std::string& b) {
    if (a == b) return true;
    const std::string first = origin_of(a);
    return !first.empty() && first == origin_of(b);
}

curl_slist* part_header_lines(const std::vector<std::string>& lines, bool other_origin,
                              const std::string& validator) {
    curl_slist* list = nullptr;
    for (const std::string& line : lines) {
        if (other_origin) {
            const std::string name = trimmed(line.substr(0, line.find_first_of(":;")));
            if (same_text_ignoring_case(name, "Authorization") ||
                same_text_ignoring_case(name, "Cookie"))
                continue;
        }
        list = curl_slist_append(list, line.c_str());
    }
    if (!validator.empty()) list = curl_slist_append(list, ("If-Range: " + validator).c_str());
    return list;
}

segmented_job::segmented_job(const download_request& request, const transfer_session& session,
                             output_sink& sink, download_observer& observer, persister& keeper)
    : request_(request), session_(session), sink_(sink), observer_(observer), keeper_(keeper) {}

void segmented_job::set_resource(const control_record& resource, const std::string& effective_url) {
    resource_ = resource;
    resource_.map = byte_map();
    size_ = resource.size;
    validator_ = if_range_validator(resource.etag, resource.last_modified);
    part_url_ = effective_url.empty() ? request_.url : effective_url;
    // Like libcurl on a redirect: the user's Authorization and Cookie lines
    // go to the origin of the URL as given only.
    const bool elsewhere = !same_origin(request_.url, part_url_);
    part_headers_.reset(part_header_lines(session_.settings().headers, elsewhere, validator_));
    given_headers_.reset(part_header_lines(session_.settings().headers, false, validator_));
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

namespace {

// The value of the last response's header name (its first instance), or
// empty.
std::string answer_header(CURL* handle, const char* name) {
    curl_header* field = nullptr;
    if (curl_easy_header(handle, name, 0, CURLH_HEADER, -1, &field) != CURLHE_OK) return {};
    return field->value;
}

}  // namespace

std::string body_encoding(CURL* handle) {
    std::size_t amount = 1;
    for (std::size_t i = 0; i < amount; ++i) {
        curl_header* field = nullptr;
        if (curl_easy_header(handle, "Content-Encoding", i, CURLH_HEADER, -1, &field) != CURLHE_OK)
            break;
        amount = field->amount;
        const std::string value = field->value;
        std::size_t at = 0;
        while (at <= value.size()) {
            const std::size_t comma = std::min(value.find(',', at), value.size());
            const std::string coding = trimmed(value.substr(at, comma - at));
            if (!coding.empty() && !same_text_ignoring_case(coding, "identity")) return value;
            at = comma + 1;
        }
    }
    return {};
}

namespace {

std::string opaque_tag(const std::string& etag) {
    return etag.rfind("W/", 0) == 0 ? etag.substr(2) : etag;
}

// How the version the last response names compares with the probe's: the
// ETags when both carry one (weak or strong alike), else the Last-Modified
// dates when both carry one.
enum class version_seen { same, other, unknown };

version_seen answer_version(CURL* handle, const control_record& probed, std::string& words) {
    const std::string etag = answer_header(handle, "ETag");
    if (!etag.empty() && !probed.etag.empty()) {
        if (opaque_tag(etag) == opaque_tag(probed.etag)) return version_seen::same;
        words = "ETag " + probed.etag + " is now " + etag;
        return version_seen::other;
    }
    const std::string modified = answer_header(handle, "Last-Modified");
    // A date within a second of the answer's own Date says nothing about
    // the version (RFC 9110, 8.8.2.2): servers that stamp every answer
    // "now" are not changing the resource.
    const std::string date = answer_header(handle, "Date");
    const time_t modified_at = modified.empty() ? -1 : curl_getdate(modified.c_str(), nullptr);
    const time_t dated_at = date.empty() ? -1 : curl_getdate(date.c_str(), nullptr);
    if (modified_at >= 0 && dated_at >= 0 && modified_at + 1 >= dated_at)
        return version_seen::unknown;
    if (!modified.empty() && !probed.last_modified.empty()) {
        if (modified == probed.last_modified) return version_seen::same;
        words = "Last-Modified " + probed.last_modified + " is now " + modified;
        return version_seen::other;
    }
    return version_seen::unknown;
}

bool starts_with_ignoring_case(const std::string& text, const std::string& head) {
    return text.size() >= head.size() && same_text_ignoring_case(text.substr(0, head.size()), head);
}

}  // namespace

// Judges an answer before any byte of it is stored (or, for an answer
// without a body, once it has ended): only the exact bytes asked for, of the
// version probed, unencoded, may be written at the connection's place. On a
// refusal the connection's flags say what it means and its cause what came.
bool judge_answer(connection& c) {
    segmented_job& job = *c.job;
    CURL* handle = c.handle.get();
    const std::uint64_t size = job.size_;
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    c.status = status;
    const std::uint64_t first = c.writer.start + c.writer.written;
    const std::uint64_t last = c.requested_last;
    const std::string asked = "bytes " + range_text(first, last);
    // Whatever this attempt brings, the cause of the one before it.
    const std::string before = c.cause;
    if (status != 200 && status != 206) {
        c.bad_status = true;
        c.cause = "HTTP " + std::to_string(status);
        return false;
    }
    const std::string status_text = std::to_string(status);
    if (const std::string coding = body_encoding(handle); !coding.empty()) {
        // Bytes of an encoded body are not the resource's; a pool's other
        // backend may answer plainly.
        c.refused_for_now = true;
        c.cause = status_text + " with Content-Encoding: " + coding;
        return false;
    }
    std::string version;
    const version_seen seen = answer_version(handle, job.resource_, version);
    if (seen == version_seen::other) {
        c.resource_changed = true;
        c.cause = "the resource changed during the download (" + version + ")";
        return false;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    const std::string content_range = answer_header(handle, "Content-Range");
    const std::string range_words =
        content_range.empty() ? "no Content-Range" : "Content-Range " + content_range;

    if (status == 206) {
        const auto range = parse_content_range(content_range);
        if (!c.ranged) {
            // No range was asked for: only the whole resource, exactly, is
            // an answer; a part of something is not.
            if (range && range->first == 0 && range->last + 1 == size && range->total == size &&
                (length < 0 || static_cast<std::uint64_t>(length) == size))
                return true;
            c.unusable = true;
            c.cause = range ? "the server sent bytes " + range_text(range->first, range->last) +
                                  " of " + std::to_string(range->total) +
                                  " instead of the whole resource"
                            : "the server sent part of the resource without saying which (" +
                                  range_words + ")";
            return false;
        }
        const std::string type = answer_header(handle, "Content-Type");
        if (starts_with_ignoring_case(trimmed(type), "multipart/")) {
            c.unusable = true;
            c.cause = "the server sent another range than " + asked + ": 206 " + type;
            return false;
        }
        if (!range) {
            const bool unknown_total =
                content_range.size() > 2 &&
                content_range.compare(content_range.size() - 2, 2, "/*") == 0;
            c.unusable = true;
            c.cause = (unknown_total ? "the server sent a resource of unknown length for "
                                     : "the server sent another range than ") +
                      asked + ": " + range_words;
            return false;
        }
        if (range->first != first || range->last != last) {
            c.unusable = true;
            c.cause = "the server sent another range than bytes " + range_text(first, last) + ": " +
                      range_words;
            return false;
        }
        if (range->total != size) {
            c.unusable = true;
            c.cause = "the server sent " + asked + " of " + std::to_string(range->total) +
                      " instead of " + std::to_string(size) + ": " + range_words;
            return false;
        }
        if (length >= 0 && static_cast<std::uint64_t>(length) != last - first + 1) {
            c.unusable = true;
            c.cause = "the server sent another range than bytes " + range_text(first, last) +
                      ": Content-Length " + std::to_string(length) + " with " + range_words;
            return false;
        }
        return true;
    }

    // 200: the whole resource.
    if (!c.ranged) {
        if (length < 0 || static_cast<std::uint64_t>(length) == size) return true;
        c.cause = "the server sent " + std::to_string(length) + " bytes instead of " +
                  std::to_string(size);
        c.range_mismatch = true;
        return false;
    }
    const std::string whole = "the server answered a request for " + asked +
                              " with the whole resource (HTTP 200" +
                              (length >= 0 ? ", " + std::to_string(length) + " bytes" : "") + ")";
    if (!job.validator_.empty() && seen != version_seen::same) {
        // The request said: this range only if the resource is still the
        // one probed. A whole body of no known version means it may no
        // longer be; asking again tells.
        c.resource_changed = true;
        c.cause = whole;
        return false;
    }
    c.range_ignored = true;
    c.cause = before.empty() ? whole : before + ", then " + whole;
    return false;
}

// The writer's check of an attempt's first delivery.
bool accept_first_delivery(wrtdatafn__& writer) {
    return judge_answer(*static_cast<connection*>(writer.owner));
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
    c.refused_for_now = false;
    c.errbuf[0] = '\0';
    // The whole resource from its first byte is asked for plainly: no Range,
    // so no answer in parts (a multipart one above all) can come.
    c.ranged = writer.start + writer.written != 0 || c.bytes.last + 1 != size_;
    const std::string text = retry_range_text(writer.start, writer.written, c.bytes.last);
    curl_easy_setopt(c.handle.get(), CURLOPT_RANGE, c.ranged ? text.c_str() : nullptr);
    c.requested_last = c.bytes.last;
    curl_easy_setopt(c.handle.get(), CURLOPT_FRESH_CONNECT, c.fresh ? 1L : 0L);
    c.fresh = false;
    c.paused = false;
    ++c.attempts;
    c.phase = connection_phase::running;
    c.attempt_start = clock_type::now();
    c.attempt_start_fetched = c.fetched;
    c.started = false;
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

// An attempt has started once it has brought this much (or its whole
// interval): a few bytes dripped before the answer flows are not its start.
constexpr std::uint64_t started_bytes = 16384;
// How many attempts' start-up times are kept.
constexpr std::size_t start_delays_kept = 64;

}  // namespace

void segmented_job::measure(clock_type::time_point now) {
    for (auto& c : connections_) {
        if (c->phase != connection_phase::running) continue;
        // Measured once the answer flows: setting up a connection (a TLS
        // handshake on a busy machine) or an answer that starts with a drip
        // is not slowness of the transfer. How long the start took is what
        // a new request costs on this server.
        if (!c->started) {
            if (c->fetched - c->attempt_start_fetched < started_bytes &&
                c->writer.received < c->writer.expected)
                continue;
            c->started = true;
            start_delays_.push_back(seconds(now - c->attempt_start));
            if (start_delays_.size() > start_delays_kept) start_delays_.pop_front();
        }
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
    // Every byte of the interval came and is in the file: done, however the
    // transfer ended (a chunked answer whose end never comes fails only
    // after its last byte). Bytes past the range are another matter.
    if ((rc == CURLE_OK || writer.shortened || !writer.overflow) &&
        writer.received == writer.expected && writer.length == 0) {
        c.phase = connection_phase::complete;
        // Its whole last interval, for weighing what it can take over.
        const double took = seconds(clock_type::now() - c.attempt_start);
        if (took > 0)
            c.last_speed = static_cast<double>(c.fetched - c.attempt_start_fetched) / took;
        if (c.speed >= 0 && seconds(clock_type::now() - c.attempt_start) >= speed_window_s)
            c.last_speed = c.speed;
        return;
    }
    // An answer without a body never reached the first-delivery check: it
    // is judged now, its status deciding the pause (a 503 with Retry-After
    // and no body), its headers what it means.
    if (rc == CURLE_OK && !writer.attempt_started) {
        writer.attempt_started = true;
        judge_answer(c);
    }
    if (c.range_ignored || c.resource_changed || c.unusable) {
        // The round ends; a change of the resource says most about why,
        // then an unusable answer, then an ignored range.
        const auto rank = [this] { return changed_ ? 3 : unusable_ ? 2 : range_ignored_ ? 1 : 0; };
        const int was = rank();
        (c.resource_changed ? changed_ : c.unusable ? unusable_ : range_ignored_) = true;
        if (rank() > was) end_cause_ = c.cause;
        c.phase = connection_phase::failed;
        return;
    }
    long status = c.status;
    if (status == 0) curl_easy_getinfo(c.handle.get(), CURLINFO_RESPONSE_CODE, &status);
    c.status = status;
    bool transient = false;
    if (c.bad_status) {
        transient = status_is_transient(status);
        if (!transient && !c.given_url && (status == 403 || status == 404 || status == 410) &&
            parse_url(part_url_).url != parse_url(request_.url).url) {
            // Where the probe's redirects ended refuses: the URL as given
            // may lead somewhere that does not (a link signed anew).
            c.given_url = true;
            session_.set_common_options(c.handle.get(), request_.url);
            curl_easy_setopt(c.handle.get(), CURLOPT_HTTPHEADER, given_headers_.get());
            c.cause += " from " + url_without_credentials(part_url_);
            transient = true;
        }
    } else if (c.refused_for_now) {
        transient = true;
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
        if (c != nullptr && !split_ended(*c, message->data.result))
            attempt_ended(*c, message->data.result);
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

// The check of a first delivery on a connection that may have asked for
// another one's tail: the answer's own check, then the split made real.
bool accept_split_delivery(wrtdatafn__& writer) {
    if (!accept_first_delivery(writer)) return false;
    auto& c = *static_cast<connection*>(writer.owner);
    return c.job->confirm_split(c);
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
    idle.split_cancelled = false;
    writer.accept_first = accept_split_delivery;
    start_attempt(idle);
}

// Taking over a tail is a split that waits for its answer. A signed URL
// may expire while the run goes on, a server may refuse new requests or
// answer them late: the victim's interval is cut only once the new
// request's first delivery has passed its check (confirm_split), and until
// then the victim goes on fetching all of it, so that a refusal loses
// nothing.
//
// The byte map says who writes what. Until the answer has come the tail
// stays the victim's (fetching, its owner); the idle connection only asks
// and writes nothing, since its first delivery waits on the check. At the
// check, in one step on the main thread (libcurl's callbacks run there):
// the victim's map run is cut at `at` (split) and the tail claimed by the
// idle connection, the victim's writer shortened to end at at - 1. From
// then on every byte of the tail reaches the file, the bar and the map
// through the new connection only: the victim's writer keeps no byte past
// its new end. Should the victim already have received byte at - 1 (or be
// done), the tail is no longer its to give: the new transfer is ended
// before it writes anything, and both bars and the map stay as they were.
void segmented_job::take_over(connection& idle, connection& victim, std::uint64_t at) {
    if (at <= victim.writer.start + victim.writer.received || at > victim.bytes.last) return;
    idle.split_from = victim.id;
    victim.split_to = idle.id;
    start_on(idle, interval{at, victim.bytes.last}, victim.region);
}

// The new request's answer passed its check: the split is made real if the
// tail is still the victim's to give; if not, the delivery is refused and
// the connection goes idle again (split_ended).
bool segmented_job::confirm_split(connection& taker) {
    if (taker.split_from < 0) return true;
    connection& victim = *connections_[static_cast<std::size_t>(taker.split_from)];
    taker.split_from = -1;
    victim.split_to = -1;
    const std::uint64_t at = taker.bytes.first;
    if (victim.bytes.last == taker.bytes.last &&
        victim.writer.start + victim.writer.received < at) {
        const std::optional<interval> piece = map_.split(victim.id, at);
        if (piece && *piece == taker.bytes && map_.claim(*piece, taker.id)) {
            victim.bytes.last = at - 1;
            victim.writer.expected = at - victim.writer.start;
            victim.writer.shortened = true;
            ++counts_.takeovers;
            refused_moves_ = 0;
            return true;
        }
        // Never expected; the victim keeps its bytes as they were.
        if (piece) map_.claim(*piece, victim.id);
    }
    taker.split_cancelled = true;
    taker.cause = "the victim had already fetched the start of the piece";
    return false;
}

// A connection whose split is dropped stands idle again, its transfer
// ended; it never wrote a byte of the piece.
void segmented_job::drop_split(connection& taker) {
    curl_multi_remove_handle(multi_.get(), taker.handle.get());
    if (taker.split_from >= 0)
        connections_[static_cast<std::size_t>(taker.split_from)]->split_to = -1;
    taker.split_from = -1;
    taker.split_cancelled = false;
    taker.phase = connection_phase::complete;
}

// A split whose answer has not come while the victim has passed its start
// (or finished) is of no use any more: its request is ended now rather
// than when the server answers.
void segmented_job::drop_stale_splits() {
    for (auto& c : connections_) {
        if (c->split_from < 0 || c->phase != connection_phase::running) continue;
        const connection& victim = *connections_[static_cast<std::size_t>(c->split_from)];
        if (victim.phase == connection_phase::complete || victim.bytes.last != c->bytes.last ||
            victim.writer.start + victim.writer.received >= c->bytes.first)
            drop_split(*c);
    }
}

// The end of an attempt that asked for another connection's tail and was
// never confirmed: its answer was refused, or the transfer failed before
// it, or the split was cancelled at the check. The victim was never cut
// and still fetches every byte. A refusal for good (403, 404, 410, a wrong
// range: a signed URL that expired, say) ends all moving of work this
// round, since any new request would meet it; one for now (a 503, a
// dropped connection) only pauses it. False: not such an attempt, or an
// answer that ends the round, which attempt_ended judges.
bool segmented_job::split_ended(connection& c, CURLcode rc) {
    if (c.split_cancelled) {
        drop_split(c);
        return true;
    }
    if (c.split_from < 0) return false;
    if (rc == CURLE_OK && !c.writer.attempt_started) {
        // An answer without a body never reached the check.
        c.writer.attempt_started = true;
        judge_answer(c);
    }
    if (c.range_ignored || c.resource_changed || c.unusable) {
        // What this answer says holds for every request of the round.
        connections_[static_cast<std::size_t>(c.split_from)]->split_to = -1;
        c.split_from = -1;
        return false;
    }
    long status = c.status;
    if (status == 0) curl_easy_getinfo(c.handle.get(), CURLINFO_RESPONSE_CODE, &status);
    const bool for_good =
        !c.refused_for_now && (c.range_mismatch || (status >= 300 && !status_is_transient(status)));
    if (for_good) {
        no_more_moves_ = true;
    } else {
        curl_off_t retry_after = -1;
        if (status == 429 || status == 503)
            curl_easy_getinfo(c.handle.get(), CURLINFO_RETRY_AFTER, &retry_after);
        ++refused_moves_;
        const double delay = retry_delay_s(session_.limits(), refused_moves_, retry_after);
        moves_after_ = clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                               std::chrono::duration<double>(delay));
    }
    drop_split(c);
    return true;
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
//
// Its new request may be refused (a signed URL that expired) and the bytes
// then lost, so no connection is replaced once a new request of this round
// has been refused for good, nor one whose interval waits for a split's
// answer (see rebalance).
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
    drop_stale_splits();
    // What a new request costs here before its bytes flow weighs every move.
    split_rules_.start_s = start_delay(now);
    replace_rules_.start_s = split_rules_.start_s;
    std::vector<busy_interval> busy;
    for (const auto& c : connections_) {
        if (c->phase != connection_phase::running) continue;
        // A connection that has just taken over new work is measured anew;
        // until then its last interval's speed is the best guess. One whose
        // tail waits for a split's answer counts as if cut already; neither
        // of the two is split again until the answer has come.
        busy_interval b{c->id, c->writer.start + c->writer.received, c->bytes.last,
                        c->speed >= 0 ? c->speed : c->last_speed, c->planned};
        if (c->split_to >= 0)
            b.last = connections_[static_cast<std::size_t>(c->split_to)]->bytes.first - 1;
        b.pending = c->split_to >= 0 || c->split_from >= 0;
        busy.push_back(b);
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
        if (no_more_moves_ || now < moves_after_) continue;
        const std::optional<split_plan> plan = plan_split(
            busy, idle->last_speed, seconds(now - round_start_), split_rules_, idle_count--);
        if (!plan) break;
        connection& victim = *connections_[static_cast<std::size_t>(plan->victim)];
        take_over(*idle, victim, plan->at);
        if (idle->split_from < 0) break;
        for (busy_interval& b : busy) {
            if (b.owner != victim.id) continue;
            b.last = plan->at - 1;
            b.pending = true;
        }
        busy.push_back(busy_interval{idle->id, idle->bytes.first, idle->bytes.last,
                                     idle->last_speed, false, true});
    }

    // Replacing is bounded by the part count, so a server that is slow for
    // one connection in many cannot make the run churn connections.
    if (no_more_moves_ || counts_.replacements >= static_cast<int>(connections_.size())) return;
    for (auto& c : connections_) {
        if (c->phase != connection_phase::running || c->speed < 0) continue;
        if (c->split_from >= 0 || c->split_to >= 0) continue;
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

// How long a new request takes on this server before its answer flows:
// the median of the attempts of this round, those still starting counted
// with the time they have waited so far.
double segmented_job::start_delay(clock_type::time_point now) const {
    std::vector<double> delays(start_delays_.begin(), start_delays_.end());
    for (const auto& c : connections_)
        if (c->phase == connection_phase::running && !c->started)
            delays.push_back(seconds(now - c->attempt_start));
    if (delays.empty()) return 0;
    const auto mid = delays.begin() + static_cast<std::ptrdiff_t>(delays.size() / 2);
    std::nth_element(delays.begin(), mid, delays.end());
    return *mid;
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
    unusable_ = false;
    changed_ = false;
    end_cause_.clear();
    resource_.parts = count;
    // The record names this round before any byte is fetched; what it
    // claims is in the file already.
    keeper_.save_now(record());
    last_persist_ = clock_type::now();
    round_start_ = last_persist_;
    last_rebalance_ = clock_type::time_point{};
    no_more_moves_ = false;
    moves_after_ = clock_type::time_point{};
    refused_moves_ = 0;
    start_delays_.clear();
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
        // The parts ask where the probe's redirects ended: a link that
        // redirects only once still leads there.
        c->handle.reset(set_curl_opt(session_, part_url_, work.first, work.last, callbacks));
        if (!c->handle) {
            c->phase = connection_phase::failed;
            c->cause = "cannot create a transfer handle";
        } else {
            curl_easy_setopt(c->handle.get(), CURLOPT_PRIVATE, c.get());
            curl_easy_setopt(c->handle.get(), CURLOPT_ERRORBUFFER, c->errbuf);
            curl_easy_setopt(c->handle.get(), CURLOPT_HTTPHEADER, part_headers_.get());
            // The whole resource in one part is asked for plainly.
            c->ranged = work.first != 0 || work.last + 1 != size_;
            if (!c->ranged) curl_easy_setopt(c->handle.get(), CURLOPT_RANGE, nullptr);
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
        if (code != CURLM_OK || range_ignored_ || unusable_ || changed_ || sink_.error() != 0 ||
            stopped())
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
        if (c->phase != connection_phase::complete) map_.release(c->id);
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
        result.cause = end_cause_;
    } else if (unusable_) {
        result.end = round_end::unusable;
        result.cause = end_cause_;
    } else if (range_ignored_) {
        result.end = round_end::range_ignored;
        result.cause = end_cause_;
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
