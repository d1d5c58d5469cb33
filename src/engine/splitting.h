// When work moves between connections: the pure decisions, so that they can
// be tested with tables; the run only gathers the figures and applies them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace rapello::engine_detail {

// A connection that is fetching: the bytes it has still to receive.
struct busy_interval {
    int owner = -1;
    std::uint64_t next = 0;  // its first byte not yet received
    std::uint64_t last = 0;  // the last byte it asked for
    double speed = -1;       // bytes per second over the last seconds; < 0 not known yet
    // Still the interval planned at the start of the round: it started when
    // the others did, so a gap at the end is a difference of pace only if it
    // is large.
    bool planned = false;
    // A split from or to it awaits the new request's answer: its interval
    // is not cut again until that answer has come.
    bool pending = false;
};

struct split_rules {
    // No piece smaller than this is handed to another connection: a new
    // request costs a round trip, and parts are never planned below one
    // mebibyte either.
    std::uint64_t min_piece = 1048576;
    // The victim keeps at least this much: bytes already on their way to it
    // past the new end would be fetched twice.
    std::uint64_t min_keep = 262144;
    // Nothing is split unless the idle connection would otherwise wait at
    // least this long for the victim to finish ...
    double min_wait_s = 0.5;
    // ... and, for a planned interval not clearly slower (below this
    // fraction of the idle connection's speed), at least this share of the
    // time the round has run: parts that keep one pace but started apart
    // (handshakes on a busy machine) end apart by far less, and are left
    // alone.
    double slower = 0.5;
    double min_wait_share = 0.5;
    // How long a new request takes on this server before its bytes flow
    // (measured on the run; 0 until known). A piece handed over starts that
    // late: nothing is split that the victim would finish sooner than a new
    // request starts, and the shares count the idle connections from then.
    double start_s = 0;
};

// The victim keeps [next, at - 1]; the idle connection takes [at, last].
// No interval marked pending is a victim.
struct split_plan {
    int victim = -1;
    std::uint64_t at = 0;
    friend bool operator==(const split_plan& a, const split_plan& b) {
        return a.victim == b.victim && a.at == b.at;
    }
};

// What an idle connection of speed idle_speed (< 0: not known, the median of
// the known speeds is assumed) should take over: from the tail of the
// interval expected to finish last, its share of the work left when all the
// busy connections and the idle ones (idle_count of them, this one
// included, each as fast as this one) are to finish together; the next idle
// connection takes the next share. Nothing when no interval is worth
// splitting.
// elapsed_s is how long the round has run.
std::optional<split_plan> plan_split(const std::vector<busy_interval>& busy, double idle_speed,
                                     double elapsed_s, const split_rules& rules = {},
                                     int idle_count = 1);

struct replace_rules {
    // A connection below this fraction of the median speed of the others ...
    double slow_fraction = 0.25;
    // ... for this long without a break ...
    double min_slow_s = 1.0;
    // ... with at least this much still to fetch is replaced by a new one ...
    std::uint64_t min_remaining = 4 * 1048576;
    // ... unless, at its own speed, it would finish before a new request
    // starts bringing bytes on this server (measured on the run; 0 until
    // known).
    double start_s = 0;
};

// The speed below which a connection counts as slow: a fraction of the
// median of the other connections' speeds (< 0 entries are unknown and left
// out); < 0 when none is known.
double slow_threshold(const std::vector<double>& other_speeds, const replace_rules& rules = {});

// Whether candidate should be closed and its rest asked for on a new
// connection, given how long it has been below the threshold.
bool should_replace(const busy_interval& candidate, double slow_for_s,
                    const replace_rules& rules = {});

}  // namespace rapello::engine_detail
