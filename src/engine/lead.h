// The rules of the lead, the first part's connection, whose answer may
// read on into the regions after its own: how much the first request asks
// for, and when the lead may read into the next region. Plain facts in, a
// decision out; no libcurl.
#pragma once

#include <cstdint>

namespace rapello::engine_detail {

// The first request of a download in more than one part asks for this many
// first bytes only. No part of a first round is shorter (a part is at least
// a whole mebibyte), so that answer never runs past the first part's end
// into a region whose own request is out: the bytes a server has sent on by
// then (its socket's buffer and ours, some mebibytes on a near server)
// would be sent twice. The first part then asks for the rest of its part on
// the same connection. A resource of at most this size still comes in one
// request. (A server some round trips away is asked for every byte after
// all, before the request goes out: its answer streams while the other
// connections are set up, and the lead reads on as far as it may.)
inline constexpr std::uint64_t lead_first_bytes = 1024 * 1024;

// What the first request asks for when parts are asked for: 0 for every
// byte, as a download in one part has no other connection to meet.
constexpr std::uint64_t first_answer_bytes(int parts) { return parts > 1 ? lead_first_bytes : 0; }

// What the next region's connection is doing when the lead reaches its
// first byte.
struct next_region_facts {
    bool running = false;       // its attempt runs (not waiting, done or failed)
    bool planned = false;       // on the interval the round began with, not led already
    bool whole = false;         // that interval is still the whole region
    bool brought = false;       // an answer of it began, or it fetched a byte
    bool split_linked = false;  // a split waits for an answer, on it or of it
    bool request_sent = false;  // its request went out (or is going out)
};

// The lead reads on into the next region only while that region's request
// costs nothing to withdraw; once it is out, the lead yields, so that no
// byte is sent twice.
constexpr bool may_read_into(const next_region_facts& n) {
    return n.running && n.planned && n.whole && !n.brought && !n.split_linked && !n.request_sent;
}

}  // namespace rapello::engine_detail
