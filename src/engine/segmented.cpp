#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "job.h"

namespace rapello::engine_detail {

segmented_job::segmented_job(const download_request& request, const transfer_session& session,
                             output_sink& sink, download_observer& observer, persister& keeper)
    : request_(request),
      session_(session),
      sink_(sink),
      observer_(observer),
      keeper_(keeper),
      trace_(session.settings().trace),
      grant_(session.settings().grant) {}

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
// a second of progress rather than what each connection holds.
void segmented_job::persist(clock_type::time_point now) {
    if (!keeper_.active() || now - round_.last_persist < std::chrono::seconds(1)) return;
    round_.last_persist = now;
    for (auto& c : round_.connections)
        if (c->writer.pending() > 0 && !flush_part(c->writer)) return;
    keeper_.submit(record());
}

bool segmented_job::stopped() const {
    return request_.stop != nullptr && request_.stop->load() != 0;
}

namespace {

// Bytes per second over the last two seconds of the attempt, once half a
// second of it has been seen: one callback's figure says little.
constexpr double speed_window_s = 2.0;
constexpr double speed_min_s = 0.5;
constexpr auto sample_every = std::chrono::milliseconds(100);
// The recent rate: over the latest samples this old at least.
constexpr double recent_s = 0.3;

// An attempt has started once it has brought this much (or its whole
// interval): a few bytes dripped before the answer flows are not its start.
constexpr std::uint64_t started_bytes = 16384;
// How many attempts' start-up times are kept.
constexpr std::size_t start_delays_kept = 64;

// How much an early end of the round says about why: a change of the
// resource most, then an unusable answer, then an ignored range.
int weight(round_end end) {
    switch (end) {
        case round_end::changed:
            return 3;
        case round_end::unusable:
            return 2;
        case round_end::range_ignored:
            return 1;
        default:
            return 0;
    }
}

}  // namespace

// --- the round ------------------------------------------------------------------------
//
// A round is opened (one connection per part), looped in steps until no
// transfer runs or waits or something ends it early, closed (what the
// connections hold goes to the file, the handles go), and classified.

round_result segmented_job::run_round(int count, const byte_map* start) {
    if (!open_round(count, start)) {
        round_result result;
        result.failures.push_back(
            region_failure{0, interval{0, size_ - 1}, "cannot create a transfer handle", 0});
        return result;
    }
    while (loop_step()) {
    }
    // Whether a stop ended the loop, before the teardown takes its time.
    const bool interrupted = stopped();
    close_round();
    return classify(interrupted);
}

// Resets what the round keeps, names the round in the control file and
// starts one connection per part. False: no multi handle.
bool segmented_job::open_round(int count, const byte_map* start) {
    map_ = start != nullptr ? *start : byte_map(size_);
    // Bytes received in this round: the speed; a resumed file's bytes are
    // on the bars only.
    total_.store(0);
    resource_.parts = count;
    // The record names this round before any byte is fetched; what it
    // claims is in the file already. A new download's first record claims
    // no byte, so it waits for no disk: a run killed in its first second is
    // still resumed under the same name, and one that ends within a second
    // never waits for a sync.
    if (request_.resume || records_saved_)
        keeper_.save_now(record());
    else
        keeper_.save_claim(record());
    records_saved_ = true;
    // The last round's connections (their handles gone in close_round) go
    // with it; this one starts once its record is saved.
    round_ = round_state(count, clock_type::now());
    if (grant_ != nullptr) grant_->want(count);
    // The probe's held answer runs on its own multi handle: the round's.
    // The connections set up beside the probe are there too. While some of
    // them still ask, no more connections to the server than they are may
    // be open, so that a part waits for one of them to be free (the lead
    // reads on meanwhile) rather than set up one of its own.
    round_.warm = held_.take_warm();
    multi_ = held_.take_multi();
    if (!multi_) multi_.reset(curl_multi_init());
    if (!multi_) return false;
    // Those beyond what the parts can use go (one still asking is closed).
    if (count <= 1)
        round_.warm.end();
    else
        round_.warm.keep(count - 1);
    if (round_.warm.pending())
        curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS,
                          static_cast<long>(round_.warm.size()));
    // One connection per part: multiplexing all parts over one HTTP/2
    // connection would make them share its bandwidth.
    curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    // Idle connections kept for taking over work stay within the part count,
    // and within the pool's grant: the server counts idle ones too.
    keep_connections(count, grant_ != nullptr ? grant_->target() : 0);
    trace(trace_, [&] {
        return "round: " + std::to_string(count) + (count == 1 ? " part of " : " parts of ") +
               std::to_string(size_) + " bytes";
    });
    for (int i = 0; i < count; ++i) add_connection(i, count, start != nullptr);
    // Not taken over: the held answer ends here, unread.
    held_.drop();
    limiter_.start(session_.settings().limit_rate, clock_type::now());
    observer_.segments_started(progress_board{round_.bars.get(), count, &total_});
    // The taken-over answer goes on once the round can take its bytes.
    for (auto& c : round_.connections)
        if (c->adopted && c->phase == connection_phase::running) go_on(*c);
    return true;
}

// The connection of part i: its region's first hole, or, in a fresh file,
// the whole region. One whose region is in the file already starts out idle.
void segmented_job::add_connection(int i, int count, bool resumed) {
    const byte_range range = part_range(i, count, size_);
    auto c = std::make_unique<connection>();
    c->id = i;
    c->region = i;
    c->job = this;
    const interval region{range.first, range.last};
    round_.regions.push_back(region);
    progress__& bar = round_.bars[static_cast<std::size_t>(i)];
    bar.total = region.length();
    bar.downloaded.store(map_.written_bytes(region));
    const std::optional<interval> first_hole = map_.first_missing(region);
    const interval work = first_hole.value_or(region);
    c->bytes = work;
    c->attempt.requested_last = work.last;
    c->writer.sink = &sink_;
    c->writer.retarget(work.first, work.last);
    c->writer.owner = c.get();
    c->writer.accept_first = first_delivery_callback;
    c->writer.on_written = written_callback;

    const bool to_fetch = first_hole || !resumed;
    if (to_fetch && adopt(*c)) {
        map_.claim(work, i);
        begin_attempt(*c);
    } else if (c->handle.reset(new_part_handle(*c)); !c->handle) {
        c->phase = connection_phase::failed;
        c->cause = "cannot create a transfer handle";
    } else {
        // The whole resource in one part is asked for plainly.
        c->attempt.ranged = work.first != 0 || work.last + 1 != size_;
        if (!c->attempt.ranged) curl_easy_setopt(c->handle.get(), CURLOPT_RANGE, nullptr);
        if (to_fetch && granted(running_count())) {
            map_.claim(work, i);
            launch(*c);
        } else {
            // Beyond what the pool grants now, it waits idle: its bytes are
            // missing, for whichever connection may fetch first.
            c->phase = connection_phase::complete;
            if (to_fetch)
                trace(trace_, [&] {
                    return trace_id(*c) + " pool-wait: the pool grants " +
                           std::to_string(grant_->target()) + " connections now";
                });
        }
    }
    round_.connections.push_back(std::move(c));
}

// A part's handle, asking for its bytes: where the probe's redirects ended (a
// link that redirects only once still leads there), or the URL as given
// once that one refused. The first connection asks on the probe's
// connection when that is open.
CURL* segmented_job::new_part_handle(connection& c) const {
    segment_callbacks callbacks;
    callbacks.write = write_callback;
    callbacks.write_data = &c;
    callbacks.header = header_callback;
    callbacks.header_data = &c;
    const std::string& url = c.given_url ? request_.url : part_url_;
    CURL* handle = set_curl_opt(session_, url, c.bytes.first, c.bytes.last, callbacks);
    if (handle == nullptr) return nullptr;
    if (c.id == 0) session_.ask_on_probe_connection(handle);
    curl_easy_setopt(handle, CURLOPT_PRIVATE, &c);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, c.attempt.errbuf);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER,
                     c.given_url ? given_headers_.get() : part_headers_.get());
    curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, prereq_callback);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, &c);
    return handle;
}

// The first part fetches from byte 0 what the probe's held answer brings:
// it takes that transfer over instead of asking again. Its request asked
// for every byte from the first, so its answer is judged as the answer to
// that (the whole resource, as a 206 or a 200), and the part's writer ends
// the transfer at the part's last byte, as after a take-over.
bool segmented_job::adopt(connection& c) {
    if (!held_ || c.id != 0 || c.bytes.first != 0) return false;
    c.attempt.ranged = held_.ranged();
    if (!c.attempt.ranged && c.bytes.last + 1 != size_) return false;
    c.handle = held_.take_handle();
    c.adopted = true;
    CURL* handle = c.handle.get();
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_callback);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &c);
    curl_easy_setopt(handle, CURLOPT_PRIVATE, &c);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, c.attempt.errbuf);
    // Asked for to the file's end, or for its first bytes only: bytes past
    // the part end its transfer; an answer that ends first is gone on from
    // (go_on_after_first).
    c.attempt.requested_last = std::min<std::uint64_t>(held_.last(), size_ - 1);
    if (c.bytes.last < c.attempt.requested_last) c.writer.end_at(c.bytes.last);
    if (c.writer.shortened() && session_.limits().first_part_reads_on)
        set_role(c, connection_role::lead, "its answer brings every byte from the first");
    else
        leave_role(c, connection_role::lead, "its answer brings its part only");
    c.writer.reach_on = reach_on_callback;
    trace(trace_, [&] {
        return trace_id(c) + " adopt: the probe's answer (#0) brings bytes " +
               range_text(c.bytes.first, c.bytes.last) +
               (c.leads() ? ", and reads on while the next part's answer has not come" : "");
    });
    return true;
}

namespace {

// Whether a request has gone out (or is going out): from then on the server
// sends its answer, and every byte of it another connection brings instead
// is sent twice. One still waiting for a connection, or for its connection
// to be set up, costs nothing if it is withdrawn.
bool request_sent(CURL* handle) {
    curl_off_t pretransfer = 0;
    long request_size = 0;
    curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    curl_easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &request_size);
    return pretransfer > 0 || request_size > 0;
}

// What the lead's rules look at of the next region's connection.
next_region_facts next_facts(const connection& next, const interval& region) {
    next_region_facts f;
    f.running = next.phase == connection_phase::running;
    f.planned = next.planned() && !next.lead_inside();
    f.whole = next.bytes == region;
    f.brought = next.writer.attempt_started() || next.fetched != 0;
    f.split_linked = next.split_from >= 0 || next.split_to >= 0;
    f.request_sent = f.running && next.handle && request_sent(next.handle.get());
    return f;
}

}  // namespace

// A new attempt on the connection's handle; the probe's handle, once
// adopted, gives way to a part's own. False (the connection failed) when
// no handle could be made.
bool segmented_job::renew_attempt(connection& c) {
    c.writer.new_attempt();
    c.attempt = {};
    if (!c.adopted) return true;
    c.adopted = false;
    c.handle.reset(new_part_handle(c));
    if (c.handle) return true;
    c.phase = connection_phase::failed;
    c.cause = "cannot create a transfer handle";
    return false;
}

// The lead's first answer brought the first bytes it asked for, and its
// interval goes on: it asks for the rest at once, on the same connection,
// bounded at its interval's end, so that no answer runs past a region
// whose own answer is due. (A far server was asked for every byte from
// the first instead, and its answer reads on as the lead's.)
void segmented_job::go_on_after_first(connection& c) {
    trace(trace_, [&] {
        return trace_id(c) + " go-on: its first answer ended at byte " +
               std::to_string(c.writer.next_received() - 1) + "; asks the rest of its part";
    });
    if (!renew_attempt(c)) return;
    c.attempt.requested_last = c.bytes.last;
    const std::string text = range_text(c.writer.next_written(), c.bytes.last);
    curl_easy_setopt(c.handle.get(), CURLOPT_RANGE, text.c_str());
    launch(c);
}

// The lead has come to the end of what it holds: it reads on into the next
// region while that region's request has not gone out (it waits for a
// connection, or for its connection to be set up, as on a link with
// latency), and that request is withdrawn (withdraw_led). Where the
// region's request is out, the lead yields: its answer is due, and the
// lead's bytes there would be sent twice.
bool segmented_job::extend_lead(connection& lead) {
    if (!lead.leads() || lead.split_to >= 0) return false;
    const auto r = static_cast<std::size_t>(lead.region) + 1;
    if (r >= round_.regions.size() || round_.regions[r].first != lead.bytes.last + 1) return false;
    connection& next = *round_.connections[r];
    if (!may_read_into(next_facts(next, round_.regions[r]))) return false;
    map_.release(next.id);
    if (!map_.claim(next.bytes, lead.id)) {
        map_.claim(next.bytes, next.id);
        return false;
    }
    lead.bytes.last = next.bytes.last;
    lead.writer.extend_to(lead.bytes.last);
    lead.region = static_cast<int>(r);
    set_role(next, connection_role::led, "the lead reads into its part");
    trace(trace_, [&] {
        return trace_id(lead) + " lead-on: reads on into part " + std::to_string(r + 1) +
               " to byte " + std::to_string(lead.bytes.last) + ", as " + trace_id(next) +
               " has brought nothing";
    });
    return true;
}

// What is left of c's region from the lead's next byte on becomes c's again,
// and the lead ends there. c's answer (in flight or come) starts at the
// region's first byte: the bytes before that point are the lead's, dropped.
// False: the lead brought the whole region, and c's request is of no use.
bool segmented_job::hand_back(connection& c) {
    leave_role(c, connection_role::led, "handed back its part's rest");
    connection& lead = *round_.connections[0];
    // What the lead holds goes to the file before the map is cut.
    if (lead.writer.pending() > 0 && !flush_part(lead.writer)) return false;
    const std::uint64_t at = lead.writer.next_written();
    if (at > c.bytes.last) {
        trace(trace_, [&] {
            return trace_id(c) + " hand-back: none, " + trace_id(lead) + " brought all of part " +
                   std::to_string(c.region + 1);
        });
        return false;
    }
    const std::uint64_t from = std::max(at, c.bytes.first);
    if (!map_.split(lead.id, from)) map_.release(lead.id);
    lead.bytes.last = from - 1;
    lead.writer.end_at(from - 1);
    leave_role(lead, connection_role::lead, "hands a part back");
    if (from == c.bytes.first) lead.region = c.region - 1;
    c.writer.begin_at(from, from - c.bytes.first);
    c.bytes.first = from;
    trace(trace_, [&] {
        return trace_id(c) + " hand-back: " + trace_id(lead) + " stops at byte " +
               std::to_string(from) + ", " + trace_id(c) + " fetches bytes " +
               range_text(c.bytes.first, c.bytes.last) +
               (c.writer.attempt_started() ? ": its answer came" : ": the lead's transfer ended");
    });
    return map_.claim(c.bytes, c.id);
}

// c's answer has come while the lead reads inside c's region, and no other
// region waits for the lead: that answer would bring again, before any new
// byte, every byte of the region the lead has brought, so the lead reads on
// to the region's end instead and c's request ends. The lead leads no more:
// what is left of it may be split like any part's tail. False: the lead is
// elsewhere, or other regions wait for it (c is handed back its rest).
bool segmented_job::lead_keeps(connection& c) {
    connection& lead = *round_.connections[0];
    if (!lead.leads() || lead.region != c.region || lead.writer.next_received() <= c.bytes.first)
        return false;
    for (const auto& other : round_.connections)
        if (other.get() != &c && other->lead_inside()) return false;
    leave_role(c, connection_role::led, "the lead keeps its part");
    leave_role(lead, connection_role::lead, "keeps the part it reads inside");
    trace(trace_, [&] {
        return trace_id(lead) + " lead-keeps: reads part " + std::to_string(c.region + 1) +
               " to its end, as " + trace_id(c) +
               "'s answer came while it read inside it and no other part waits; " + trace_id(c) +
               "'s request ends";
    });
    return true;
}

// The lead's transfer has ended: each region it read into goes back to its
// own connection, or that connection stops asking if the lead brought it all.
void segmented_job::lead_stops() {
    leave_role(*round_.connections[0], connection_role::lead, "its transfer ended");
    trace(trace_,
          [&] { return trace_id(*round_.connections[0]) + " lead-stops: its transfer ended"; });
    for (auto& c : round_.connections)
        if (c->lead_inside() && !hand_back(*c)) cancel(*c);
}

// Whether the lead reads inside a region whose connection waits for it.
bool segmented_job::lead_reads_inside() const {
    return std::any_of(round_.connections.begin(), round_.connections.end(),
                       [](const auto& c) { return c->lead_inside(); });
}

// The requests of the regions the lead has read into end before their
// answers begin (libcurl's callbacks, where the lead reads on, may not end
// a transfer): their connections stand idle, free to take work. One whose
// request went out meanwhile is ended too: the sooner it is closed, the
// less of its answer the server sends.
void segmented_job::withdraw_led() {
    for (auto& c : round_.connections) {
        if (!c->lead_inside() || c->phase != connection_phase::running ||
            c->writer.attempt_started())
            continue;
        if (request_sent(c->handle.get())) round_.cap.closed(clock_type::now());
        leave_role(*c, connection_role::led, "withdrawn");
        cancel(*c);
    }
}

// A request of no use any more ends now; its connection stands idle.
void segmented_job::cancel(connection& c) {
    trace(trace_, [&] { return trace_id(c) + " cancel: its request is of no use any more"; });
    if (c.phase == connection_phase::running)
        curl_multi_remove_handle(multi_.get(), c.handle.get());
    c.phase = connection_phase::complete;
}

// One turn of the loop: libcurl moves the transfers, what ended is judged,
// the connections are tended, due retries start, and the loop waits for the
// next event. False: the round is over.
bool segmented_job::loop_step() {
    int running = 0;
    const CURLMcode code = curl_multi_perform(multi_.get(), &running);
    check_finished();
    withdraw_led();
    release_warm(clock_type::now());
    finish_cut_short();
    if (code != CURLM_OK || round_.early_end != round_end::finished || sink_.error() != 0 ||
        stopped())
        return false;
    const auto now = clock_type::now();
    tend(now);
    start_due_retries(now);
    show_states(now);
    if (!anything_left()) return false;
    return wait_until(next_wake(now));
}

// Once every warm connection has answered, or the time for them is past,
// they leave the multi handle (one still asking is closed with its
// connection; each leaving lets a part that waits go on) and parts may set
// up connections of their own again.
void segmented_job::release_warm(clock_type::time_point now) {
    if (!round_.warm.started() || (round_.warm.pending() && now < round_.warm.until)) return;
    trace(trace_, [&] {
        return std::string("warm-release: ") +
               (round_.warm.pending() ? "past their time, those still asking are closed"
                                      : "all have answered") +
               "; parts may open connections of their own";
    });
    // A server may still count a connection closed while it was asked.
    if (round_.warm.pending()) round_.cap.closed(now);
    round_.warm.end();
    curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
}

// What each turn does besides moving bytes: speeds, moving work, the cap on
// the rate, the control file.
void segmented_job::tend(clock_type::time_point now) {
    measure(now);
    // An idle connection is given work at once; otherwise speeds change
    // only at samples, and a few looks a second are enough, not one per
    // delivery of a fast transfer.
    if (any_idle() || now - round_.last_rebalance >= std::chrono::milliseconds(50)) {
        round_.last_rebalance = now;
        rebalance(now);
        report_to_pool();
    }
    resume_paused(now);
    persist(now);
}

void segmented_job::start_due_retries(clock_type::time_point now) {
    for (auto& c : round_.connections)
        if (c->phase == connection_phase::waiting && c->retry_at <= now) start_attempt(*c);
}

// What each bar says besides its bytes: how the connections that ask for
// its region's missing bytes are doing. Worked out anew every turn from the
// connections as they are now, so one that moved to another region, was
// parked or is done leaves nothing behind on the bar it left. A turn comes
// with every delivery, so this allocates nothing and stores only changes.
void segmented_job::show_states(clock_type::time_point now) {
    const auto stall = std::chrono::duration_cast<clock_type::duration>(
        std::chrono::duration<double>(session_.limits().stalled_after_s));
    round_.looks.assign(round_.regions.size(), region_look{});
    for (auto& c : round_.connections) {
        region_look& look = round_.looks[static_cast<std::size_t>(c->region)];
        // The next of several waits is the one to show.
        if (c->phase == connection_phase::waiting &&
            (look.waiting == nullptr || c->retry_at < look.waiting->retry_at))
            look.waiting = c.get();
        if (c->phase != connection_phase::running) continue;
        attempt_state& a = c->attempt;
        // Held back by the cap on the rate is not stalled.
        if (c->fetched != a.seen_fetched || a.paused) {
            a.seen_fetched = c->fetched;
            a.last_byte = now;
        }
        // A request for another connection's tail asks for bytes that one
        // still fetches, as does one whose region the lead reads: its
        // silence leaves none of them missing.
        if (c->split_from < 0 && !c->lead_inside() && now - a.last_byte >= stall)
            look.stalled = true;
    }
    for (std::size_t r = 0; r < round_.regions.size(); ++r) {
        progress__& bar = round_.bars[r];
        const region_look& look = round_.looks[r];
        // Only this thread stores them: what it loads is what it stored.
        const part_state shown = bar.state.load(std::memory_order_relaxed);
        if (look.waiting == nullptr) {
            const part_state state = look.stalled ? part_state::stalled : part_state::none;
            if (state != shown) bar.state.store(state);
            continue;
        }
        // The limit counts the attempts that brought no byte; so does the
        // figure, or it could pass the limit.
        const int attempt = look.waiting->fruitless + 1;
        const std::int64_t at = look.waiting->retry_at.time_since_epoch().count();
        if (shown == part_state::waiting &&
            bar.attempt.load(std::memory_order_relaxed) == attempt &&
            bar.retry_at.load(std::memory_order_relaxed) == at)
            continue;
        bar.attempt.store(attempt);
        bar.attempt_limit.store(session_.limits().max_attempts);
        bar.retry_at.store(at);
        bar.state.store(part_state::waiting);
    }
}

// Once the round is over nothing waits or stalls: the last drawing shows
// the bars alone.
void segmented_job::clear_states() {
    for (std::size_t r = 0; r < round_.regions.size(); ++r)
        round_.bars[r].state.store(part_state::none);
}

// libcurl runs a transfer only for a connection that is running: every
// other end removes its handle. Its own count is of the last turn, and
// stale once this turn has ended a transfer itself (a part cut at its end).
bool segmented_job::anything_left() const {
    bool idle = false;
    for (const auto& c : round_.connections) {
        if (c->phase == connection_phase::running || c->phase == connection_phase::waiting)
            return true;
        if (c->phase == connection_phase::complete && c->handle) idle = true;
    }
    // Bytes handed back by a connection the server turned away wait for an
    // idle one.
    return idle && size_ > 0 && map_.first_missing(interval{0, size_ - 1}).has_value();
}

// When the loop looks again if nothing wakes it before: at the next retry,
// soon while a connection stands idle (the speeds are looked at more often)
// and very soon while one is paused (the budget refills continuously).
clock_type::time_point segmented_job::next_wake(clock_type::time_point now) const {
    auto wake =
        now + (any_idle() ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000));
    if (any_paused()) wake = std::min(wake, now + std::chrono::milliseconds(5));
    // A stall is seen when it begins, not at the next look.
    const auto stall = std::chrono::duration_cast<clock_type::duration>(
        std::chrono::duration<double>(session_.limits().stalled_after_s));
    if (round_.warm.pending()) wake = std::min(wake, round_.warm.until);
    for (const auto& c : round_.connections) {
        if (c->phase == connection_phase::waiting) wake = std::min(wake, c->retry_at);
        if (c->phase == connection_phase::running && c->attempt.last_byte + stall > now)
            wake = std::min(wake, c->attempt.last_byte + stall);
    }
    return wake;
}

// Waits for the sockets, the wake descriptor or the time wake. False: the
// round is over (a failed wait, or a stop).
bool segmented_job::wait_until(clock_type::time_point wake) {
    const auto wait_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(wake - clock_type::now()).count();
    // Without a descriptor to wake the wait, a stop is noticed within a
    // tenth of a second.
    const bool wakeable = request_.wake_fd >= 0;
    const long long longest = wakeable || request_.stop == nullptr ? wait_ms : 100;
    curl_waitfd wake_fd{};
    wake_fd.fd = static_cast<curl_socket_t>(request_.wake_fd);
    wake_fd.events = CURL_WAIT_POLLIN;
    const CURLMcode code = curl_multi_poll(
        multi_.get(), wakeable ? &wake_fd : nullptr, wakeable ? 1u : 0u,
        static_cast<int>(std::max<long long>(std::min<long long>(wait_ms, longest), 0)), nullptr);
    return code == CURLM_OK && !stopped();
}

void segmented_job::close_round() {
    // Bytes held by connections that did not finish still belong in the file.
    for (auto& c : round_.connections) {
        if (sink_.error() != 0) break;
        if (c->writer.pending() > 0) flush_part(c->writer);
    }
    for (auto& c : round_.connections) {
        if (c->handle) curl_multi_remove_handle(multi_.get(), c->handle.get());
        if (c->phase != connection_phase::complete) map_.release(c->id);
    }
    round_.warm.end();
    multi_.reset();
    for (auto& c : round_.connections) c->handle.reset();
    // Nothing open, and nothing to wait for until another round opens.
    if (grant_ != nullptr) grant_->report(0, 0);
    clear_states();
    observer_.segments_ended();
    note_cap();
}

round_result segmented_job::classify(bool interrupted) const {
    round_result result;
    if (sink_.error() != 0) {
        result.end = round_end::write_failed;
    } else if (interrupted) {
        result.end = round_end::interrupted;
    } else if (round_.early_end != round_end::finished) {
        result.end = round_.early_end;
        result.cause = round_.end_cause;
    } else {
        result.failures = failures();
        if (result.failures.empty() && !map_.complete()) {
            // Every connection says done, yet the map has holes: never call
            // such a file complete.
            for (const interval& hole : map_.missing()) {
                int region = 0;
                while (static_cast<std::size_t>(region + 1) < round_.regions.size() &&
                       round_.regions[static_cast<std::size_t>(region + 1)].first <= hole.first)
                    ++region;
                result.failures.push_back(region_failure{region, hole, "never received", 0});
            }
        }
    }
    return result;
}

std::vector<region_failure> segmented_job::failures() const {
    std::vector<region_failure> out;
    for (const auto& c : round_.connections) {
        if (c->phase == connection_phase::complete) continue;
        region_failure failure;
        failure.part = c->region;
        failure.bytes = interval{c->writer.start(), c->bytes.last};
        failure.cause = c->cause;
        failure.attempts = c->attempts;
        out.push_back(failure);
    }
    return out;
}

// --- deliveries -----------------------------------------------------------------------

std::size_t segmented_job::write_callback(char* data, std::size_t size, std::size_t nmemb,
                                          void* userdata) {
    auto& c = *static_cast<connection*>(userdata);
    return c.job->deliver(c, data, size, nmemb);
}

// Whether the answer's head has ended is kept (a connection closed inside
// it ended no answer). A request turned away (429, 503) is judged at the
// end of its head and ended there: libcurl then closes its connection, which a server that
// refuses for now often closes too, and which would otherwise wait in
// libcurl's cache, unused and half closed, while the run uses fewer
// connections than it has.
std::size_t segmented_job::header_callback(char* data, std::size_t size, std::size_t nmemb,
                                           void* userdata) {
    const std::size_t n = size * nmemb;
    auto& c = *static_cast<connection*>(userdata);
    note_head_line(c.attempt.head_open, data, n);
    if (c.job->trace_ != nullptr)
        if (const std::string line = status_line(data, n); !line.empty())
            c.job->trace_->line(trace_id(c) + " answer " + line);
    if (c.attempt.head_open) return n;
    ack_promptly(c.handle.get());
    long status = 0;
    curl_easy_getinfo(c.handle.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 429 && status != 503) return n;
    c.writer.note_attempt_started();
    c.job->judge_answer(c);
    return 0;
}

// The writer's check of an attempt's first delivery. A region the lead
// reads inside stays the lead's; one it has read into otherwise is handed
// back from the lead's next byte. If the lead keeps the region or brought
// all of it, the answer is of no use and ends like a cancelled split.
bool segmented_job::first_delivery_callback(wrtdatafn__& writer) {
    auto& c = *static_cast<connection*>(writer.owner);
    if (!c.job->judge_answer(c)) return false;
    if (!c.lead_inside() || (!c.job->lead_keeps(c) && c.job->hand_back(c))) return true;
    c.split_cancelled = true;
    return false;
}

// Right before a request goes out: one for a region the lead has read into
// is never sent. libcurl may set up its connection and send it within the
// same turn as the lead reaches that region, before withdraw_led can end it,
// and on a near server its whole answer would be on its way by then.
int segmented_job::prereq_callback(void* clientp, char* /*primary_ip*/, char* /*local_ip*/,
                                   int /*primary_port*/, int /*local_port*/) {
    const auto& c = *static_cast<const connection*>(clientp);
    return c.lead_inside() ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

bool segmented_job::reach_on_callback(wrtdatafn__& writer) {
    auto& c = *static_cast<connection*>(writer.owner);
    return c.job->extend_lead(c);
}

// The check of a first delivery on a connection that may have asked for
// another one's tail: the answer's own check, then the split made real.
bool segmented_job::split_delivery_callback(wrtdatafn__& writer) {
    auto& c = *static_cast<connection*>(writer.owner);
    return c.job->judge_answer(c) && c.job->confirm_split(c);
}

void segmented_job::written_callback(wrtdatafn__& writer, std::uint64_t offset,
                                     std::uint64_t count) {
    auto& c = *static_cast<connection*>(writer.owner);
    c.job->map_.mark_written(interval{offset, offset + count - 1});
    if (c.job->request_.stored) c.job->request_.stored(offset, count);
}

// The writer decides what is accepted; the region's bar and the run's total
// count exactly that, whichever connection brought it.
std::size_t segmented_job::deliver(connection& c, char* data, std::size_t size, std::size_t nmemb) {
    // Over the cap: libcurl keeps this delivery and brings it again once
    // the run resumes the connection.
    if (limiter_.limited() && !limiter_.take(clock_type::now(), size * nmemb)) {
        c.attempt.paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    const int region = c.region;
    const std::uint64_t at = c.writer.next_received();
    const std::uint64_t skip = c.writer.skip();
    const std::size_t taken = data_writer(data, size, nmemb, &c.writer);
    // Bytes dropped at an answer's start are another connection's.
    const std::uint64_t n = taken - std::min<std::uint64_t>(taken, skip - c.writer.skip());
    // The lead's delivery may end one region and begin the next.
    const std::uint64_t before_next =
        c.region == region
            ? n
            : std::min(n, round_.regions[static_cast<std::size_t>(c.region)].first - at);
    // This thread alone writes the counts, and a display reads each on its
    // own: plain stores do, where the default order's locked exchange on
    // every delivery cost more than the rest of the delivery's own work.
    const auto add = [](std::atomic<std::uint64_t>& counter, std::uint64_t bytes) {
        counter.store(counter.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
    };
    add(round_.bars[static_cast<std::size_t>(region)].downloaded, before_next);
    if (n > before_next)
        add(round_.bars[static_cast<std::size_t>(c.region)].downloaded, n - before_next);
    add(total_, n);
    c.fetched += n;
    return taken;
}

// Paused connections go on while the budget lasts, a different one first
// each time so that none is left behind. Going on may bring a delivery at
// once, which draws on the budget before the next one is looked at.
void segmented_job::resume_paused(clock_type::time_point now) {
    if (!limiter_.limited()) return;
    limiter_.refill(now);
    const std::size_t count = round_.connections.size();
    for (std::size_t k = 0; k < count && limiter_.has_budget(); ++k) {
        connection& c = *round_.connections[(first_resumed_ + k) % count];
        if (!c.attempt.paused || c.phase != connection_phase::running) continue;
        go_on(c);
    }
    first_resumed_ = count > 0 ? (first_resumed_ + 1) % count : 0;
}

bool segmented_job::any_paused() const {
    for (const auto& c : round_.connections)
        if (c->attempt.paused && c->phase == connection_phase::running) return true;
    return false;
}

// An idle connection that may start now: one held back by the count the
// server serves is not looked after more often.
bool segmented_job::any_idle() const {
    for (const auto& c : round_.connections)
        if (c->phase == connection_phase::complete && c->handle)
            return round_.cap.may_start(clock_type::now(), running_count()) &&
                   grant_room(running_count());
    return false;
}

// Connections that fetch or wait to ask again: the places they take.
int segmented_job::running_count() const {
    int running = 0;
    for (const auto& c : round_.connections)
        if (c->phase == connection_phase::running || c->phase == connection_phase::waiting)
            ++running;
    return running;
}

// --- attempts -------------------------------------------------------------------------

// Another request for what the connection has still to fetch; it starts
// from scratch but for what the writer has received.
void segmented_job::start_attempt(connection& c) {
    const wrtdatafn__& writer = c.writer;
    if (!renew_attempt(c)) return;
    // The whole resource from its first byte is asked for plainly: no Range,
    // so no answer in parts (a multipart one above all) can come.
    c.attempt.ranged = writer.next_written() != 0 || c.bytes.last + 1 != size_;
    const std::string text = retry_range_text(writer.start(), writer.written(), c.bytes.last);
    curl_easy_setopt(c.handle.get(), CURLOPT_RANGE, c.attempt.ranged ? text.c_str() : nullptr);
    c.attempt.requested_last = c.bytes.last;
    curl_easy_setopt(c.handle.get(), CURLOPT_FRESH_CONNECT, c.fresh ? 1L : 0L);
    c.fresh = false;
    launch(c);
}

// The request set up on the handle goes out.
void segmented_job::launch(connection& c) {
    trace(trace_, [&] {
        const std::uint64_t first = c.writer.next_written();
        return trace_id(c) + " request GET " +
               (c.attempt.ranged ? "bytes=" + range_text(first, c.attempt.requested_last)
                                 : std::string("(no range)")) +
               " for part " + std::to_string(c.region + 1) +
               (c.given_url ? ", at the URL as given" : "");
    });
    begin_attempt(c);
    curl_multi_add_handle(multi_.get(), c.handle.get());
}

void segmented_job::begin_attempt(connection& c) {
    ++c.attempts;
    c.phase = connection_phase::running;
    c.attempt.start = clock_type::now();
    c.attempt.after_close = round_.cap.just_after_close(c.attempt.start);
    c.attempt.start_fetched = c.fetched;
    c.attempt.last_byte = c.attempt.start;
    c.attempt.seen_fetched = c.fetched;
}

// A paused transfer goes on. libcurl delivers what it kept at once, within
// this call; a delivery refused there (an answer that failed its check, a
// part's end) is not the transfer's end for libcurl, which would go on
// reading: the attempt ends here.
void segmented_job::go_on(connection& c) {
    c.attempt.paused = false;
    if (const CURLcode rc = curl_easy_pause(c.handle.get(), CURLPAUSE_CONT); rc != CURLE_OK)
        attempt_ended(c, rc);
}

void segmented_job::measure(clock_type::time_point now) {
    for (auto& c : round_.connections) {
        if (c->phase != connection_phase::running) continue;
        attempt_state& a = c->attempt;
        // Measured once the answer flows: setting up a connection (a TLS
        // handshake on a busy machine) or an answer that starts with a drip
        // is not slowness of the transfer. How long the start took is what
        // a new request costs on this server.
        if (!a.started) {
            if (c->fetched - a.start_fetched < started_bytes &&
                c->writer.received() < c->writer.expected())
                continue;
            a.started = true;
            round_.start_delays.push_back(seconds(now - a.start));
            if (round_.start_delays.size() > start_delays_kept) round_.start_delays.pop_front();
        }
        if (a.samples.empty() || now - a.samples.back().first >= sample_every)
            a.samples.emplace_back(now, c->fetched);
        // Keep one sample at or before the window's start as its base.
        while (a.samples.size() > 2 && seconds(now - a.samples[1].first) >= speed_window_s)
            a.samples.pop_front();
        const double span = seconds(now - a.samples.front().first);
        if (span <= 0) continue;
        a.rate = static_cast<double>(c->fetched - a.samples.front().second) / span;
        a.rate_span_s = span;
        if (span >= speed_min_s) a.speed = a.rate;
        for (auto k = a.samples.rbegin(); k != a.samples.rend(); ++k) {
            const double back = seconds(now - k->first);
            if (back < recent_s) continue;
            a.recent = static_cast<double>(c->fetched - k->second) / back;
            break;
        }
    }
}

double segmented_job::retry_delay(const connection& c) const {
    curl_off_t retry_after = -1;
    if (c.attempt.status == 429 || c.attempt.status == 503) {
        curl_easy_getinfo(c.handle.get(), CURLINFO_RETRY_AFTER, &retry_after);
    }
    return retry_delay_s(session_.limits(), std::max(c.fruitless_in_a_row, 1), retry_after);
}

// Decides what an ended attempt means for its connection: complete, another
// attempt later, or a failure.
void segmented_job::attempt_ended(connection& c, CURLcode rc, bool running_transfer) {
    curl_multi_remove_handle(multi_.get(), c.handle.get());
    if (c.leads()) lead_stops();
    const wrtdatafn__& writer = c.writer;
    // The first answer asked for fewer bytes than the interval holds, and
    // brought them all.
    if (rc == CURLE_OK && !running_transfer && c.adopted && c.attempt.refused == refusal::none &&
        c.attempt.status == 206 && writer.next_received() == c.attempt.requested_last + 1 &&
        c.attempt.requested_last < c.bytes.last) {
        if (writer.pending() > 0 && !flush_part(c.writer)) {
            c.phase = connection_phase::failed;
            return;
        }
        go_on_after_first(c);
        return;
    }
    // Every byte of the interval came and is in the file: done, however the
    // transfer ended (a chunked answer whose end never comes fails only
    // after its last byte). Bytes past the range are another matter.
    if ((rc == CURLE_OK || writer.shortened() || !writer.overflow()) && writer.complete()) {
        // A transfer ended on purpose short of its answer's end closes its
        // connection.
        if (rc != CURLE_OK || running_transfer) round_.cap.closed(clock_type::now());
        interval_done(c);
        return;
    }
    judge_bodiless(c, rc);
    const refusal refused = c.attempt.refused;
    if (refused == refusal::range_ignored || refused == refusal::changed ||
        refused == refusal::unusable) {
        end_round_early(c);
        return;
    }
    // The lead fetches this region: nothing is lost, the connection idles.
    if (c.lead_inside()) {
        leave_role(c, connection_role::led, "the lead fetches its part");
        c.phase = connection_phase::complete;
        trace(trace_, [&] { return trace_id(c) + " idle: the lead fetches its part"; });
        return;
    }
    if (c.attempt.status == 0)
        curl_easy_getinfo(c.handle.get(), CURLINFO_RESPONSE_CODE, &c.attempt.status);
    if (busy_refusal(c, rc)) {
        ++counts_.refusals;
        // Turned away while others are served: its bytes go to those.
        if (others_served(c)) {
            failure_is_transient(c, rc);
            park(c);
            return;
        }
    }
    const bool transient = failure_is_transient(c, rc);
    // Every byte received is kept: what is pending goes to the file before a
    // retry asks for the bytes after it.
    if (writer.pending() > 0 && !flush_part(c.writer)) {
        c.phase = connection_phase::failed;
        return;
    }
    retry_or_fail(c, transient);
}

void segmented_job::interval_done(connection& c) {
    c.phase = connection_phase::complete;
    trace(trace_, [&] {
        return trace_id(c) + " done: bytes " + range_text(c.bytes.first, c.bytes.last) +
               " of part " + std::to_string(c.region + 1);
    });
    // Its whole last interval, for weighing what it can take over.
    const attempt_state& a = c.attempt;
    const double took = seconds(clock_type::now() - a.start);
    if (took > 0) c.last_speed = static_cast<double>(c.fetched - a.start_fetched) / took;
    if (a.speed >= 0 && seconds(clock_type::now() - a.start) >= speed_window_s)
        c.last_speed = a.speed;
}

// An answer that holds for every request of the round ends it.
void segmented_job::end_round_early(connection& c) {
    const round_end end = c.attempt.refused == refusal::changed    ? round_end::changed
                          : c.attempt.refused == refusal::unusable ? round_end::unusable
                                                                   : round_end::range_ignored;
    if (weight(end) > weight(round_.early_end)) {
        round_.early_end = end;
        round_.end_cause = c.cause;
    }
    c.phase = connection_phase::failed;
    trace(trace_, [&] { return trace_id(c) + " round-end: " + c.cause; });
}

// What a failed attempt's end was, in the connection's cause, and whether
// another attempt may do better.
bool segmented_job::failure_is_transient(connection& c, CURLcode rc) {
    const long status = c.attempt.status;
    if (c.attempt.refused == refusal::status)
        return status_is_transient(status) || try_given_url(c);
    if (c.attempt.refused == refusal::encoded) return true;
    if (c.attempt.refused == refusal::wrong_length) return false;
    if (c.writer.overflow()) {
        c.cause = "the server sent more than the range";
        return false;
    }
    if (rc == CURLE_OK) {
        if (status >= 300 || (status != 200 && status != 206)) {
            c.cause = status_cause(status);
            return status_is_transient(status);
        }
        c.cause = "the transfer ended after " + std::to_string(c.writer.received()) + " of " +
                  std::to_string(c.writer.expected()) + " bytes";
        return true;
    }
    c.cause = session_.failure_cause(c.handle.get(), rc, c.attempt.errbuf, request_.url);
    return error_is_transient(rc, c.attempt.errbuf);
}

// Where the probe's redirects ended refuses (403, 404, 410): the URL as
// given may lead somewhere that does not (a link signed anew). True: the
// connection asks there from now on.
bool segmented_job::try_given_url(connection& c) {
    const long status = c.attempt.status;
    if (c.given_url || (status != 403 && status != 404 && status != 410) ||
        parse_url(part_url_).url == parse_url(request_.url).url)
        return false;
    c.given_url = true;
    session_.set_common_options(c.handle.get(), request_.url);
    curl_easy_setopt(c.handle.get(), CURLOPT_HTTPHEADER, given_headers_.get());
    c.cause += " from " + url_without_credentials(part_url_);
    return true;
}

void segmented_job::retry_or_fail(connection& c, bool transient) {
    if (c.fetched > c.attempt.start_fetched) {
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
        trace(trace_, [&] {
            return trace_id(c) + " retry in " + trace_seconds(delay) + " (attempt " +
                   std::to_string(c.fruitless + 1) + " of " +
                   std::to_string(session_.limits().max_attempts) + "): " + c.cause;
        });
        // Counted for the summary; a request turned away for now (park)
        // never comes here.
        ++counts_.retries;
        if (const auto r = static_cast<std::size_t>(c.region); !round_.retried[r]) {
            round_.retried[r] = true;
            ++counts_.retried_parts;
        }
        return;
    }
    c.phase = connection_phase::failed;
    trace(trace_, [&] {
        return trace_id(c) + " failed after " + std::to_string(c.attempts) +
               (c.attempts == 1 ? " attempt: " : " attempts: ") + c.cause;
    });
}

void segmented_job::check_finished() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        connection* c = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &c);
        if (c == nullptr) {
            round_.warm.finished(message->easy_handle);
            continue;
        }
        CURLcode rc = message->data.result;
        // libcurl ends a transfer whose connection closed inside the head
        // as if the answer were whole: it is a dropped connection, and what
        // the head said so far (a 206 without its Content-Range) proves
        // nothing about the server.
        if (rc == CURLE_OK && c->attempt.head_open) {
            rc = CURLE_PARTIAL_FILE;
            std::snprintf(c->attempt.errbuf, sizeof c->attempt.errbuf, "%s", head_cut_cause);
        }
        if (!split_ended(*c, rc)) attempt_ended(*c, rc);
    }
}

// A shortened transfer that has all of its bytes may still be waiting for
// the rest of the original answer, which is no longer wanted.
void segmented_job::finish_cut_short() {
    for (auto& c : round_.connections) {
        if (c->phase != connection_phase::running || !c->writer.shortened()) continue;
        if (!c->writer.complete()) continue;
        attempt_ended(*c, CURLE_OK, true);
    }
}

}  // namespace rapello::engine_detail
