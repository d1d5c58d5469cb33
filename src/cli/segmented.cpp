#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "display.h"
#include "output.h"
#include "transfer.h"

namespace rapello {

namespace {

using clock_type = std::chrono::steady_clock;

enum class part_phase { running, waiting, complete, failed };

// What the driver knows of one part besides its writer and progress records.
struct part_state {
    int index = 0;
    CURL* handle = nullptr;
    std::uint64_t last = 0;  // offset of the part's last byte
    int attempts = 0;
    part_phase phase = part_phase::running;
    clock_type::time_point retry_at;
    std::string cause;  // why the latest attempt failed
    // Set by the first-delivery check; they say why a delivery was refused.
    long status = 0;
    bool bad_status = false;
    bool range_ignored = false;
    bool range_mismatch = false;
    char errbuf[CURL_ERROR_SIZE] = "";
};

enum class session_end { finished, range_ignored, write_failed, interrupted };

std::uint64_t resource_size = 0;
std::unique_ptr<wrtdatafn__[]> writer_store;
std::unique_ptr<progress__[]> progress_store;

bool parse_content_range(CURL* handle, std::uint64_t& first, std::uint64_t& last,
                         std::uint64_t& total) {
    curl_header* field = nullptr;
    if (curl_easy_header(handle, "Content-Range", 0, CURLH_HEADER, -1, &field) != CURLHE_OK)
        return false;
    unsigned long long a = 0, b = 0, t = 0;
    char tail = 0;
    if (std::sscanf(field->value, "bytes %llu-%llu/%llu%c", &a, &b, &t, &tail) != 3) return false;
    first = a;
    last = b;
    total = t;
    return true;
}

// Looks at the response before its first body byte is stored: only the
// exact range asked for may be written at the part's place.
bool accept_first_delivery(wrtdatafn__& writer) {
    auto& part = *static_cast<part_state*>(writer.owner);
    long status = 0;
    curl_easy_getinfo(part.handle, CURLINFO_RESPONSE_CODE, &status);
    part.status = status;
    const std::uint64_t first = writer.start + writer.written;
    if (status == 206) {
        std::uint64_t a = 0, b = 0, total = 0;
        if (parse_content_range(part.handle, a, b, total) && a == first && b == part.last &&
            total == resource_size)
            return true;
        part.range_mismatch = true;
        part.cause = "the server sent another range than bytes " + range_text(first, part.last);
        return false;
    }
    if (status == 200) {
        if (first == 0 && part.last + 1 == resource_size) {
            // The whole resource was asked for: a plain answer of exactly
            // that length is as good as the range.
            curl_off_t length = -1;
            curl_easy_getinfo(part.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            if (length < 0 || static_cast<std::uint64_t>(length) == resource_size) return true;
            part.cause = "the server sent " + std::to_string(length) + " bytes instead of " +
                         std::to_string(resource_size);
            part.range_mismatch = true;
            return false;
        }
        part.range_ignored = true;
        part.cause = "the server ignored the byte range";
        return false;
    }
    part.bad_status = true;
    part.cause = "HTTP " + std::to_string(status);
    return false;
}

void start_attempt(CURLM* multi, part_state& part) {
    wrtdatafn__& writer = wdfpg[part.index];
    writer.attempt_started = false;
    part.status = 0;
    part.bad_status = false;
    part.errbuf[0] = '\0';
    // The bar goes on from the bytes already kept.
    progress[part.index].base = writer.written;
    const std::string text = retry_range_text(writer.start, writer.written, part.last);
    curl_easy_setopt(part.handle, CURLOPT_RANGE, text.c_str());
    ++part.attempts;
    part.phase = part_phase::running;
    curl_multi_add_handle(multi, part.handle);
}

double retry_delay(const part_state& part) {
    curl_off_t retry_after = -1;
    if (part.status == 429 || part.status == 503) {
        curl_easy_getinfo(part.handle, CURLINFO_RETRY_AFTER, &retry_after);
    }
    return retry_delay_s(part.attempts, retry_after);
}

// Decides what an ended attempt means for its part: complete, another
// attempt later, or a failure.
void attempt_ended(CURLM* multi, part_state& part, CURLcode rc, bool& range_ignored) {
    curl_multi_remove_handle(multi, part.handle);
    wrtdatafn__& writer = wdfpg[part.index];
    if (rc == CURLE_OK && writer.received == writer.expected && writer.length == 0) {
        part.phase = part_phase::complete;
        return;
    }
    if (part.range_ignored) {
        range_ignored = true;
        part.phase = part_phase::failed;
        return;
    }
    long status = part.status;
    if (status == 0) curl_easy_getinfo(part.handle, CURLINFO_RESPONSE_CODE, &status);
    bool transient = false;
    if (part.bad_status) {
        transient = status_is_transient(status);
    } else if (part.range_mismatch || writer.overflow) {
        if (writer.overflow) part.cause = "the server sent more than the range";
    } else if (rc == CURLE_OK) {
        if (status >= 300 || (status != 200 && status != 206)) {
            part.cause = "HTTP " + std::to_string(status);
            transient = status_is_transient(status);
        } else {
            part.cause = "the transfer ended after " + std::to_string(writer.received) + " of " +
                         std::to_string(writer.expected) + " bytes";
            transient = true;
        }
    } else {
        part.cause = part.errbuf[0] != '\0' ? part.errbuf : curl_easy_strerror(rc);
        transient = error_is_transient(rc);
    }
    // Every byte received is kept: what is pending goes to the file before a
    // retry asks for the bytes after it.
    if (writer.length > 0 && !flush_part(writer)) {
        part.phase = part_phase::failed;
        return;
    }
    if (transient && part.attempts < limits.max_attempts) {
        const double delay = retry_delay(part);
        part.retry_at = clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                                std::chrono::duration<double>(delay));
        part.phase = part_phase::waiting;
        return;
    }
    part.phase = part_phase::failed;
}

void check_finished(CURLM* multi, bool& range_ignored) {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        part_state* part = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &part);
        if (part != nullptr) attempt_ended(multi, *part, message->data.result, range_ignored);
    }
}

struct session_outcome {
    session_end end = session_end::finished;
    std::vector<std::string> failures;  // one line per failed part
};

// One round of the segmented download with count parts: handles, display
// thread, the transfer loop and the teardown. The output file stays open.
session_outcome run_session(const std::string& url, int file, int count) {
    writer_store = std::make_unique<wrtdatafn__[]>(static_cast<std::size_t>(count));
    progress_store = std::make_unique<progress__[]>(static_cast<std::size_t>(count));
    wdfpg = writer_store.get();
    progress = progress_store.get();
    download_bytes.store(0);
    last_downloaded.store(0);
    done.store(0);

    std::vector<part_state> parts(static_cast<std::size_t>(count));
    CURLM* multi = curl_multi_init();
    // One connection per part: multiplexing all parts over one HTTP/2
    // connection would make them share its bandwidth.
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    for (int i = 0; i < count; ++i) {
        part_state& part = parts[static_cast<std::size_t>(i)];
        part.index = i;
        part.handle = set_curl_opt(url, file, i, count, resource_size);
        part.last = part_range(i, count, resource_size).last;
        wdfpg[i].owner = &part;
        wdfpg[i].accept_first = accept_first_delivery;
        if (part.handle == nullptr) {
            part.phase = part_phase::failed;
            part.cause = "cannot create a transfer handle";
            continue;
        }
        curl_easy_setopt(part.handle, CURLOPT_PRIVATE, &part);
        curl_easy_setopt(part.handle, CURLOPT_ERRORBUFFER, part.errbuf);
        ++part.attempts;
        curl_multi_add_handle(multi, part.handle);
    }

    // Reserve the display's rows first: at the bottom of the window the
    // screen scrolls once here, and the rows handed out above stay valid
    // while the display draws them (a line end after the speed figure must
    // not scroll the screen under the bars).
    int reserve_row = endx;
    int reserve_col = 0;
    current_console_cursor(reserve_row, reserve_col, 1);
    std::thread display(print_speed);

    bool range_ignored = false;
    int running = 1;
    while (true) {
        CURLMcode result = curl_multi_perform(multi, &running);
        check_finished(multi, range_ignored);
        if (result != CURLM_OK || range_ignored || write_error.load() != 0 ||
            interrupted.load() != 0)
            break;

        // Start the retries that are due; find when the next one is.
        const auto now = clock_type::now();
        auto next_wake = now + std::chrono::milliseconds(1000);
        bool waiting = false;
        for (part_state& part : parts) {
            if (part.phase != part_phase::waiting) continue;
            if (part.retry_at <= now) {
                start_attempt(multi, part);
                running = 1;
            } else {
                waiting = true;
                next_wake = std::min(next_wake, part.retry_at);
            }
        }
        if (running == 0 && !waiting) break;

        const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 next_wake - clock_type::now())
                                 .count();
        curl_waitfd wake{};
        wake.fd = interrupt_fd();
        wake.events = CURL_WAIT_POLLIN;
        result = curl_multi_poll(multi, wake.fd >= 0 ? &wake : nullptr, wake.fd >= 0 ? 1 : 0,
                                 static_cast<int>(std::max<long long>(wait_ms, 0)), nullptr);
        if (result != CURLM_OK || interrupted.load() != 0) break;
    }

    session_outcome outcome;
    const bool interrupted_now = interrupted.load() != 0;
    // Bytes held by parts that did not finish still belong in the file.
    for (int i = 0; i < count; ++i) {
        if (write_error.load() != 0) break;
        if (wdfpg[i].length > 0) flush_part(wdfpg[i]);
    }

    for (part_state& part : parts) {
        if (part.handle != nullptr) curl_multi_remove_handle(multi, part.handle);
    }
    curl_multi_cleanup(multi);
    for (part_state& part : parts) {
        if (part.handle != nullptr) curl_easy_cleanup(part.handle);
    }
    signal_done();
    display.join();
    int end_row = endx;
    int end_col = 0;
    current_console_cursor(end_row, end_col, 1);

    if (write_error.load() != 0) {
        outcome.end = session_end::write_failed;
    } else if (interrupted_now) {
        outcome.end = session_end::interrupted;
    } else if (range_ignored) {
        outcome.end = session_end::range_ignored;
    } else {
        for (const part_state& part : parts) {
            if (part.phase == part_phase::complete) continue;
            const std::uint64_t first = wdfpg[part.index].start;
            std::string line = "part " + std::to_string(part.index + 1) + " (bytes " +
                               range_text(first, part.last) + "): ";
            line += part.cause.empty() ? "did not complete" : part.cause;
            if (part.attempts > 1) line += " (" + std::to_string(part.attempts) + " attempts)";
            outcome.failures.push_back(line);
        }
    }
    return outcome;
}

}  // namespace

int run_segmented(const std::string& url, int file, std::uint64_t size) {
    resource_size = size;
    const bool ranges = last_probe.ranges_proven ||
                        (!last_probe.ranges_refused &&
                         header_accepts_ranges(std::string(header.data, header.length)));
    threads = final_part_count(threads, ranges);

    session_outcome outcome = run_session(url, file, threads);
    if (outcome.end == session_end::range_ignored) {
        // The server answers range requests with the whole resource: fetch
        // it once more, in one part from the first byte, below the display
        // of the round that found out. What that round wrote is rewritten
        // with the same bytes. Only once: a second refusal is a failure.
        threads = 1;
        start_pt.X = static_cast<std::int16_t>(endx - 1);
        startx = endx;
        outcome = run_session(url, file, threads);
    }
    close(file);
    end_transfers();

    switch (outcome.end) {
        case session_end::write_failed:
            return finish("\n\tFile Error...\n",
                          "cannot write to '" + output_name + "': " +
                              std::strerror(write_error.load()),
                          exit_failure);
        case session_end::interrupted:
            return finish("\n\tInterrupted...\n", "", 128 + interrupted.load());
        case session_end::range_ignored:
            return finish("\n\tDownload Error...\n",
                          "the server ignored the byte range of a one-part download",
                          exit_failure);
        case session_end::finished:
            break;
    }
    if (!outcome.failures.empty()) {
        set_transfer_phase(false);
        std::cout << "\n\tDownload Error...\n" << std::flush;
        for (const std::string& line : outcome.failures) report_cause(line);
        if (cli_args == 1) exiting();
        return exit_failure;
    }
    return finish("", "", exit_ok);
}

}  // namespace rapello
