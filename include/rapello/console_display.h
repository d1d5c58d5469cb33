// The program's display of a download: what the engine reports, drawn on one
// terminal, or written as progress lines where nothing can be drawn.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>
#include <thread>

#include "rapello/progress.h"
#include "rapello/single_line.h"
#include "rapello/speed.h"
#include "rapello/terminal.h"
#include "rapello/totals.h"

namespace rapello {

// What the program shows while the engine downloads, by what standard
// output is:
//  - a terminal that moves its cursor: the speed meter and bars of the
//    segmented rounds, or the single stream's line, drawn below the line
//    where the cursor stood, only while the process is in the foreground,
//    fitted to the window and redrawn when it changes or the process is
//    continued after a stop;
//  - a dumb terminal: a progress line now and then instead;
//  - a file or pipe: nothing but the single stream's label, and the
//    progress lines on the log stream (standard error).
class console_display final : public download_observer {
public:
    explicit console_display(terminal& term);
    console_display(terminal& term, std::ostream& log);
    // Ends a display thread that still runs.
    ~console_display() override;
    console_display(const console_display&) = delete;
    console_display& operator=(const console_display&) = delete;

    // The run begins: the clock of the progress lines starts.
    void begin();
    // The file the bytes go to: from now on the segmented display has a
    // totals row (done of total, per cent, time left, this name) and the
    // progress lines name the file and the time left.
    void describe(const std::string& file_name);

    void segments_started(const progress_board& board) override;
    void segments_ended() override;
    void single_started() override;
    void single_progress(std::uint64_t received) override;
    void single_ended() override;

    // Job control and window changes (the program's signal thread):
    // before the process stops, cursor and colours and input echo as they
    // were, and the cursor below the display...
    void stop_requested();
    // ... after it continues, a fresh display on the line the cursor is on
    // once the process is in the foreground...
    void continued();
    // ... and after the window changed, everything erased and drawn again
    // at the new size.
    void resized();

    // Where time is read, and the pause between two drawings of the
    // segmented display; tests step the one by hand and lengthen the other.
    using clock = std::chrono::steady_clock;
    clock::time_point (*now)() = &clock::now;
    std::chrono::milliseconds cycle_pause{1000};

private:
    enum class output { draw, lines, log };
    enum class phase { idle, segments, single };

    // These with mutex_ held.
    void cycle(bool final_cycle);
    bool may_draw();
    void take_anchor();
    void draw_segments(const std::string& figure);
    void draw_single();
    void draw_totals(int cols);
    void erase_totals();
    void rest();
    // The cursor below the display, and echo and cursor back; ended: the
    // round is over, and the live figures go (a stop keeps them, to be
    // drawn again after it).
    void leave(bool ended = false);
    void progress_due(std::uint64_t done, std::uint64_t total, std::uint64_t received);
    // These without.
    void run_thread();  // the drawings after the first, once a second
    void stop_thread();

    terminal& term_;
    std::ostream& log_;
    output output_ = output::log;
    speed_meter meter_;
    single_line line_;

    std::mutex mutex_;
    phase phase_ = phase::idle;
    bool anchored_ = false;      // a display stands below the anchor row
    bool suspended_ = false;     // the process is about to stop or stopped
    bool fresh_ = true;          // the next drawing erases and draws everything
    bool new_anchor_ = false;    // nothing drawn below the anchor yet
    bool figure_shown_ = false;  // the single stream's figure fits the window
    int anchor_row_ = 0;
    bool line_open_ = false;  // text without a line end stands on the terminal

    // The totals row: shown once the file is named; where it was last
    // written and how long, so a shorter text erases what is left of it.
    bool totals_on_ = false;
    std::string file_name_;
    time_left time_left_;
    cell totals_at_{-1, 0};
    int totals_length_ = 0;

    clock::time_point started_;
    double last_line_ = -1.0;  // seconds into the run of the last progress line
    std::uint64_t line_bytes_ = 0;
    clock::time_point line_time_;

    // The segmented rounds' display thread.
    std::condition_variable pause_cv_;
    bool done_ = false;
    std::thread thread_;
};

// The display of the run, as the signal thread reaches it: set while a
// console display exists (the last one made).
void display_stop_requested();
void display_continued();
void display_resized();

}  // namespace rapello
