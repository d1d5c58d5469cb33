// What the engine tells a display while it runs: the parts' progress as a
// board a display thread may read at any time, and the observer the engine
// calls on its own thread. The display depends on this header alone, not on
// the engine or the transfer layer.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace rapello {

// What keeps a region's missing bytes from coming, when the bar alone
// cannot tell: the connection that asks for them.
enum class part_state : std::uint8_t {
    none,     // nothing to say: they come, or the region is done
    stalled,  // its connection has brought no byte for a while
    waiting,  // its connection waits to ask again (attempt, attempt_limit, retry_at)
};

// One region of the file: the bytes one bar stands for (the part's range of
// the plan). Whichever connection brings a byte of the region counts it
// here once it is accepted, and the state of the connection that asks for
// its bytes is the region's. The engine writes these on its own thread; a
// display thread may read them at any time.
struct progress__ {
    std::atomic<std::uint64_t> downloaded{0};  // bytes of the region received
    std::uint64_t total = 0;                   // length of the region
    // The engine stores attempt, attempt_limit and retry_at before it
    // stores waiting, so a reader that sees waiting sees that wait's
    // figures (at worst, for one look, those of the wait that follows it).
    std::atomic<part_state> state{part_state::none};
    std::atomic<int> attempt{0};        // the attempt about to be made, from 1
    std::atomic<int> attempt_limit{0};  // after that many the region is given up
    // When that attempt starts: std::chrono::steady_clock's ticks since its
    // epoch.
    std::atomic<std::int64_t> retry_at{0};
};

// What a display may read while the segmented transfers run. Valid from
// segments_started until segments_ended returns.
struct progress_board {
    const progress__* parts = nullptr;
    int count = 0;
    const std::atomic<std::uint64_t>* total = nullptr;  // bytes received in this round
};

// Told about the run as it goes, on the engine's thread.
class download_observer {
public:
    virtual ~download_observer() = default;
    // The segmented transfers are about to run (once per round; a server that
    // ignores ranges causes a second round with one part).
    virtual void segments_started(const progress_board& /*board*/) {}
    // The round's transfers have ended and every byte is in the file.
    virtual void segments_ended() {}
    // The single-stream transfer is about to start.
    virtual void single_started() {}
    // Bytes received so far by the single-stream transfer.
    virtual void single_progress(std::uint64_t /*received*/) {}
    virtual void single_ended() {}
    // Something the user should know about the run, one line (never while
    // segments or the single-stream line are drawn).
    virtual void note(const std::string& /*text*/) {}
};

}  // namespace rapello
