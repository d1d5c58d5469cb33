// The engine's own pieces: the segmented run and the single-stream run,
// each owning the state of one download.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "rapello/byte_map.h"
#include "rapello/engine.h"
#include "rapello/output.h"
#include "rapello/transfer.h"

namespace rapello::engine_detail {

using clock_type = std::chrono::steady_clock;

enum class connection_phase { running, waiting, complete, failed };

// One connection of a segmented round: its handle, the interval it fetches,
// its pending bytes, and how its attempts went.
struct connection {
    int region = 0;      // the bar (region of the file) it serves
    easy_handle handle;
    interval bytes;      // what it is fetching
    wrtdatafn__ writer;  // its pending bytes and what reached the file
    int attempts = 0;
    connection_phase phase = connection_phase::running;
    clock_type::time_point retry_at;
    std::string cause;  // why the latest attempt failed
    // Set by the first-delivery check; they say why a delivery was refused.
    long status = 0;
    bool bad_status = false;
    bool range_ignored = false;
    bool range_mismatch = false;
    char errbuf[CURL_ERROR_SIZE] = "";
    class segmented_job* job = nullptr;
};

enum class round_end { finished, range_ignored, write_failed, interrupted };

struct round_result {
    round_end end = round_end::finished;
    std::vector<region_failure> failures;
};

// A segmented download of one resource into one file. Each round fetches
// the whole file in count parts on one multi handle.
class segmented_job {
public:
    segmented_job(const download_request& request, const transfer_session& session,
                  output_sink& sink, download_observer& observer, std::uint64_t size);
    segmented_job(const segmented_job&) = delete;
    segmented_job& operator=(const segmented_job&) = delete;

    round_result run_round(int count);
    const byte_map& map() const { return map_; }

private:
    friend bool accept_first_delivery(wrtdatafn__& writer);
    friend void bytes_written(wrtdatafn__& writer, std::uint64_t offset, std::uint64_t count);

    bool stopped() const;
    void start_attempt(connection& c);
    void attempt_ended(connection& c, CURLcode rc);
    void check_finished();
    double retry_delay(const connection& c) const;
    std::vector<region_failure> failures() const;

    const download_request& request_;
    const transfer_session& session_;
    output_sink& sink_;
    download_observer& observer_;
    std::uint64_t size_;
    byte_map map_;
    multi_handle multi_;
    // Fixed for the round once the transfers start: callbacks hold pointers.
    std::vector<std::unique_ptr<connection>> connections_;
    std::unique_ptr<progress__[]> bars_;
    std::atomic<std::uint64_t> total_{0};
    bool range_ignored_ = false;
};

// The single-stream mode: one plain transfer of a resource of length 0.
download_outcome run_single_stream(const download_request& request,
                                   const transfer_session& session, output_sink& sink,
                                   download_observer& observer);

}  // namespace rapello::engine_detail
