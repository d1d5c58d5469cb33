#include "rapello/transfer.h"

namespace rapello {

byte_range part_range(int index, int count, std::uint64_t size) {
    const auto i = static_cast<std::uint64_t>(index);
    const auto n = static_cast<std::uint64_t>(count);
    // Boundaries are floor(i * size / n), so the parts tile the resource with
    // no gap or overlap; computed as i * (size / n) + i * (size % n) / n so
    // that no product can overflow, whatever the size.
    const auto boundary = [&](std::uint64_t k) { return k * (size / n) + k * (size % n) / n; };
    return byte_range{boundary(i), boundary(i + 1) - 1};
}

std::string range_text(std::uint64_t first, std::uint64_t last) {
    return std::to_string(first) + "-" + std::to_string(last);
}

CURL* set_curl_opt(const transfer_session& session, const std::string& url, std::uint64_t first,
                   std::uint64_t last, const segment_callbacks& callbacks) {
    CURL* handle = curl_easy_init();
    if (handle == nullptr) return nullptr;
    session.set_common_options(handle, url);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, callbacks.write);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, callbacks.write_data);
    if (callbacks.header != nullptr) {
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, callbacks.header);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, callbacks.header_data);
    } else {
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, ignore_header);
    }
    curl_easy_setopt(handle, CURLOPT_RANGE, range_text(first, last).c_str());
    if (callbacks.progress != nullptr) {
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, callbacks.progress);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, callbacks.progress_data);
    }
    return handle;
}

}  // namespace rapello
