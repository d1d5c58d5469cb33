// One download from the probe to the last byte: the mode follows from what
// the probe learned, the part count from the size and the server, and the
// bytes of an earlier run are used only when the resource is provably the
// same.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "job.h"
#include "rapello/file_system.h"

namespace rapello {

using namespace engine_detail;

namespace {

download_outcome from_probe(const probe_result& probe) {
    download_outcome outcome;
    switch (probe.what) {
        case probe_result::status::interrupted:
            outcome.kind = outcome_kind::interrupted;
            break;
        case probe_result::status::out_of_memory:
            outcome.kind = outcome_kind::memory_error;
            break;
        default:
            outcome.kind = outcome_kind::probe_failed;
            break;
    }
    outcome.cause = probe.cause;
    return outcome;
}

download_outcome from_round(const round_result& round, const output_sink& sink) {
    download_outcome outcome;
    switch (round.end) {
        case round_end::write_failed:
            outcome.kind = outcome_kind::file_error;
            outcome.error = sink.error();
            break;
        case round_end::interrupted:
            outcome.kind = outcome_kind::interrupted;
            break;
        case round_end::range_ignored:
            outcome.kind = outcome_kind::download_error;
            outcome.cause = !round.cause.empty()
                                ? round.cause
                                : "the server ignored the byte range of a one-part download";
            break;
        case round_end::unusable:
            outcome.kind = outcome_kind::download_error;
            outcome.cause = round.cause;
            break;
        case round_end::changed:
            outcome.kind = outcome_kind::download_error;
            outcome.cause = !round.cause.empty() ? round.cause
                                                 : "the resource changed again during the download";
            break;
        case round_end::finished:
            if (!round.failures.empty()) {
                outcome.kind = outcome_kind::download_error;
                outcome.failures = round.failures;
            }
            break;
    }
    return outcome;
}

control_record resource_of(const download_request& request, const probe_result& probe) {
    control_record resource;
    // No user information in the control file: a password in the URL must
    // not be stored (libcurl's effective URL carries it too).
    resource.url = url_without_credentials(request.url);
    resource.effective_url = url_without_credentials(probe.effective_url);
    resource.size = probe.size;
    resource.etag = probe.etag;
    resource.last_modified = probe.last_modified;
    resource.pid = sys::process_id();
    return resource;
}

constexpr char kNoValidator[] =
    "the server gives no ETag or Last-Modified to prove the resource unchanged";

// Why the bytes of an earlier run cannot be trusted for this resource, or
// empty when they can.
std::string distrust(const control_record& earlier, const probe_result& probe, bool checked_after) {
    if (earlier.size != probe.size) {
        return "the resource is now " + std::to_string(probe.size) + " bytes, not " +
               std::to_string(earlier.size);
    }
    const std::string was = if_range_validator(earlier.etag, earlier.last_modified);
    const std::string now = if_range_validator(probe.etag, probe.last_modified);
    if (was.empty() && now.empty() && checked_after) return {};
    if (was.empty() || now.empty()) return kNoValidator;
    if (was != now) return "the resource changed (" + was + " is now " + now + ")";
    return {};
}

// Why a record saved now cannot prove the resource unchanged to the next
// run (distrust will say the same then); empty when it can.
std::string unprovable(const control_record& saved, bool checked_after) {
    if (checked_after || !if_range_validator(saved.etag, saved.last_modified).empty()) return {};
    return kNoValidator;
}

// Whether the resource can be fetched in ranges: the segmented mode, and
// what the bytes of an earlier run need.
bool ranges_usable(const probe_result& probe) {
    return probe.size != 0 &&
           (probe.ranges_proven || (!probe.ranges_refused && header_accepts_ranges(probe.headers)));
}

constexpr char kNoRanges[] = "the server no longer allows byte ranges";

// Every byte of the resource is in the file: the file must now be exactly
// the resource. Bytes past its end (a resumed file that was longer) are cut;
// a file shorter than the bytes written to it was cut short by someone else
// during the run, and is no download (why says so). 0 or errno.
int settle_size(int fd, std::uint64_t size, std::string& why) {
    sys::file_facts facts;
    if (sys::describe(fd, facts) != 0) return errno;
    if (facts.size > size) return sys::truncate_file(fd, size) == 0 ? 0 : errno;
    if (facts.size < size) {
        why = "the file holds " + std::to_string(facts.size) + " bytes, not the " +
              std::to_string(size) + " written to it: it was cut short during the download";
    }
    return 0;
}

// Whether a second probe found another version than the first.
bool another_version(const probe_result& again, const probe_result& probe) {
    return again.size != probe.size || if_range_validator(again.etag, again.last_modified) !=
                                           if_range_validator(probe.etag, probe.last_modified);
}

// Starts the file afresh: nothing of it is trusted any more.
int truncate_output(int fd) { return sys::truncate_file(fd, 0) == 0 ? 0 : errno; }

// A run that could not start the file afresh.
download_outcome file_error_outcome(int err, std::uint64_t resumed_bytes) {
    download_outcome outcome;
    outcome.kind = outcome_kind::file_error;
    outcome.error = err;
    outcome.resumed_bytes = resumed_bytes;
    return outcome;
}

// The segmented mode: a first round, then what its end calls for (another
// look at a resource that may have changed, one plain GET for ranges that
// cannot be used), then the outcome. Each step returns an outcome only
// when the run ends there.
class segmented_run {
public:
    segmented_run(const download_request& request, const transfer_session& session,
                  output_sink& sink, download_observer& observer, persister& keeper,
                  probe_result probe, bool ranges, held_answer held)
        : request_(request),
          session_(session),
          sink_(sink),
          observer_(observer),
          keeper_(keeper),
          probe_(std::move(probe)),
          ranges_(ranges),
          count_(final_part_count(limit_by_size(request.parts, probe_.size), ranges)),
          job_(request, session, sink, observer, keeper) {
        job_.set_resource(resource_of(request_, probe_), probe_.effective_url);
        job_.hold(std::move(held));
    }

    download_outcome run() {
        if (auto ended = first_round()) return *ended;
        if (request_.taken_up) {
            // Another version, or ranges answered with the whole: either
            // way the file's own bytes would go.
            if (round_.end == round_end::changed) {
                round_.end = round_end::unusable;
                round_.cause =
                    "the resource changed on the server during the download (If-Range was "
                    "refused): nothing of it was mixed into the file, and its bytes are kept";
                download_outcome ended = outcome();
                // The record names the version the bytes are of: the next
                // run finds another on the server.
                if (ended.resumable) ended.next_run_afresh = "the resource changed on the server";
                return ended;
            }
            if (round_.end == round_end::range_ignored || round_.end == round_end::unusable) {
                round_.end = round_end::unusable;
                if (round_.cause.empty()) round_.cause = "the server ignored the byte ranges";
                round_.cause += ": the file cannot be continued from its length, and is kept";
                return outcome();
            }
        }
        if (round_.end == round_end::changed)
            if (auto ended = after_change()) return *ended;
        if (round_.end == round_end::range_ignored || round_.end == round_end::unusable)
            if (auto ended = in_one_piece()) return *ended;
        return outcome();
    }

private:
    std::optional<download_outcome> first_round();
    std::optional<download_outcome> after_change();
    std::optional<download_outcome> in_one_piece();
    download_outcome outcome();

    const download_request& request_;
    const transfer_session& session_;
    output_sink& sink_;
    download_observer& observer_;
    persister& keeper_;
    probe_result probe_;
    bool ranges_;
    int count_;
    segmented_job job_;
    round_result round_;
    std::uint64_t resumed_ = 0;  // bytes of an earlier run kept
    bool restarted_ = false;     // the resource changed and the file started afresh
};

std::optional<download_outcome> segmented_run::first_round() {
    const byte_map* start = nullptr;
    if (request_.resume && request_.taken_up) {
        // Nothing recorded these bytes to check them against: the user vouched.
        start = &request_.resume->map;
        resumed_ = start->written_bytes();
    } else if (request_.resume) {
        const std::string why = distrust(*request_.resume, probe_, request_.checked_after);
        if (why.empty()) {
            start = &request_.resume->map;
            resumed_ = start->written_bytes();
        } else {
            observer_.note(why + ": downloading it afresh");
            if (const int err = truncate_output(request_.file); err != 0)
                return file_error_outcome(err, resumed_);
        }
    }
    round_ = job_.run_round(count_, start);
    return std::nullopt;
}

// Another version in an answer, or a 200 to If-Range: either the resource
// changed since the probe, or the server ignores ranges whatever it says.
// Asking again tells.
std::optional<download_outcome> segmented_run::after_change() {
    const probe_result again = get_download_size(request_.url, session_, request_.stop);
    if (again.what != probe_result::status::ok) return from_probe(again);
    if (!another_version(again, probe_)) {
        round_.end = round_end::range_ignored;
        return std::nullopt;
    }
    if (request_.stored) {
        // What was passed on is of the other version: starting afresh would
        // join the two.
        round_.end = round_end::unusable;
        round_.cause = "the resource changed during the download";
        return outcome();
    }
    observer_.note("the resource changed during the download: downloading it afresh");
    if (const int err = truncate_output(request_.file); err != 0)
        return file_error_outcome(err, resumed_);
    probe_ = again;
    resumed_ = 0;
    restarted_ = true;
    count_ = final_part_count(limit_by_size(request_.parts, probe_.size), ranges_);
    job_.set_resource(resource_of(request_, probe_), probe_.effective_url);
    round_ = job_.run_round(count_);
    if (round_.end == round_end::changed) {
        const probe_result third = get_download_size(request_.url, session_, request_.stop);
        if (third.what != probe_result::status::ok) return from_probe(third);
        if (another_version(third, probe_))
            round_.cause = "the resource changed again during the download";
        else
            round_.end = round_end::range_ignored;
    }
    return std::nullopt;
}

// The server's answers to ranges cannot be used: fetch the resource once
// more as one plain GET from the first byte. What the first round wrote is
// rewritten with the same bytes, and nothing of an earlier run counts as
// kept. Only once: a second refusal is a failure.
std::optional<download_outcome> segmented_run::in_one_piece() {
    if (round_.end == round_end::unusable)
        observer_.note(round_.cause + ": downloading it in one piece");
    trace(session_.settings().trace, [&] {
        return "fallback: one plain GET, " + (round_.cause.empty()
                                                  ? std::string("the server ignores byte ranges")
                                                  : round_.cause);
    });
    resumed_ = 0;
    count_ = 1;
    round_ = job_.run_round(count_);
    if (round_.end == round_end::changed) {
        // Whether it changed (again) only the server can tell.
        const probe_result again = get_download_size(request_.url, session_, request_.stop);
        if (again.what != probe_result::status::ok) return from_probe(again);
        if (another_version(again, probe_)) {
            round_.cause = restarted_ ? "the resource changed again during the download"
                                      : "the resource changed during the download";
        }
    }
    return std::nullopt;
}

download_outcome segmented_run::outcome() {
    download_outcome outcome = from_round(round_, sink_);
    if (outcome.kind == outcome_kind::complete) {
        if (const int err = settle_size(request_.file, probe_.size, outcome.cause); err != 0) {
            outcome.kind = outcome_kind::file_error;
            outcome.error = err;
        } else if (!outcome.cause.empty()) {
            outcome.kind = outcome_kind::download_error;
        }
    }
    outcome.resumed_bytes = resumed_;
    outcome.parts = count_;
    outcome.size = probe_.size;
    outcome.in_file = job_.map().written_bytes();
    outcome.refused_requests = job_.counts().refusals;
    outcome.retries = job_.counts().retries;
    outcome.retried_parts = job_.counts().retried_parts;

    if (outcome.kind == outcome_kind::complete) {
        keeper_.remove();
    } else if (keeper_.active()) {
        // Every byte received is in the file now; the record says which.
        const control_record record = job_.record();
        outcome.resumable = keeper_.save_now(record) == 0;
        if (outcome.resumable) outcome.next_run_afresh = unprovable(record, request_.checked_after);
    }
    return outcome;
}

download_outcome run_segmented(const download_request& request, const transfer_session& session,
                               output_sink& sink, download_observer& observer, persister& keeper,
                               probe_result probe, bool ranges, held_answer held) {
    segmented_run run(request, session, sink, observer, keeper, std::move(probe), ranges,
                      std::move(held));
    return run.run();
}

}  // namespace

resource_download::resource_download(const transfer_settings& settings) : session_(settings) {}

const probe_result& resource_download::probe(const std::string& url, const std::atomic<int>* stop,
                                             int parts, const std::function<void()>& answered) {
    held_.drop();
    // As many parts as can be used; which of them the size allows is not
    // known yet.
    int warm = std::clamp(parts, 1, 20) - 1;
    // In a run of several files the probe's connection is the pool's first
    // for this file, and the only one until its rounds ask the pool: one
    // set up beside it counts as open from the start whether the link's
    // latency ever makes it, and would hold the host's cap against the
    // first connection of the files that join meanwhile. Files of a list
    // find their host's connections kept alive by the files before them.
    if (session_.settings().grant != nullptr) warm = 0;
    session_.keep_login_for(url);
    // The most parts the download may have, whatever its size: the count
    // the first request is asked for by.
    const int most = final_part_count(limit_by_size(parts, ~std::uint64_t{0}), true);
    probe_ =
        get_download_size(url, session_, stop, &held_, warm, answered, first_answer_bytes(most));
    if (probe_.what == probe_result::status::ok)
        session_.learn_login(probe_.login_schemes, probe_.proxy_login_schemes);
    if (probe_.what == probe_result::status::ok &&
        probe_.size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        held_.drop();
        // No file offset reaches that far: a lie or a mistake, never a download.
        probe_.what = probe_result::status::failed;
        probe_.cause =
            "the reported length " + std::to_string(probe_.size) + " is more than a file can hold";
    }
    return probe_;
}

bool resource_download::allows_ranges() const { return ranges_usable(probe_); }

std::string resource_download::why_afresh(const control_record& earlier, bool checked_after) const {
    if (!ranges_usable(probe_)) return kNoRanges;
    return distrust(earlier, probe_, checked_after);
}

download_outcome resource_download::probe_failure(const std::atomic<int>* stop) const {
    download_outcome outcome = from_probe(probe_);
    if (outcome.kind == outcome_kind::interrupted && stop != nullptr) outcome.signal = stop->load();
    return outcome;
}

download_outcome resource_download::fetch(const download_request& request,
                                          download_observer& observer) {
    const probe_result& probe = probe_;
    output_sink sink(request.file, request.write);
    persister keeper(request.file, request.control_path);
    const bool ranges = ranges_usable(probe);
    const auto transfer = [&](const download_request& run) {
        download_outcome outcome;
        if (probe.size == 0) {
            if (pool_grant* grant = session_.settings().grant; grant != nullptr) grant->want(1);
            trace(session_.settings().trace, [] {
                return std::string("fallback: the single stream, as the length is 0 or not known");
            });
            outcome = run_single_stream(run, session_, sink, observer, std::move(held_));
        } else {
            outcome = run_segmented(run, session_, sink, observer, keeper, probe, ranges,
                                    std::move(held_));
        }
        if (outcome.kind == outcome_kind::interrupted && run.stop != nullptr)
            outcome.signal = run.stop->load();
        outcome.buffer_exhausted = sink.out_of_memory();
        if (outcome.size == 0) outcome.size = probe.size;
        // Named, as the cause may lie with it (its folder removed, say)
        // rather than with the download.
        if (const int err = keeper.error(); err != 0) {
            observer.note("cannot update the control file '" + run.control_path +
                          "': " + std::strerror(err));
        }
        return outcome;
    };
    if (ranges) return transfer(request);
    if (request.taken_up) {
        download_outcome outcome;
        outcome.kind = outcome_kind::download_error;
        outcome.cause =
            "the server does not allow byte ranges: the file cannot be continued from its length";
        outcome.size = probe.size;
        return outcome;
    }
    if (probe.size != 0)
        trace(session_.settings().trace, [] {
            return std::string(
                "fallback: one connection, as the server does not allow byte ranges");
        });
    // One plain transfer cannot be resumed: no control file.
    keeper.remove();
    if (!request.resume) {
        if (probe.size != 0 && limit_by_size(request.parts, probe.size) > 1) {
            observer.note("the server does not allow byte ranges: one connection instead of " +
                          std::to_string(std::min(limit_by_size(request.parts, probe.size), 20)));
        }
        return transfer(request);
    }
    observer.note(std::string(kNoRanges) + ": downloading it afresh");
    if (const int err = truncate_output(request.file); err != 0) {
        download_outcome outcome;
        outcome.kind = outcome_kind::file_error;
        outcome.error = err;
        return outcome;
    }
    // Nothing of the earlier run is in the file any more: the run must not
    // skip what its record says was there.
    download_request afresh = request;
    afresh.resume.reset();
    return transfer(afresh);
}

download_outcome run_download(const download_request& request, download_observer& observer) {
    resource_download download(request.transfer);
    if (download.probe(request.url, request.stop, request.parts).what == probe_result::status::ok)
        return download.fetch(request, observer);
    download_outcome outcome = download.probe_failure(request.stop);
    // Nothing changed in the file: what an earlier run kept still holds.
    persister keeper(request.file, request.control_path);
    outcome.resumable = keeper.active() && request.resume.has_value();
    if (outcome.resumable)
        outcome.next_run_afresh = unprovable(*request.resume, request.checked_after);
    if (keeper.active() && !request.resume) keeper.remove();
    return outcome;
}

}  // namespace rapello
