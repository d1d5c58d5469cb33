// One download from the probe to the last byte: the mode follows from what
// the probe learned, the part count from the size and the server.
#include "job.h"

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
            outcome.cause = "the server ignored the byte range of a one-part download";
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

}  // namespace

download_outcome run_download(const download_request& request, download_observer& observer) {
    transfer_session session(request.transfer);
    output_sink sink(request.file, request.write);

    const probe_result probe = get_download_size(request.url, session, request.stop);
    download_outcome outcome;
    if (probe.what != probe_result::status::ok) {
        outcome = from_probe(probe);
    } else if (probe.size == 0) {
        outcome = run_single_stream(request, session, sink, observer);
    } else {
        const bool ranges =
            probe.ranges_proven || (!probe.ranges_refused && header_accepts_ranges(probe.headers));
        int count = final_part_count(limit_by_size(request.parts, probe.size), ranges);
        segmented_job job(request, session, sink, observer, probe.size);
        round_result round = job.run_round(count);
        if (round.end == round_end::range_ignored) {
            // The server answers range requests with the whole resource:
            // fetch it once more, in one part from the first byte. What the
            // first round wrote is rewritten with the same bytes. Only once:
            // a second refusal is a failure.
            count = 1;
            round = job.run_round(count);
        }
        outcome = from_round(round, sink);
        outcome.parts = count;
    }
    if (outcome.kind == outcome_kind::interrupted && request.stop != nullptr)
        outcome.signal = request.stop->load();
    outcome.buffer_exhausted = sink.out_of_memory();
    outcome.size = probe.size;
    return outcome;
}

}  // namespace rapello
