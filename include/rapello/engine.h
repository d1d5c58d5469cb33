// The download engine: one call runs one download into an open file and
// returns what happened as a value. It never prints, never ends the process
// and never touches the terminal; what a display needs reaches it through
// the observer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "rapello/byte_map.h"
#include "rapello/control.h"
#include "rapello/file_system.h"
#include "rapello/progress.h"
#include "rapello/transfer.h"

namespace rapello {

// --- part count -----------------------------------------------------------------------

// The part count limited by the whole mebibytes of size (may give 0).
int limit_by_size(int requested, std::uint64_t size);
// The final part count, 1 to 20.
int final_part_count(int count, bool ranges_accepted);
// True when the raw response headers hold the line "Accept-Ranges: bytes"
// (any letter case, exactly one blank, nothing else on the line).
bool header_accepts_ranges(std::string raw_headers);

// --- the request and its outcome --------------------------------------------------------

// Positioned gathering write of every flush; tests replace it to simulate a
// full disk or a short write.
using pwritev_function = std::int64_t (*)(int fd, const sys::io_piece* pieces, int count,
                                          std::uint64_t offset);

struct download_request {
    std::string url;
    int file = -1;  // the output, open for writing and empty; the caller closes it
    int parts = 5;  // as asked for; the engine brings it into range
    transfer_settings transfer;
    // Set to a signal number to stop the run; the engine checks it between
    // transfers and wakes when wake_fd becomes readable.
    const std::atomic<int>* stop = nullptr;
    int wake_fd = -1;
    pwritev_function write = nullptr;  // null: the system's positioned write
    // The control file beside the output (created empty by the caller), kept
    // while the download is unfinished; empty: none.
    std::string control_path;
    // What an earlier run of the same command left: its bytes are used when
    // the resource is provably the same.
    std::optional<control_record> resume;
    // The finished file will be checked against a digest: an earlier run's
    // bytes may then be used even when the server gives no validator.
    bool checked_after = false;
    // Told of every run of bytes that reached the file, from the engine's
    // thread, for a caller that passes them on as they come (standard
    // output). The bytes passed on cannot be taken back: with it set, a
    // resource that changed during the run fails it rather than starting
    // the file afresh.
    std::function<void(std::uint64_t offset, std::uint64_t count)> stored;
    // resume describes a file another program left, taken up from its
    // length: its bytes are kept whatever the validators say, and nothing
    // may replace them. A resource that changes or answers ranges with the
    // whole ends the run with the file as it was, never afresh.
    bool taken_up = false;
};

// One region that did not reach the file.
struct region_failure {
    int part = 0;  // 0-based
    interval bytes;
    std::string cause;
    int attempts = 0;
};

enum class outcome_kind {
    complete,
    download_error,  // failures, or cause for a failure of the whole run
    file_error,      // error holds the errno of the failed write
    interrupted,     // signal holds the signal
    probe_failed,    // cause says why no length could be learned
    memory_error,    // cause says what could not be allocated
};

struct download_outcome {
    outcome_kind kind = outcome_kind::complete;
    bool single_stream = false;
    std::vector<region_failure> failures;
    std::string cause;
    int error = 0;
    int signal = 0;
    // A part's buffer could not be allocated during the run; that part then
    // failed like any other.
    bool buffer_exhausted = false;
    std::uint64_t size = 0;  // the resource's length as the probe learned it
    int parts = 0;           // parts of the last round (1 in single-stream mode)
    // The control file was kept: the same command resumes the download.
    bool resumable = false;
    // Kept, yet what it records cannot prove the resource unchanged to the
    // next run (no validator, and no digest to check the file against): why
    // the same command will download it afresh. Empty otherwise.
    std::string next_run_afresh;
    std::uint64_t resumed_bytes = 0;  // bytes of an earlier run that were kept
    std::uint64_t in_file = 0;        // bytes of the resource in the file at the end
    // Requests the server turned away for now (503, 429, closed unanswered)
    // while it served other connections.
    int refused_requests = 0;
    // Attempts that failed and were made again after a pause (requests
    // turned away as above are none of them), and how many parts they
    // were for.
    int retries = 0;
    int retried_parts = 0;
};

// One download in two steps, for a caller that chooses the output from what
// the probe learned (its name, the room it needs): probe(), then either
// probe_failure() or fetch(). The probe's answer is held for the first
// part, and its TLS sessions serve the transfers that follow.
class resource_download {
public:
    explicit resource_download(const transfer_settings& settings);
    resource_download(const resource_download&) = delete;
    resource_download& operator=(const resource_download&) = delete;

    // Learns the resource's length, ranges, validators and final URL. A
    // length no file offset can reach is a failure.
    // parts: the part count asked for, whose connections may be set up
    // while the answer is awaited. answered, when set, is called once, on
    // this thread, when the server first answers (a pause to ask again may
    // follow).
    const probe_result& probe(const std::string& url, const std::atomic<int>* stop, int parts = 1,
                              const std::function<void()>& answered = {});
    const probe_result& probed() const { return probe_; }
    // Why fetch will not use the bytes an earlier run left (earlier, with
    // checked_after as in the request) but start the file afresh; empty
    // when it will use them.
    std::string why_afresh(const control_record& earlier, bool checked_after) const;
    // Whether the probed resource can be fetched in byte ranges (a length,
    // and ranges allowed): what taking up a file from its length needs.
    bool allows_ranges() const;
    // The outcome of a probe that failed.
    download_outcome probe_failure(const std::atomic<int>* stop) const;
    // Downloads the probed resource (request.url is the URL probed) into
    // request.file.
    download_outcome fetch(const download_request& request, download_observer& observer);

private:
    transfer_session session_;
    probe_result probe_;
    held_answer held_;  // after the session: its handle goes first
};

// Probes the resource and downloads it into request.file.
download_outcome run_download(const download_request& request, download_observer& observer);

}  // namespace rapello
