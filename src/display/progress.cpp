// Per-part byte counts and the download-wide total that the speed meter
// reads.
#include <atomic>
#include <cstdint>

#include "display.h"

namespace rapello {

progress__* progress = nullptr;
std::atomic<std::uint64_t> download_bytes{0};
std::atomic<std::uint64_t> last_downloaded{0};

int xferinfo(void* clientp, std::int64_t /*dltotal*/, std::int64_t dlnow, std::int64_t /*ultotal*/,
             std::int64_t /*ulnow*/) {
    auto* part = static_cast<progress__*>(clientp);
    if (part == nullptr) {
        return 0;
    }
    const std::uint64_t now = part->base + static_cast<std::uint64_t>(dlnow);
    // Modular arithmetic: a transfer that reports less than before (a
    // restarted attempt) takes exactly the difference off the total.
    const std::uint64_t delta = now - part->downloaded.load();
    // A load and a separate store suffice: every transfer callback runs on
    // the one driver thread, the display thread only reads.
    download_bytes.store(download_bytes.load() + delta);
    part->downloaded.store(now);
    return 0;
}

}  // namespace rapello
