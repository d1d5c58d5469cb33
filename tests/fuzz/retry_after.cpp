// retry_delay_s for any attempt count and any Retry-After value (libcurl
// parses the header; this is what the engine does with the number): the
// pause is finite, not negative and never beyond the cap or the longest
// back-off step, and a server's positive Retry-After wins up to the cap.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "fuzz_check.h"
#include "rapello/transfer.h"

namespace {

void check(const rapello::transfer_limits& limits, int attempts, long long retry_after) {
    const double delay = rapello::retry_delay_s(limits, attempts, retry_after);
    double ceiling = limits.retry_after_cap_s;
    for (const double step : limits.backoff_s) ceiling = std::max(ceiling, step);

    FUZZ_REQUIRE(std::isfinite(delay));
    FUZZ_REQUIRE(delay >= 0);
    FUZZ_REQUIRE(delay <= ceiling);
    if (retry_after > 0) {
        FUZZ_REQUIRE(delay == std::min(static_cast<double>(retry_after), limits.retry_after_cap_s));
        return;
    }
    // No usable Retry-After: one of the back-off steps.
    bool a_step = false;
    for (const double step : limits.backoff_s) a_step = a_step || delay == step;
    FUZZ_REQUIRE(a_step);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 12) return 0;
    std::int32_t attempts = 0;
    std::memcpy(&attempts, data, sizeof attempts);
    const auto retry_after = static_cast<long long>(rapello_fuzz::read_u64(data + 4));

    const rapello::transfer_limits defaults;
    check(defaults, attempts, retry_after);
    check(defaults, attempts, -1);
    // With the program's steps, rising in length, a later attempt never waits
    // less than an earlier one.
    if (attempts < INT_MAX) {
        FUZZ_REQUIRE(rapello::retry_delay_s(defaults, attempts, -1) <=
                     rapello::retry_delay_s(defaults, attempts + 1, -1));
    }

    // Other limits, as the test programs set shorter ones: any finite,
    // non-negative cap and steps.
    if (size < 12 + 5 * sizeof(double)) return 0;
    rapello::transfer_limits limits;
    double values[5];
    std::memcpy(values, data + 12, sizeof values);
    for (const double v : values) {
        if (!std::isfinite(v) || v < 0) return 0;
    }
    limits.retry_after_cap_s = values[0];
    std::copy(values + 1, values + 5, limits.backoff_s);
    check(limits, attempts, retry_after);
    check(limits, attempts, -1);
    return 0;
}
