// The engine's own pieces: the segmented run and the single-stream run,
// each owning the state of one download.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connection_cap.h"
#include "lead.h"
#include "persister.h"
#include "rapello/byte_map.h"
#include "rapello/engine.h"
#include "rapello/output.h"
#include "rapello/pool.h"
#include "rapello/transfer.h"
#include "rate_limiter.h"
#include "roles.h"
#include "splitting.h"

namespace rapello::engine_detail {

using clock_type = std::chrono::steady_clock;

inline double seconds(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }

enum class connection_phase { running, waiting, complete, failed };

// Why the answer of an attempt was refused before a byte of it was stored.
// The checks stop at the first that fails, so an answer has one reason.
enum class refusal {
    none,
    status,   // neither 200 nor 206
    encoded,  // a Content-Encoding: another attempt may answer plainly (one backend of a pool)
    changed,  // another version, or a 200 to a range that carried If-Range
    // The answer to a range cannot be used (multipart, another range, an
    // unknown or other total): the run goes on as one plain GET.
    unusable,
    wrong_length,   // a 200 to a plain request, of another length than the resource's
    range_ignored,  // a 200 to a range: the server ignores ranges
};

// What one attempt (one request) of a connection knows; a new attempt
// starts from scratch: `c.attempt = {}`.
struct attempt_state {
    long status = 0;  // of its answer, once known
    refusal refused = refusal::none;
    // It sent a Range header; a request for the whole resource from its
    // first byte asks plainly.
    bool ranged = true;
    // The last byte it asked for: later than the connection's bytes.last
    // once another connection has taken over the tail.
    std::uint64_t requested_last = 0;
    char errbuf[CURL_ERROR_SIZE] = "";  // libcurl's words for its failure
    clock_type::time_point start;
    std::uint64_t start_fetched = 0;  // the connection's fetched when it began
    // It has brought enough bytes to say its answer flows (see measure);
    // until then it is starting.
    bool started = false;
    // Speed: bytes fetched, sampled while it runs.
    std::deque<std::pair<clock_type::time_point, std::uint64_t>> samples;
    double speed = -1;  // over the last seconds; < 0 while not known
    // The same figure over whatever of the window has been seen (rate_span_s
    // of it; < 0 before two samples): the speed rules judge slowness on it
    // sooner.
    double rate = -1;
    double rate_span_s = 0;
    // Over the last few tenths of a second only (< 0 before they are
    // seen): whether it is slow still, not only since its start.
    double recent = -1;
    bool paused = false;  // held back by the cap on the total rate
    // Its answer's head began and has not ended (watch_head): a transfer
    // that ends so ended with its connection.
    bool head_open = false;
    // When it last brought a byte (its start until it has), and the
    // connection's fetched then: how long it has been stalled.
    clock_type::time_point last_byte;
    std::uint64_t seen_fetched = 0;
    // It went out soon after this program closed a connection of its own
    // (a transfer ended at a part's end before its answer was read): the
    // server may count that connection for a while yet, so a refusal now
    // says nothing of what it serves.
    bool after_close = false;
};

// One connection of a segmented round: its handle, the interval it fetches,
// its pending bytes, how its attempts went and how fast it is.
struct connection {
    int id = 0;      // its owner number in the byte map
    int region = 0;  // the bar (region of the file) its interval lies in
    easy_handle handle;
    interval bytes;      // what it is fetching
    wrtdatafn__ writer;  // its pending bytes and what reached the file
    attempt_state attempt;
    int attempts = 0;  // requests for its current interval
    // Attempts that brought no byte: in all (bounded), and in a row (the
    // back-off). One that brings bytes is no failure, however it ends.
    int fruitless = 0;
    int fruitless_in_a_row = 0;
    connection_phase phase = connection_phase::running;
    clock_type::time_point retry_at;
    // Why the latest failed attempt failed; the next answer's check may
    // build on it.
    std::string cause;
    // The connection asks the URL as given rather than where the probe's
    // redirects ended (that one answered 403, 404 or 410).
    bool given_url = false;
    class segmented_job* job = nullptr;

    std::uint64_t fetched = 0;  // bytes accepted over all its attempts
    double last_speed = -1;     // of its last finished interval
    bool fresh = false;         // the next attempt opens a new connection
    // Planned, the lead, led or moved (see roles.h): changed by set_role only.
    role_state role;
    // A split that waits for its answer (see take_over): on the connection
    // that asked for the tail, the victim's id; on the victim, the id of
    // the one asking. -1: none.
    int split_from = -1;
    int split_to = -1;
    // The tail it asked for was no longer the victim's when the answer
    // came: its transfer is ended and it stands idle again.
    bool split_cancelled = false;
    // Its latest request was turned away by a server that serves only so
    // many at once: an idle connection whose own was served goes first.
    bool turned_away = false;
    // Its handle is the probe's, whose answer it took over: every later
    // attempt gets a part's own handle (URL, header lines).
    bool adopted = false;

    bool planned() const { return role.planned(); }
    // The taken-over answer brings every byte from the first: while the
    // next region's own answer has not come, this connection reads on into
    // it (it leads), and that region's connection waits to be handed what
    // is left of it (lead_inside) when its answer comes.
    bool leads() const { return role.leads(); }
    bool lead_inside() const { return role.lead_inside(); }
};

inline void set_role(connection& c, connection_role to, const char* why) { c.role.set(to, why); }
// No longer in role `from` (the lead, led), if it was: planned again.
inline void leave_role(connection& c, connection_role from, const char* why) {
    c.role.leave(from, why);
}

// A connection as the trace names it: "#1" for the first part's, as the
// bars count them.
inline std::string trace_id(const connection& c) { return "#" + std::to_string(c.id + 1); }

// unusable: the server's answer to a range cannot be used (multipart,
// another range, an unknown or other total, a 206 to a plain request).
enum class round_end { finished, range_ignored, unusable, changed, write_failed, interrupted };

struct round_result {
    round_end end = round_end::finished;
    std::vector<region_failure> failures;
    // For range_ignored, unusable and changed: what came, in words.
    std::string cause;
};

// How work moves in one run: handed over by counts for the report.
struct rebalance_counts {
    int takeovers = 0;
    int replacements = 0;
    // Requests the server turned away for now (503, 429, a connection closed
    // before any answer) while it served others.
    int refusals = 0;
    // Attempts that waited to ask again for what a failed one left, and
    // the parts (regions of a round) they were for.
    int retries = 0;
    int retried_parts = 0;
};

// What one round of a segmented_job keeps, from open_round to the next
// open_round, which replaces it as a whole (what the run keeps across
// rounds is the job's own).
struct round_state {
    round_state() = default;
    // A round of count parts, opened at start.
    round_state(int count, clock_type::time_point start)
        : last_persist(start),
          round_start(start),
          bars(std::make_unique<progress__[]>(static_cast<std::size_t>(count))),
          retried(static_cast<std::size_t>(count), false),
          cap(count),
          speeds(count) {}

    clock_type::time_point last_persist;
    clock_type::time_point round_start;
    clock_type::time_point last_rebalance;
    // On the job's multi_ for the first round's start (so it leaves multi_
    // first): while some of them still ask, parts wait for one of them.
    warm_connections warm;
    // Fixed for the round once the transfers start: callbacks hold pointers.
    std::vector<std::unique_ptr<connection>> connections;
    std::unique_ptr<progress__[]> bars;
    std::vector<interval> regions;
    std::vector<bool> retried;  // per region: an attempt for it has waited to ask again
    // Per region, what its connections say this turn (show_states).
    struct region_look {
        const connection* waiting = nullptr;  // the one whose attempt comes next
        bool stalled = false;
    };
    std::vector<region_look> looks;
    // What ends the round early (range_ignored, unusable or changed, the
    // one that says most of them seen), and what came, in words; finished:
    // nothing does.
    round_end early_end = round_end::finished;
    std::string end_cause;
    // Moving work: none at all after a new request was refused for good (a
    // signed URL that expired), none before moves_after after one refused
    // for now (refused_moves of them in a row).
    bool no_more_moves = false;
    clock_type::time_point moves_after;
    int refused_moves = 0;
    // How many connections may fetch at once, against a server that serves
    // only so many.
    connection_cap cap;
    // When work moves for speed: splits and replacements.
    speed_policy speeds;
    // How long the attempts of this round took to start bringing bytes, in
    // seconds (the latest ones).
    std::deque<double> start_delays;
};

// A segmented download of one resource into one file. Each round plans the
// file in count regions, one connection each; a connection that is done
// takes over the tail of the slowest interval, and one that stays far
// slower than the others is replaced. The round, its loop and the attempts
// are in segmented.cpp, the checks of an answer in answers.cpp, moving work
// between connections in moving_work.cpp.
class segmented_job {
public:
    segmented_job(const download_request& request, const transfer_session& session,
                  output_sink& sink, download_observer& observer, persister& keeper);
    segmented_job(const segmented_job&) = delete;
    segmented_job& operator=(const segmented_job&) = delete;

    // The resource the rounds fetch: its size and what proves its version
    // (the control file's record, map aside), and the URL the probe's
    // redirects ended at (empty: the URL as given), which the parts ask.
    void set_resource(const control_record& resource, const std::string& effective_url = {});
    // The probe's answer, held at its first byte: the next round's first
    // connection takes it over when it fetches from byte 0, else it goes.
    void hold(held_answer held) { held_ = std::move(held); }
    // One round in count parts, starting from the bytes start says are in
    // the file (null: none).
    round_result run_round(int count, const byte_map* start = nullptr);
    const byte_map& map() const { return map_; }
    // The control file's record of the file as it is now.
    control_record record() const;
    const rebalance_counts& counts() const { return counts_; }

private:
    // libcurl's and the writer's callbacks: each finds its connection and
    // hands over to the job.
    static std::size_t write_callback(char* data, std::size_t size, std::size_t nmemb,
                                      void* userdata);
    static std::size_t header_callback(char* data, std::size_t size, std::size_t nmemb,
                                       void* userdata);
    static bool first_delivery_callback(wrtdatafn__& writer);
    static bool split_delivery_callback(wrtdatafn__& writer);
    static bool reach_on_callback(wrtdatafn__& writer);
    static int prereq_callback(void* clientp, char* primary_ip, char* local_ip, int primary_port,
                               int local_port);
    static void written_callback(wrtdatafn__& writer, std::uint64_t offset, std::uint64_t count);

    // The round: opened, looped in steps, closed, judged.
    bool open_round(int count, const byte_map* start);
    void add_connection(int i, int count, bool resumed);
    CURL* new_part_handle(connection& c) const;
    bool adopt(connection& c);
    bool extend_lead(connection& lead);
    void go_on_after_first(connection& c);
    bool renew_attempt(connection& c);
    bool hand_back(connection& c);
    bool lead_keeps(connection& c);
    void lead_stops();
    bool lead_reads_inside() const;
    void withdraw_led();
    void cancel(connection& c);
    bool loop_step();
    void release_warm(clock_type::time_point now);
    void tend(clock_type::time_point now);
    void start_due_retries(clock_type::time_point now);
    void show_states(clock_type::time_point now);
    void clear_states();
    bool anything_left() const;
    clock_type::time_point next_wake(clock_type::time_point now) const;
    bool wait_until(clock_type::time_point wake);
    void close_round();
    round_result classify(bool interrupted) const;
    std::vector<region_failure> failures() const;
    bool stopped() const;

    // Deliveries and their checks.
    std::size_t deliver(connection& c, char* data, std::size_t size, std::size_t nmemb);
    bool judge_answer(connection& c);
    void judge_bodiless(connection& c, CURLcode rc);

    // Attempts.
    void launch(connection& c);
    void begin_attempt(connection& c);
    void go_on(connection& c);
    void start_attempt(connection& c);
    // running_transfer: libcurl has not ended it (its answer goes on).
    void attempt_ended(connection& c, CURLcode rc, bool running_transfer = false);
    void interval_done(connection& c);
    void end_round_early(connection& c);
    bool failure_is_transient(connection& c, CURLcode rc);
    bool try_given_url(connection& c);
    void retry_or_fail(connection& c, bool transient);
    double retry_delay(const connection& c) const;
    void check_finished();
    void finish_cut_short();
    void measure(clock_type::time_point now);
    void persist(clock_type::time_point now);
    void resume_paused(clock_type::time_point now);
    bool any_paused() const;
    bool any_idle() const;
    int running_count() const;

    // A server that serves only so many connections at once.
    bool busy_refusal(const connection& c, CURLcode rc) const;
    bool others_served(const connection& c) const;
    bool may_start(clock_type::time_point now, int running) const;
    // A run of several files: whether its pool lets one more open beside
    // running, and what the run tells the pool of itself.
    // granted counts the one more as open (until the next report, which
    // follows every rebalance); grant_room only asks.
    bool granted(int running) const;
    bool grant_room(int running) const;
    void report_to_pool();
    // The idle connections libcurl may keep: parts, within target (0: none).
    void keep_connections(int parts, int target) const;
    void park(connection& c);
    void busy_answer(const connection& c);
    void note_cap();
    void note_full();

    // Moving work between connections.
    void rebalance(clock_type::time_point now);
    double weighed_speed(const connection& c) const;
    std::vector<busy_interval> busy_intervals() const;
    void give_idle_work(std::vector<busy_interval>& busy, clock_type::time_point now);
    void replace_slow(clock_type::time_point now);
    void start_on(connection& idle, interval piece, int region);
    void take_over(connection& idle, connection& victim, std::uint64_t at);
    void replace(connection& slow);
    void take_missing(connection& idle);
    bool confirm_split(connection& taker);
    bool split_ended(connection& taker, CURLcode rc);
    void drop_split(connection& taker);
    void drop_stale_splits();
    double start_delay(clock_type::time_point now) const;

    using region_look = round_state::region_look;

    const download_request& request_;
    // A round has opened before: the control file may hold its record.
    bool records_saved_ = false;
    const transfer_session& session_;
    output_sink& sink_;
    download_observer& observer_;
    persister& keeper_;
    trace_sink* const trace_;  // the session's: the --verbose trace, or none
    // The run's share of a pool of connections (several files at once);
    // null: as many connections as parts.
    pool_grant* const grant_;
    int granted_ = 0;  // the pool's target when last told, for the trace
    control_record resource_;
    std::uint64_t size_ = 0;
    std::string validator_;  // what If-Range carries; empty: no If-Range
    // Where the parts ask (the probe's effective URL), and the header lines
    // for it and for the URL as given: If-Range when there is a validator,
    // and no credentials of the user's for another origin than the given one.
    std::string part_url_;
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> part_headers_{nullptr, curl_slist_free_all};
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> given_headers_{nullptr, curl_slist_free_all};
    // What the file holds: open_round starts it (a resumed file's, or
    // empty), and the run reads it after the round (map(), the record).
    byte_map map_;
    held_answer held_;  // the probe's answer, until the first round takes it over
    // The round's, taken from held_ or new in open_round and ended in
    // close_round; declared before round_ so that it goes after the warm
    // connections and handles on it.
    multi_handle multi_;
    // What one round keeps: replaced as a whole by open_round.
    round_state round_;
    // Bytes received in this round (the speed; a resumed file's bytes are on
    // the bars only). An atomic, which the display reads: the job's, set to
    // 0 by open_round.
    std::atomic<std::uint64_t> total_{0};
    // The cap on the total rate (a budget that can always hold two of
    // libcurl's buffers; open_round starts it again), and which paused
    // connection goes on first the next time (a different one each time,
    // across rounds too).
    rate_limiter limiter_{2.0 * capped_receive_buffer_size};
    std::size_t first_resumed_ = 0;
    rebalance_counts counts_;  // of the whole run, for the report
    bool cap_noted_ = false;   // once per run
    // The count the note gave, and whether the run said it serves all
    // again (once per run, after the note).
    int noted_cap_ = 0;
    bool full_noted_ = false;
};

// Whether two URLs name the same origin (scheme, host and port, as libcurl
// reads them).
bool same_origin(const std::string& a, const std::string& b);
// The header lines of a part's request: the user's lines (without
// Authorization and Cookie when other_origin), then If-Range: validator when
// there is one. Null when there are none; the caller owns the list.
curl_slist* part_header_lines(const std::vector<std::string>& lines, bool other_origin,
                              const std::string& validator);

// The Content-Encoding of the handle's last response when it names any
// coding but identity (its body is then not the resource's bytes), else
// empty.
std::string body_encoding(CURL* handle);

// The single-stream mode: one plain transfer of a resource of length 0 or
// of none told. held: the probe's 200, which is that transfer, taken over;
// without one, the transfer asks for the resource itself.
download_outcome run_single_stream(const download_request& request, const transfer_session& session,
                                   output_sink& sink, download_observer& observer,
                                   held_answer held = {});

}  // namespace rapello::engine_detail
