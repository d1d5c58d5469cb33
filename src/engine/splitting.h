// When work moves between connections: the pure decisions, so that they can
// be tested with tables; the run only gathers the figures and applies them.
#pragma once

#include <chrono>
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
    // A victim clearly slower than the idle connection (see slower) gives
    // pieces down to this: the end of a slow interval left to it would make
    // the round wait on it alone. Not under a cap on the total rate (the
    // policy's rules then keep min_piece): there a connection the cap has
    // paused looks slow, and its buffered bytes past a cut are thrown away.
    std::uint64_t slow_piece = 262144;
    // Nothing is split unless the idle connection would otherwise wait at
    // least this long for the victim to finish ...
    double min_wait_s = 0.1;
    // (half a second under a cap on the total rate: one connection left
    // may take all of the cap, so splitting the last seconds gains little,
    // and every victim cut closes its connection)
    double capped_wait_s = 0.5;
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
    // (that is under a cap on the total rate, where a connection's pace is
    // partly the cap's doing: judged on speeds over at least this long;
    // without a cap a connection's pace is the server's, and a rate over a
    // quarter second, below the others' for a quarter second, tells a
    // connection at an eighth of their pace well before they are done; its
    // recent rate must be below too, so that one that stalled at first and
    // then caught up is left alone)
    double known_after_s = 0.5;
    double early_look_s = 0.25;
    double early_slow_s = 0.25;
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

// One connection as the speed rules see it at one look.
struct speed_look {
    int owner = -1;
    // Fetching; else done, and its rate is that of its last interval.
    bool running = true;
    // It may be replaced: no split of it awaits its answer, and it reads
    // inside no other region (that region's answer settles it).
    bool movable = true;
    // When its request went out: a new request is judged afresh.
    std::chrono::steady_clock::time_point attempt_start;
    double rate = -1;   // bytes per second over its latest look; < 0 none yet
    double span_s = 0;  // how long that look is
    // Over the last few tenths of a second alone; < 0: not seen yet.
    double recent = -1;
    std::uint64_t next = 0;  // its first byte not yet received
    std::uint64_t last = 0;  // the last byte it asks for
};

// A connection to be closed and its rest asked for on a new one, with the
// figures that decided it.
struct slow_connection {
    int owner = -1;
    double rate = 0;
    double threshold = 0;
    double slow_for_s = 0;
    friend bool operator==(const slow_connection& a, const slow_connection& b) {
        return a.owner == b.owner;
    }
};

// The speed rules of one round: which tail an idle connection takes
// (split_rules, plan_split) and which connection is replaced
// (replace_rules), with since when each connection has been slow and how
// many were replaced. Time is passed in, so the decisions can be tested
// without waiting; the round gathers the looks and applies the answers.
class speed_policy {
public:
    using time_point = std::chrono::steady_clock::time_point;

    speed_policy() = default;
    // For a round of parts connections: replacing is bounded by the part
    // count, so a server that is slow for one connection in many cannot
    // make the run churn connections.
    explicit speed_policy(int parts) : most_replaced_(parts) {}

    const split_rules& splits() const { return split_; }
    const replace_rules& replacing() const { return replace_; }
    int replaced() const { return replaced_; }
    // How long a new request takes on this server before its bytes flow
    // (measured on the run): it weighs every move.
    void set_start_s(double start_s) {
        split_.start_s = start_s;
        replace_.start_s = start_s;
    }

    // A running connection's speed as the rules weigh it, from its rate
    // over a look of span_s; < 0: not known yet. full_look: over the half
    // second of known_after_s, under a cap on the total rate (as for look),
    // or for an interval planned with the others, whose pace differs from
    // theirs by a little at the start on a busy machine; a moved one
    // started alone, late, and is weighed sooner.
    double speed_of(double rate, double span_s, bool full_look) const {
        return rate >= 0 && span_s >= (full_look ? replace_.known_after_s : replace_.early_look_s)
                   ? rate
                   : -1;
    }
    // Whether a cap on the total rate binds: it holds the connections back,
    // so together they get all of it whoever fetches what, and a
    // connection's pace is the cap's share, not the server's. Then no work
    // moves: a split or a replacement would only close a connection
    // mid-answer and open another, for no sooner end. Once the cap no
    // longer binds (the connections left fetch less than it), work moves
    // again, and a connection's slowness is judged afresh.
    void set_cap_binds(bool binds) { cap_binds_ = binds; }
    // How long after the cap last held a delivery back it counts as binding:
    // a delivery or two lets through between pauses do not end it.
    static constexpr double cap_binds_for_s = 0.5;

    // What an idle connection takes over (see plan_split); rate_capped as
    // for look.
    std::optional<split_plan> plan(const std::vector<busy_interval>& busy, double idle_speed,
                                   double elapsed_s, int idle_count, bool rate_capped) const;

    // The connections to replace now, among all the round's looks; the
    // decisions are counted. rate_capped: a cap on the total rate holds the
    // run back, so the rates are judged over the full speed window and for
    // min_slow_s.
    std::vector<slow_connection> look(time_point now, const std::vector<speed_look>& all,
                                      bool rate_capped);

private:
    // Since when a connection's request (by its start) has been slow.
    struct slow_watch {
        int owner = -1;
        time_point attempt;
        time_point since;
    };

    split_rules split_;
    replace_rules replace_;
    int most_replaced_ = 0;
    int replaced_ = 0;
    bool cap_binds_ = false;
    std::vector<slow_watch> watches_;
};

}  // namespace rapello::engine_detail
