#include "display.h"
#include "output.h"
#include "paths.h"
#include "transfer.h"

namespace rapello {

byte_range part_range(int index, int count, std::uint64_t size) {
    const auto i = static_cast<std::uint64_t>(index);
    const auto n = static_cast<std::uint64_t>(count);
    // Multiply before dividing: boundaries are the truncated multiples of
    // size / n, so the parts tile the resource with no gap or overlap. Sizes
    // above 2^64 / 20 would overflow; no real resource comes near that.
    return byte_range{i * size / n, (i + 1) * size / n - 1};
}

std::string range_text(std::uint64_t first, std::uint64_t last) {
    return conv2str<unsigned long long>(first) + "-" + conv2str<unsigned long long>(last);
}

CURL* set_curl_opt(std::string url, int file, int index, int count, std::uint64_t size) {
    CURL* handle = curl_easy_init();
    progress__& bar = progress[index];
    bar.pos.X = static_cast<std::int16_t>(start_pt.X + index + 3);
    bar.pos.Y = 0;
    bar.color = index + 2;

    const byte_range range = part_range(index, count, size);
    wrtdatafn__& writer = wdfpg[index];
    writer.file = file;
    writer.start = range.first;

    const std::string text = range_text(range.first, range.last);
    const std::uint64_t after = std::stoull(erase_find(text, "-"));
    const std::uint64_t before = std::stoull(erase_find_found_to_end(text, "-"));
    bar.total = after - before + 1;
    writer.expected = after - before + 1;
    endx = start_pt.X + 5 + index;

    if (handle == nullptr) return nullptr;
    set_common_options(handle, url);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, data_writer);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &writer);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, ignore_header);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_RANGE, text.c_str());
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, xferinfo);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &bar);
    return handle;
}

}  // namespace rapello
