#include <curl/curl.h>

#include <cstring>
#include <string>

#include "cli.h"
#include "display.h"
#include "output.h"
#include "paths.h"
#include "transfer.h"

namespace rapello {

std::string output_name;

int limit_by_size(int requested, std::uint64_t size) {
    const std::uint64_t mib = size / MB2B(1.0);
    // A negative request, sign-extended, is larger than any size.
    const auto wanted = static_cast<std::uint64_t>(static_cast<std::int64_t>(requested));
    return static_cast<int>(wanted < mib ? wanted : mib);
}

int final_part_count(int count, bool ranges_accepted) {
    if (count == 0) count = 1;
    if (!ranges_accepted) count = 1;
    if (count > 20) count = 20;
    return count;
}

bool header_accepts_ranges(std::string raw_headers) {
    std::string text = replace_string_all(raw_headers, "\r", "", 0);
    text = lower_case_converter("\n" + text + "\n");
    return str_find(text, "\naccept-ranges: bytes\n", 0);
}

int run_download(const request& req) {
    thread_flag.store(1);
    download_bytes.store(0);
    last_downloaded.store(0);
    // Registered before anything changes the terminal, so every way out,
    // the failures before the probe included, puts it back.
    register_restorers();
    console_cursor(false);
    int row = 0;
    int col = 0;
    current_console_cursor(row, col, 0);
    start_pt.X = static_cast<std::int16_t>(row);
    start_pt.Y = static_cast<std::int16_t>(col);
    startx = row + 1;

    const output_file out = create_output_file(validate_path(req.path));
    output_name = out.name;
    if (out.fd < 0) {
        return finish("\n\tFile Error...\n",
                      "cannot create output file '" + out.name + "': " + std::strerror(out.error),
                      exit_failure);
    }
    start_transfers();
    set_transfer_phase(true);

    const std::uint64_t size = get_download_size(req.url);
    threads = limit_by_size(threads, size);
    if (size == 0) return run_single_stream(req.url, out.fd);
    return run_segmented(req.url, out.fd, size);
}

}  // namespace rapello
