#include <algorithm>
#include <chrono>

#include "job.h"

namespace rapello::engine_detail {

namespace {

// How a request was turned away, in the trace's words.
std::string refusal_words(long status, CURLcode rc) {
    return status != 0 ? status_cause(status) : std::string(curl_easy_strerror(rc));
}

}  // namespace

// An idle connection starts on new work: a fresh interval, fresh counts.
void segmented_job::start_on(connection& idle, interval piece, int region) {
    idle.region = region;
    idle.bytes = piece;
    idle.writer.retarget(piece.first, piece.last);
    idle.attempts = 0;
    idle.fruitless = 0;
    idle.fruitless_in_a_row = 0;
    idle.cause.clear();
    set_role(idle, connection_role::moved, "starts on new work");
    idle.split_cancelled = false;
    idle.turned_away = false;
    idle.writer.accept_first = split_delivery_callback;
    // Beyond the count the server serves (see may_start): a step up.
    if (trace_ != nullptr && round_.cap.live() < static_cast<int>(round_.connections.size()) &&
        round_.cap.steps_up(clock_type::now(), running_count()))
        trace_->line(trace_id(idle) + " step-up: one connection more than the " +
                     std::to_string(round_.cap.live()) + " the server serves");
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
    if (at <= victim.writer.next_received() || at > victim.bytes.last) return;
    idle.split_from = victim.id;
    victim.split_to = idle.id;
    trace(trace_, [&] {
        const double speed = weighed_speed(victim);
        return trace_id(idle) + " split: asks for the tail of " + trace_id(victim) + ", bytes " +
               range_text(at, victim.bytes.last) + ", as " + trace_id(victim) +
               " is expected to end last (" +
               std::to_string(victim.bytes.last + 1 - victim.writer.next_received()) +
               " bytes left at " + std::to_string(static_cast<long long>(speed)) + " B/s)";
    });
    start_on(idle, interval{at, victim.bytes.last}, victim.region);
}

// The new request's answer passed its check: the split is made real if the
// tail is still the victim's to give; if not, the delivery is refused and
// the connection goes idle again (split_ended).
bool segmented_job::confirm_split(connection& taker) {
    if (taker.split_from < 0) return true;
    connection& victim = *round_.connections[static_cast<std::size_t>(taker.split_from)];
    taker.split_from = -1;
    victim.split_to = -1;
    const std::uint64_t at = taker.bytes.first;
    if (victim.bytes.last == taker.bytes.last && victim.writer.next_received() < at) {
        const std::optional<interval> piece = map_.split(victim.id, at);
        if (piece && *piece == taker.bytes && map_.claim(*piece, taker.id)) {
            victim.bytes.last = at - 1;
            victim.writer.end_at(at - 1);
            // Its tail is another's: the lead reaches no region beyond.
            leave_role(victim, connection_role::lead, "its tail is another's");
            ++counts_.takeovers;
            round_.refused_moves = 0;
            trace(trace_, [&] {
                return trace_id(taker) + " take-over: bytes " +
                       range_text(taker.bytes.first, taker.bytes.last) + " from " +
                       trace_id(victim) + ", which now ends at byte " +
                       std::to_string(victim.bytes.last);
            });
            return true;
        }
        // Never expected; the victim keeps its bytes as they were.
        if (piece) map_.claim(*piece, victim.id);
    }
    taker.split_cancelled = true;
    taker.cause = "the victim had already fetched the start of the piece";
    trace(trace_, [&] {
        return trace_id(taker) + " split-dropped: " + trace_id(victim) +
               " had already fetched the start of the piece";
    });
    return false;
}

// A connection whose split is dropped stands idle again, its transfer
// ended; it never wrote a byte of the piece.
void segmented_job::drop_split(connection& taker) {
    curl_multi_remove_handle(multi_.get(), taker.handle.get());
    if (taker.split_from >= 0)
        round_.connections[static_cast<std::size_t>(taker.split_from)]->split_to = -1;
    taker.split_from = -1;
    taker.split_cancelled = false;
    taker.phase = connection_phase::complete;
}

// A split whose answer has not come while the victim has passed its start
// (or finished) is of no use any more: its request is ended now rather
// than when the server answers.
void segmented_job::drop_stale_splits() {
    for (auto& c : round_.connections) {
        if (c->split_from < 0 || c->phase != connection_phase::running) continue;
        const connection& victim = *round_.connections[static_cast<std::size_t>(c->split_from)];
        if (victim.phase == connection_phase::complete || victim.bytes.last != c->bytes.last ||
            victim.writer.next_received() >= c->bytes.first) {
            trace(trace_, [&] {
                return trace_id(*c) + " split-dropped: " + trace_id(victim) +
                       " came to the piece before its answer did";
            });
            drop_split(*c);
        }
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
    judge_bodiless(c, rc);
    const refusal refused = c.attempt.refused;
    if (refused == refusal::range_ignored || refused == refusal::changed ||
        refused == refusal::unusable) {
        // What this answer says holds for every request of the round.
        round_.connections[static_cast<std::size_t>(c.split_from)]->split_to = -1;
        c.split_from = -1;
        return false;
    }
    if (c.attempt.status == 0)
        curl_easy_getinfo(c.handle.get(), CURLINFO_RESPONSE_CODE, &c.attempt.status);
    const long status = c.attempt.status;
    if (busy_refusal(c, rc)) {
        ++counts_.refusals;
        // Not a refusal of the tail but of one more connection: the others
        // go on moving work among themselves.
        if (others_served(c)) {
            trace(trace_, [&] {
                return trace_id(c) + " split-refused: turned away (" +
                       refusal_words(c.attempt.status, rc) + ") while others are served";
            });
            busy_answer(c);
            drop_split(c);
            c.turned_away = true;
            return true;
        }
    }
    const bool for_good =
        refused != refusal::encoded &&
        (refused == refusal::wrong_length || (status >= 300 && !status_is_transient(status)));
    if (for_good) {
        round_.no_more_moves = true;
        trace(trace_, [&] {
            return trace_id(c) + " split-refused: " + c.cause + "; no more work moves this round";
        });
    } else {
        curl_off_t retry_after = -1;
        if (status == 429 || status == 503)
            curl_easy_getinfo(c.handle.get(), CURLINFO_RETRY_AFTER, &retry_after);
        ++round_.refused_moves;
        const double delay = retry_delay_s(session_.limits(), round_.refused_moves, retry_after);
        round_.moves_after = clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                                     std::chrono::duration<double>(delay));
        trace(trace_, [&] {
            return trace_id(c) + " split-refused: " + refusal_words(c.attempt.status, rc) +
                   "; work moves again in " + trace_seconds(delay);
        });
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
    for (std::size_t r = 0; r < round_.regions.size(); ++r) {
        const std::optional<interval> piece = map_.first_missing(round_.regions[r]);
        if (!piece) continue;
        if (!map_.claim(*piece, idle.id)) return;
        trace(trace_, [&] {
            return trace_id(idle) + " take-missing: bytes " +
                   range_text(piece->first, piece->last) + " of part " + std::to_string(r + 1) +
                   ", which no connection asks for";
        });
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
    if (slow.writer.pending() > 0 && !flush_part(slow.writer)) {
        slow.phase = connection_phase::failed;
        return;
    }
    ++counts_.replacements;
    // Its connection, closed mid-answer, may be counted by the server a
    // while yet.
    round_.cap.closed(clock_type::now());
    slow.fresh = true;
    // Its new request asks for its own rest only: it leads no more.
    set_role(slow, connection_role::moved, "replaced");
    --slow.attempts;  // not a failed attempt
    start_attempt(slow);
}

void segmented_job::rebalance(clock_type::time_point now) {
    drop_stale_splits();
    // What a new request costs here before its bytes flow weighs every move.
    round_.speeds.set_start_s(start_delay(now));
    round_.speeds.set_cap_binds(limiter_.binds(now, speed_policy::cap_binds_for_s));
    std::vector<busy_interval> busy = busy_intervals();
    give_idle_work(busy, now);
    replace_slow(now);
}

// A connection's speed as moving work weighs it: its request's, once the
// speed rules count it; until then its last interval's (< 0: none).
double segmented_job::weighed_speed(const connection& c) const {
    const double speed = round_.speeds.speed_of(c.attempt.rate, c.attempt.rate_span_s,
                                                limiter_.limited() || c.planned());
    return speed >= 0 ? speed : c.last_speed;
}

// What the running connections have still to fetch.
std::vector<busy_interval> segmented_job::busy_intervals() const {
    std::vector<busy_interval> busy;
    for (const auto& c : round_.connections) {
        if (c->phase != connection_phase::running) continue;
        // A connection that has just taken over new work is measured anew;
        // until then its last interval's speed is the best guess. One whose
        // tail waits for a split's answer counts as if cut already; neither
        // of the two is split again until the answer has come.
        busy_interval b{c->id, c->writer.next_received(), c->bytes.last, weighed_speed(*c),
                        c->planned()};
        if (c->split_to >= 0)
            b.last = round_.connections[static_cast<std::size_t>(c->split_to)]->bytes.first - 1;
        // A region the lead reads into is settled by that region's answer,
        // not by splits; a lead within its own region is split like any
        // part, or a slow first connection would keep its whole share.
        b.pending = c->split_to >= 0 || c->split_from >= 0 || c->lead_inside() ||
                    (c->leads() && lead_reads_inside());
        busy.push_back(b);
    }
    return busy;
}

// Each idle connection takes the bytes no one asks for, else the tail of
// the interval expected to end last.
void segmented_job::give_idle_work(std::vector<busy_interval>& busy, clock_type::time_point now) {
    int idle_count = 0;
    int running = 0;
    int served = 0;
    // One waiting to ask again will take a place the server gives: while
    // the server serves fewer than the part count, an idle connection does
    // not take it first (and meet a refusal) because that one is between
    // two attempts.
    for (const auto& c : round_.connections) {
        if (c->phase == connection_phase::complete && c->handle) ++idle_count;
        if (c->phase == connection_phase::waiting) ++running;
        if (c->phase != connection_phase::running) continue;
        ++running;
        if (c->fetched > c->attempt.start_fetched) ++served;
    }
    // The server serves more at once than it did: the step up held.
    if (round_.cap.serve(served)) {
        trace(trace_, [&] {
            return "cap: " + std::to_string(served) +
                   " connections are served at once: the step up held";
        });
        note_full();
    }
    // The splits plan for the connections that may fetch, not for the
    // ones the server turns away.
    idle_count = std::min(idle_count, std::max(round_.cap.live() + 1 - running, 1));
    if (grant_ != nullptr)
        idle_count = std::min(idle_count, std::max(grant_->target() - running, 1));
    // Connections the server has just served go first: their connection is
    // open and counted by the server already, a new one may be turned away.
    std::vector<connection*> idle_ones;
    for (const bool turned_away : {false, true})
        for (auto& c : round_.connections)
            if (c->phase == connection_phase::complete && c->handle &&
                c->turned_away == turned_away)
                idle_ones.push_back(c.get());
    for (connection* idle : idle_ones) {
        if (!may_start(now, running)) break;
        take_missing(*idle);
        if (idle->phase == connection_phase::running) {
            ++running;
            --idle_count;
            busy.push_back(
                busy_interval{idle->id, idle->bytes.first, idle->bytes.last, idle->last_speed});
            continue;
        }
        if (round_.no_more_moves || now < round_.moves_after) continue;
        const std::optional<split_plan> plan =
            round_.speeds.plan(busy, idle->last_speed, seconds(now - round_.round_start),
                               idle_count--, limiter_.limited());
        if (!plan) break;
        connection& victim = *round_.connections[static_cast<std::size_t>(plan->victim)];
        take_over(*idle, victim, plan->at);
        if (idle->split_from < 0) break;
        ++running;
        for (busy_interval& b : busy) {
            if (b.owner != victim.id) continue;
            b.last = plan->at - 1;
            b.pending = true;
        }
        busy.push_back(busy_interval{idle->id, idle->bytes.first, idle->bytes.last,
                                     idle->last_speed, false, true});
    }
}

// A connection that stays far slower than the others is replaced (the
// speed rules decide which, see speed_policy::look).
void segmented_job::replace_slow(clock_type::time_point now) {
    if (round_.no_more_moves) return;
    std::vector<speed_look> looks;
    for (const auto& c : round_.connections) {
        if (c->phase == connection_phase::complete) {
            looks.push_back(speed_look{c->id, false, false, {}, c->last_speed, 0, -1, 0, 0});
            continue;
        }
        if (c->phase != connection_phase::running) continue;
        const attempt_state& a = c->attempt;
        // A split of it waits for its answer, or it reads inside a region
        // whose answer settles it: either way it stays.
        const bool movable = c->split_from < 0 && c->split_to < 0 && !c->lead_inside() &&
                             !(c->leads() && lead_reads_inside());
        looks.push_back(speed_look{c->id, true, movable, a.start, a.rate, a.rate_span_s, a.recent,
                                   c->writer.next_received(), c->bytes.last});
    }
    for (const slow_connection& slow : round_.speeds.look(now, looks, limiter_.limited())) {
        connection& c = *round_.connections[static_cast<std::size_t>(slow.owner)];
        trace(trace_, [&] {
            return trace_id(c) + " replace: " + std::to_string(static_cast<long long>(slow.rate)) +
                   " B/s, below " + std::to_string(static_cast<long long>(slow.threshold)) +
                   " B/s for " + trace_seconds(slow.slow_for_s) +
                   "; its rest is asked for on a new connection";
        });
        replace(c);
    }
}

// How long a new request takes on this server before its answer flows:
// the median of the attempts of this round, those still starting counted
// with the time they have waited so far.
double segmented_job::start_delay(clock_type::time_point now) const {
    std::vector<double> delays(round_.start_delays.begin(), round_.start_delays.end());
    for (const auto& c : round_.connections)
        if (c->phase == connection_phase::running && !c->attempt.started)
            delays.push_back(seconds(now - c->attempt.start));
    if (delays.empty()) return 0;
    const auto mid = delays.begin() + static_cast<std::ptrdiff_t>(delays.size() / 2);
    std::nth_element(delays.begin(), mid, delays.end());
    return *mid;
}

// --- a server that serves only so many connections at once ----------------------------

// Whether the attempt was turned away in a way that says "not now, not this
// many": a 503 or a 429, or the connection closed, reset or refused before
// any answer, with no byte brought.
bool segmented_job::busy_refusal(const connection& c, CURLcode rc) const {
    if (c.fetched != c.attempt.start_fetched) return false;
    const long status = c.attempt.status;
    if (c.attempt.refused == refusal::status) return status == 503 || status == 429;
    if (c.attempt.refused != refusal::none || status != 0) return false;
    return rc == CURLE_GOT_NOTHING || rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR ||
           rc == CURLE_COULDNT_CONNECT;
}

// Whether another connection's answer flows: the server serves some, so a
// refusal is about how many, not about the bytes.
bool segmented_job::others_served(const connection& c) const {
    for (const auto& o : round_.connections) {
        if (o.get() == &c || o->phase != connection_phase::running) continue;
        if (o->fetched > o->attempt.start_fetched || o->attempt.status == 200 ||
            o->attempt.status == 206)
            return true;
    }
    return false;
}

// An idle connection may start a request while fewer than the count the
// server serves fetch, or as the one step up, once its back-off or rest
// has passed.
bool segmented_job::may_start(clock_type::time_point now, int running) const {
    return round_.cap.may_start(now, running) && granted(running);
}

// Said once a run, when the count has settled: when the server turned away
// a step up, or at the end of the round, if the server has turned a request
// away since the count last rose (a count that climbed back and then had
// no more work to take proves no cap).
void segmented_job::note_cap() {
    const int count = static_cast<int>(round_.connections.size());
    const int cap = round_.cap.live();
    if (cap_noted_ || cap >= count || round_.cap.step_refusals() == 0) return;
    cap_noted_ = true;
    noted_cap_ = cap;
    trace(trace_, [&] {
        return "cap-noted: the server serves at most " + std::to_string(cap) + " of " +
               std::to_string(count);
    });
    observer_.note("the server serves at most " + std::to_string(cap) +
                   (cap == 1 ? " connection" : " connections") + " at once: using " +
                   std::to_string(cap) + " of " + std::to_string(count));
}

// The count has climbed back to every connection after the note said
// fewer: a refusal that passed. Said once.
void segmented_job::note_full() {
    const int count = static_cast<int>(round_.connections.size());
    if (!cap_noted_ || full_noted_ || round_.cap.live() < count) return;
    full_noted_ = true;
    trace(trace_, [&] { return "cap-climbed-back: all " + std::to_string(count) + " are served"; });
    observer_.note("the server serves all " + std::to_string(count) + " connections again");
}

// The connection stands idle and what it has not written is missing again,
// for the connections the server serves to take over (take_missing first).
void segmented_job::park(connection& c) {
    if (c.writer.pending() > 0 && !flush_part(c.writer)) {
        c.phase = connection_phase::failed;
        return;
    }
    map_.release(c.id);
    c.phase = connection_phase::complete;
    c.turned_away = true;
    trace(trace_, [&] {
        return trace_id(c) + " park: turned away (" + c.cause +
               ") while others are served; bytes " +
               range_text(c.writer.next_written(), c.bytes.last) + " are missing again";
    });
    busy_answer(c);
}

// What a refusal does to the count and the next step up is the cap's
// (connection_cap::refused); the back-off honours Retry-After.
void segmented_job::busy_answer(const connection& c) {
    curl_off_t retry_after = -1;
    if (c.attempt.status == 429 || c.attempt.status == 503)
        curl_easy_getinfo(c.handle.get(), CURLINFO_RETRY_AFTER, &retry_after);
    const auto now = clock_type::now();
    int others = 0;
    for (const auto& o : round_.connections)
        if (o.get() != &c && o->phase == connection_phase::running) ++others;
    const connection_cap::outcome done = round_.cap.refused(
        now, others, c.attempt.after_close,
        [&](int step) { return retry_delay_s(session_.limits(), step, retry_after); },
        session_.limits().backoff_s[3]);
    if (!done.counted) {
        trace(trace_, [&] {
            return trace_id(c) +
                   " cap: unchanged, as the server may still count a connection closed just "
                   "before; no other starts for " +
                   trace_seconds(seconds(round_.cap.closed_until() - now));
        });
        return;
    }
    if (!done.lowered) note_cap();
    trace(trace_, [&] {
        return trace_id(c) +
               (done.lowered
                    ? " cap: " + std::to_string(round_.cap.live()) + ", as many as are served"
                    : std::string(" step-up-refused: the server serves ") +
                          std::to_string(round_.cap.live())) +
               "; the next step up in " + trace_seconds(seconds(round_.cap.next_step() - now)) +
               (round_.cap.rests() > 0 ? " (a rest)" : "");
    });
}

}  // namespace rapello::engine_detail
