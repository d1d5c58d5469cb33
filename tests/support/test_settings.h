// Transfer limits short enough that fault cases end in a second or two. The
// features are the release's (the first part reads on, warm connections are
// set up after the same wait): the tests' servers decide who answers when
// (lead_gate in fault_server.h), so that each way is taken for certain. Each
// limit below only shortens a wait; none decides what is asked or of whom.
#pragma once

#include "rapello/transfer.h"

namespace rapello_test {

inline rapello::transfer_limits fast_limits() {
    rapello::transfer_limits l;
    // A loopback connection is made or refused at once; only a test whose
    // address never answers waits this long, and then gives up the same way.
    l.connect_timeout_s = 3;
    // A connection that brings next to nothing fails as it would after 30 s.
    // The tests' servers either answer at loopback speed, hold a connection
    // (a stall, meant to fail) or drip on purpose; none sends below the
    // floor for between 2 and 30 s and expects the connection to go on. A
    // test that holds longer and must not fail sets the release's value.
    l.low_speed_time_s = 2;
    // Only when a bar says "stalled": no decision of the run reads it.
    l.stalled_after_s = 0.5;
    // The pause before each attempt, and the longest wait a Retry-After may
    // ask for: the attempts, their count and their order stay the release's.
    l.backoff_s[0] = 0.05;
    l.backoff_s[1] = 0.1;
    l.backoff_s[2] = 0.15;
    l.backoff_s[3] = 0.2;
    l.retry_after_cap_s = 0.5;
    return l;
}

}  // namespace rapello_test
