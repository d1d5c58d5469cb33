// Transfer limits short enough that fault cases end in a second or two.
#pragma once

#include "rapello/transfer.h"

namespace rapello_test {

inline rapello::transfer_limits fast_limits() {
    rapello::transfer_limits l;
    l.connect_timeout_s = 3;
    l.low_speed_time_s = 2;
    l.stalled_after_s = 0.5;
    l.backoff_s[0] = 0.05;
    l.backoff_s[1] = 0.1;
    l.backoff_s[2] = 0.15;
    l.backoff_s[3] = 0.2;
    l.retry_after_cap_s = 0.5;
    return l;
}

}  // namespace rapello_test
