// The display of a list of downloads: a totals row for the list and one row
// per running file on a terminal, progress lines and end lines elsewhere.
// Files report through counters their workers update; the display reads
// them on its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rapello/progress.h"
#include "rapello/terminal.h"
#include "rapello/totals.h"

namespace rapello {

// Where one file of a list stands.
enum class file_state : std::uint8_t {
    queued,   // not started yet
    running,  // probing or fetching
    saved,    // complete on disk
    failed,   // given up; its cause is in its end line
    skipped,  // not fetched: saved by an earlier run, or there already
};

// One file of a list as its worker reports it. The worker gives it to the
// engine as the download's observer, so the engine's reports (the rounds'
// boards, the single stream's bytes) become the file's counters; the setters
// cover what the engine does not say. Any thread may read it at any time.
class file_progress final : public download_observer {
public:
    // The name shown for the file, as it may be printed (control characters
    // made visible, as the single display's name is): a label until the
    // name it is saved under is known, then that name; empty shows none.
    void set_name(const std::string& name);
    // The file's length once the probe knows it; 0: unknown.
    void set_size(std::uint64_t size) { size_.store(size); }
    void set_state(file_state state) { state_.store(state); }

    std::string name() const;
    file_state state() const { return state_.load(); }
    // Bytes of the file in hand (an earlier run's included) and its length
    // (0: unknown).
    std::uint64_t done() const;
    std::uint64_t size() const;
    // Bytes that came in this run, from every round: what a speed counts.
    std::uint64_t fetched() const;

    // The engine's reports, on the worker's thread.
    void segments_started(const progress_board& board) override;
    void segments_ended() override;
    void single_started() override;
    void single_progress(std::uint64_t received) override;
    void single_ended() override;
    // A note about this file's run: left above the rows, after its name.
    void note(const std::string& text) override;
    // The notes told since the last call, oldest first.
    std::vector<std::string> take_notes();

private:
    // The sums of a round's board; with mutex_ held.
    void read_board(std::uint64_t& done, std::uint64_t& size, std::uint64_t& fetched) const;

    mutable std::mutex mutex_;  // the name, the board and the notes
    std::string name_;
    bool in_round_ = false;  // board_ is valid: a round runs
    progress_board board_;
    std::vector<std::string> notes_;
    std::atomic<file_state> state_{file_state::queued};
    std::atomic<std::uint64_t> size_{0};
    std::atomic<std::uint64_t> done_{0};          // as of the last round's end or stream byte
    std::atomic<std::uint64_t> fetched_{0};       // of rounds ended and the single stream
    std::atomic<std::uint64_t> single_bytes_{0};  // the single stream's bytes of this run
};

// The pieces of a running file's row, fitted to a width: the text before the
// bar, the bar, and the text after it ("name  [bar]  42 %  1.2 MiB/s  ETA
// 0:08"). Where the width is short the bar goes first, then the time left,
// then the speed, and the name is cut in its middle to what is left (never
// below a few characters); a size not known shows the bytes in hand instead
// of bar and percentage. Together never wider than width (0: as for a
// window of 80 columns).
struct file_row {
    std::string before;
    std::string bar;
    std::string after;
};
file_row file_row_text(const std::string& name, std::uint64_t done, std::uint64_t size,
                       std::uint64_t per_second, std::optional<std::uint64_t> seconds_left,
                       int width);
// The totals row of a list, fitted to width (0: any): "3 of 20 files  12.0
// MiB of 40.0 MiB  2.3 MiB/s  ETA 0:12", the sizes' total and the time left
// only where known; the time left goes first, then the speed, then the
// bytes.
std::string list_totals_text(int ended, int files, std::uint64_t done, std::uint64_t size,
                             bool size_known, std::uint64_t per_second,
                             std::optional<std::uint64_t> seconds_left, int width);
// A progress line of one file of a list, as the single download's lines
// name theirs: "rapello: NAME: 12.0 MiB of 64.0 MiB (18 %) at 8.1 MiB/s,
// 7.5 s, ETA 0:07" and a line end; elapsed counts from the file's start.
std::string file_progress_line(const std::string& name, std::uint64_t done, std::uint64_t size,
                               std::uint64_t per_second, double elapsed);

// What the program shows while a list downloads, by what the terminal is:
//  - a terminal that moves its cursor: the totals row and below it one row
//    per running file in the order they started, below the line where the
//    cursor stood; each file that ends leaves its line above the totals row
//    and the rows below move up; fitted to the window's height ("+K more"
//    for the running files it has no row for) and width, read each frame;
//    drawn once a second on a thread of its own, only in the foreground;
//  - a dumb terminal, a file or a pipe: a progress line per running file
//    now and then (on the terminal when it is one, else on the log stream),
//    and the end lines on the terminal as they come.
// Workers of the list call started and ended from their own threads. Where
// standard output carries a download's bytes, the display is given
// stderr_terminal(), and then nothing of it goes to standard output.
class batch_display {
public:
    explicit batch_display(terminal& term);
    batch_display(terminal& term, std::ostream& log);
    // Ends the drawing thread; without end, leaves the cursor below the rows
    // and gives it and the echo back.
    ~batch_display();
    batch_display(const batch_display&) = delete;
    batch_display& operator=(const batch_display&) = delete;

    // The list begins with files files: the first frame, and the thread
    // that draws the others.
    void begin(int files);
    // A file starts: it takes a row below the rows of the files running.
    // It must stay valid until ended returns for it.
    void started(file_progress& file);
    // A file is over (saved, failed or skipped, started or not): line, its
    // end ("saved 'a.iso': ..." or its failure), is left above the rows, its
    // row goes and its bytes count in the totals.
    void ended(file_progress& file, const std::string& line);
    // A line to leave above the rows that is no file's end.
    void line(const std::string& text);
    // The list is over: the rows go, and the cursor stands where they began,
    // visible, with the echo of input on, for the summary.
    void end();

    // Job control and window changes, as console_display has them.
    void stop_requested();
    void continued();
    void resized();

    using clock = std::chrono::steady_clock;
    clock::time_point (*now)() = &clock::now;
    std::chrono::milliseconds cycle_pause{1000};

private:
    enum class output { draw, lines, log };
    struct row {
        file_progress* file = nullptr;
        int color = 2;
        clock::time_point started;
        std::uint64_t last_fetched = 0;  // at the last frame
        clock::time_point last_time;
        std::uint64_t per_second = 0;
        time_left left;
        double last_line = -1.0;  // seconds after its start of its last progress line
        std::uint64_t line_fetched = 0;
        clock::time_point line_time;
    };

    // These with mutex_ held.
    // Samples the counters, leaves the files' notes above, and draws the
    // rows or writes the progress lines due.
    void frame();
    void sample(row& r, clock::time_point at);
    void sample_totals(clock::time_point at);
    std::uint64_t fetched_now() const;
    static std::string noted(file_progress& file, const std::string& text);
    // Lines above the rows: written now where that can be, else kept for
    // the next frame drawn (or the end).
    void leave_lines(const std::vector<std::string>& lines);
    void lines_due(clock::time_point at);
    bool may_draw();
    void take_anchor();
    void write_above(const std::string& text);
    void draw_rows(bool fresh);
    // The cursor below the rows, and echo and cursor back, for a stop.
    void leave();
    // These without.
    void run_thread();
    void stop_thread();

    terminal& term_;
    std::ostream& log_;
    output output_ = output::log;

    std::mutex mutex_;
    bool begun_ = false;
    bool over_ = false;
    int files_ = 0;
    int ended_ = 0;
    int next_color_ = 0;
    std::vector<row> rows_;
    std::vector<std::string> pending_;  // lines not yet written (not drawable then)

    // Bytes of the files ended, and the sizes known of those ended and of
    // those running, for the totals.
    std::uint64_t ended_done_ = 0;
    std::uint64_t ended_fetched_ = 0;
    int ended_sized_ = 0;
    std::uint64_t ended_size_ = 0;
    std::uint64_t last_fetched_ = 0;
    clock::time_point last_time_;
    std::uint64_t per_second_ = 0;
    time_left left_;

    bool anchored_ = false;
    bool suspended_ = false;
    int top_ = 0;         // the totals row: where the next end line goes
    int drawn_rows_ = 0;  // rows of the last frame, the totals row included
    int drawn_cols_ = -1;

    std::condition_variable pause_cv_;
    bool done_ = false;
    std::thread thread_;
};

// The list's display as the signal thread reaches it (the last one made).
void batch_display_stop_requested();
void batch_display_continued();
void batch_display_resized();

}  // namespace rapello
