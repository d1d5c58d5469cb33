// How many connections a segmented run lets fetch at once from a server
// that serves only so many: the count, the step up beyond it, and what a
// refusal does to both.
#pragma once

#include <chrono>
#include <functional>

namespace rapello::engine_detail {

// The count is the part count until the server turns a request away while
// it serves others, then as many as it served. One more is tried (a step
// up) after a back-off, at most max_step_tries times in a row for the same
// count; after that only after a rest, the longest back-off pause doubled
// at each rest refused again up to most_rests of them (8 s to 64 s as
// shipped). So refused requests stay few against a server that serves
// only so many, and the count climbs back once a passing refusal (a
// server or relay busy for a few seconds) is over.
//
// A request sent right after this program closed one of its connections
// may meet a server that has not yet seen that close and counts it still:
// its refusal says nothing of what the server serves, but no other
// connection starts until the server has had time to see it.
//
// Time is always passed in, so the decisions can be tested without
// waiting; the caller says which requests were refused and how many others
// fetch.
class connection_cap {
public:
    using time_point = std::chrono::steady_clock::time_point;
    // The back-off in seconds before the step-th try of a request (the
    // caller's, with what Retry-After said).
    using backoff = std::function<double(int step)>;

    static constexpr int max_step_tries = 3;
    static constexpr int most_rests = 4;

    connection_cap() = default;
    explicit connection_cap(int count) : live_(count) {}

    // How many may fetch at once.
    int live() const { return live_; }
    // Refusals of the step beyond live() since the count last rose, and
    // rests taken since then.
    int step_refusals() const { return step_refusals_; }
    int rests() const { return rests_; }
    time_point next_step() const { return next_step_; }
    time_point closed_until() const { return closed_until_; }

    // Whether one more request may start while running fetch: below the
    // count, or as the one step up once its back-off or rest has passed.
    bool may_start(time_point now, int running) const;
    // Whether a request started now while running fetch is a step up.
    bool steps_up(time_point now, int running) const;

    // This program closed a connection of its own mid-answer at now.
    void closed(time_point now) { closed_at_ = now; }
    // Whether a request started at start comes right after such a close, so
    // a refusal of it does not count.
    bool just_after_close(time_point start) const;

    // Served connections bring bytes at once: if more than the count, the
    // step up held: the count rises to them and the step counters and
    // rests start again. Says whether it rose.
    bool serve(int served);

    // What a refusal did.
    struct outcome {
        bool counted = false;  // false: it came right after our own close
        bool lowered = false;  // the count fell to what is served (else: a step up refused)
    };
    // A request was refused at now while others (at least one counted)
    // fetch; after_close as just_after_close said when it started.
    // longest_pause_s: the first rest.
    outcome refused(time_point now, int others, bool after_close, const backoff& pause,
                    double longest_pause_s);

private:
    int live_ = 0;
    int step_refusals_ = 0;  // refusals of the step beyond live_
    int late_refusals_ = 0;  // those of them that came as a step up
    int rests_ = 0;
    time_point next_step_;
    // Until then the server may still count a connection this program closed.
    time_point closed_until_;
    time_point closed_at_;
};

}  // namespace rapello::engine_detail
