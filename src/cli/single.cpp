/*
 * Downloads one URL as a single stream into an already open descriptor and turns the outcome into
 * a message and an exit code. run_single_stream resets the shared state and blocks in
 * curl_easy_perform, which calls back for body data and for progress. A callback that aborts
 * leaves its reason in state or in interrupted, to be read once the transfer has returned.
 */
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>

#include "cli.h"
#include "display.h"
#include "output.h"
#include "transfer.h"

namespace rapello {

int no_dl_size_fptr = -1;

namespace {

struct single_state {
    CURL* handle = nullptr;
    std::uint64_t offset = 0;  // bytes written so far, the next write's place
    bool checked = false;      // status looked at before the first byte
    long refused_status = 0;   // an error status whose body was not saved
    int write_errno = 0;
};

single_state state;

std::size_t write_data_no_dl_size(char* data, std::size_t size, std::size_t nmemb, void*) {
    const std::size_t n = size * nmemb;
    // The headers precede the body, so the status is known by the first chunk and one look is
    // enough.
    if (!state.checked) {
        state.checked = true;
        long status = 0;
        curl_easy_getinfo(state.handle, CURLINFO_RESPONSE_CODE, &status);
        // An error page is not the resource.
        if (status >= 400) {
            state.refused_status = status;
            // Taking fewer bytes than offered makes libcurl fail with a general write error; the
            // kept status later names the real cause, "HTTP 404" for instance.
            return 0;
        }
    }
    const int err = write_all_at(no_dl_size_fptr, data, n, state.offset);
    if (err != 0) {
        state.write_errno = err;
        return 0;
    }
    state.offset += n;
    return n;
}

int single_progress(void* clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                    curl_off_t ulnow) {
    // A nonzero return makes libcurl abort the transfer.
    if (interrupted.load() != 0) return 1;
    return xferinfo_no_dl_size(clientp, dltotal, dlnow, ultotal, ulnow);
}

}  // namespace

int run_single_stream(const std::string& url, int file) {
    CURL* handle = curl_easy_init();
    if (handle == nullptr) fail("\n\tUnknown Error...\n", "cannot create a transfer handle", 1);
    char errbuf[CURL_ERROR_SIZE] = "";
    state = single_state{};
    state.handle = handle;
    set_common_options(handle, url);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_data_no_dl_size);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, ignore_header);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, single_progress);
    no_dl_size_fptr = file;

    std::cout << "\n\tDownloading : ";
    setConsoleColor(11);
    current_console_cursor(no_dl_size_pos_X, no_dl_size_pos_Y, 0);
    console_cursor(false);
    const CURLcode rc = curl_easy_perform(handle);
    console_cursor(true);
    setConsoleColor(7);

    long status = 0;
    // Both values must be read before the cleanup frees the handle; a length of -1 means none was
    // announced.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t announced = -1;
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    close(file);
    curl_easy_cleanup(handle);
    end_transfers();

    // Aborts by the callbacks also set rc, so their own reasons are tested first. SIGINT, 2, gives
    // 130.
    const int sig = interrupted.load();
    if (sig != 0) return finish("\n\tInterrupted...\n", "", 128 + sig);
    if (state.write_errno != 0) {
        return finish("\n\tFile Error...\n",
                      "cannot write to '" + output_name + "': " + std::strerror(state.write_errno),
                      exit_failure);
    }
    std::string cause;
    // An error reply with an empty body never reaches the write callback, hence the second test.
    if (state.refused_status != 0 || status >= 400) {
        cause = "HTTP " + std::to_string(state.refused_status != 0 ? state.refused_status : status);
    } else if (rc != CURLE_OK) {
        cause = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    } else if (announced >= 0 && static_cast<std::uint64_t>(announced) != state.offset) {
        // With 1000 bytes announced and 600 written, this says "received 600 of 1000 bytes".
        cause = "received " + std::to_string(state.offset) + " of " +
                std::to_string(announced) + " bytes";
    }
    if (!cause.empty()) return finish("\n\tDownload Error...\n", cause, exit_failure);
    return finish("\tDone...\n", "", exit_ok);
}

}  // namespace rapello
