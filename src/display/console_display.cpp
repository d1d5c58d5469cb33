// The program's display of a download: what the engine reports, drawn on one
// terminal, or written as progress lines where nothing can be drawn.
#include "rapello/console_display.h"

#include <chrono>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "rapello/bars.h"
#include "rapello/format.h"

namespace rapello {
namespace {

// The display the signal thread acts on. Never destroyed: the signal thread
// may still run while static objects are destroyed at exit.
std::mutex& registry_mutex() {
    static std::mutex* const mutex = new std::mutex;
    return *mutex;
}
console_display* registered = nullptr;

double seconds_between(console_display::clock::time_point from,
                       console_display::clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

console_display::console_display(terminal& term) : console_display(term, std::cerr) {}

console_display::console_display(terminal& term, std::ostream& log)
    : term_(term), log_(log), meter_(term), line_(term) {
    const terminal_style style = term.style();
    output_ = style.cursor ? output::draw : style.tty ? output::lines : output::log;
    started_ = now();
    line_time_ = started_;
    std::lock_guard<std::mutex> lock(registry_mutex());
    registered = this;
}

console_display::~console_display() {
    {
        std::lock_guard<std::mutex> lock(registry_mutex());
        if (registered == this) {
            registered = nullptr;
        }
    }
    stop_thread();
    std::lock_guard<std::mutex> lock(mutex_);
    if (anchored_ && term_.foreground()) {
        // Ended in the middle of a round: the keyboard echoes again at least.
        term_.cursor_visible(true);
        term_.input_echo(true);
    }
}

void console_display::begin() {
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = now();
    line_time_ = started_;
}

void console_display::describe(const std::string& file_name) {
    std::lock_guard<std::mutex> lock(mutex_);
    file_name_ = file_name;
    totals_on_ = true;
}

void console_display::segments_started(const progress_board& board) {
    stop_thread();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        phase_ = phase::segments;
        meter_.take(board, now());
        time_left_.clear();
        totals_at_ = cell{-1, 0};
        totals_length_ = 0;
        line_bytes_ = 0;
        line_time_ = now();
        // Every round starts on the line the cursor is on then: a later
        // round comes after notes written to standard error.
        anchored_ = false;
        // On a dumb terminal the first progress line comes after a line end,
        // as the bars come below a blank row: the cursor may stand after a
        // prompt's text.
        line_open_ = output_ == output::lines;
        done_ = false;
        // The first drawing comes before the engine goes on, so it shows
        // the round as it starts, before any byte of it has arrived.
        cycle(false);
    }
    thread_ = std::thread([this] { run_thread(); });
}

void console_display::segments_ended() {
    stop_thread();
    std::lock_guard<std::mutex> lock(mutex_);
    if (output_ == output::draw && anchored_ && !suspended_ && term_.foreground()) {
        leave(true);
    }
    anchored_ = false;
    phase_ = phase::idle;
}

void console_display::single_started() {
    std::lock_guard<std::mutex> lock(mutex_);
    phase_ = phase::single;
    line_bytes_ = 0;
    line_time_ = now();
    anchored_ = false;
    switch (output_) {
        case output::draw:
            if (may_draw()) {
                draw_single();
            }
            break;
        case output::lines:
            if (term_.foreground()) {
                term_.write(single_line::label());
                line_open_ = true;
            }
            break;
        case output::log:
            // The label is one of the program's messages; only the figures
            // are left out of a file.
            term_.write(single_line::label());
            break;
    }
}

void console_display::single_progress(std::uint64_t received) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (phase_ != phase::single) {
        return;
    }
    const bool new_figure = line_.update(received, now());
    if (output_ != output::draw) {
        progress_due(received, 0, received);
        return;
    }
    if ((new_figure || !anchored_) && may_draw()) {
        draw_single();
    }
}

void console_display::single_ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (output_ == output::draw && anchored_ && !suspended_ && term_.foreground()) {
        leave();
    }
    anchored_ = false;
    phase_ = phase::idle;
}

void console_display::stop_requested() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (output_ != output::draw || phase_ == phase::idle) {
        return;
    }
    if (anchored_ && !suspended_ && term_.foreground()) {
        // The shell's messages and whatever runs meanwhile go below the
        // display, with the cursor and the keyboard's echo as they were.
        leave();
    }
    suspended_ = true;
    anchored_ = false;
}

void console_display::continued() {
    std::lock_guard<std::mutex> lock(mutex_);
    suspended_ = false;
    if (output_ != output::draw || phase_ == phase::idle || anchored_) {
        // Anchored: drawn afresh already (the signal thread goes on right
        // after the stop it made), or never stopped that way (SIGSTOP): the
        // display goes on where it is.
        return;
    }
    if (may_draw()) {
        if (phase_ == phase::segments) {
            draw_segments(meter_.last_speed.empty() ? speed_text(0) : meter_.last_speed);
        } else {
            draw_single();
        }
    }
}

void console_display::resized() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (output_ != output::draw || phase_ == phase::idle || !anchored_ || suspended_ ||
        !term_.foreground()) {
        return;
    }
    // A terminal that rewraps lines when it gets narrower may have moved
    // the rows of the display, so they are not sought where they were. The
    // cursor stood at the start of the anchor row, above everything drawn;
    // a rewrapping terminal keeps it on that line, or, when the longer
    // lines below have pushed that line off the top, puts it at the top of
    // the screen: above everything of the display still in view, either way.
    // So the display starts again on the cursor's line, erased from there
    // down (the anchor row holds nothing of the program's: the run started
    // at its first column). The row itself is erased on its own: erasing
    // from the top of the screen to its end would make some terminals keep
    // the screen's rows in their history first.
    anchor_row_ = term_.anchor();
    term_.erase_line();
    fresh_ = true;
    new_anchor_ = false;
    if (phase_ == phase::segments) {
        draw_segments(meter_.last_speed.empty() ? speed_text(0) : meter_.last_speed);
    } else {
        draw_single();
    }
}

bool console_display::may_draw() {
    if (suspended_) {
        return false;
    }
    if (!term_.foreground()) {
        // In the background (started with &, or continued with bg): nothing
        // is drawn, and once in the foreground again the display starts
        // afresh where the cursor is then.
        anchored_ = false;
        return false;
    }
    if (!anchored_) {
        take_anchor();
    }
    return true;
}

void console_display::take_anchor() {
    anchor_row_ = term_.anchor();
    anchored_ = true;
    fresh_ = true;
    new_anchor_ = true;
    term_.cursor_visible(false);
    term_.input_echo(false);
}

void console_display::cycle(bool final_cycle) {
    if (output_ != output::draw) {
        if (!final_cycle) {
            progress_due(meter_.done_bytes(), meter_.total_bytes(), meter_.received());
        }
        return;
    }
    if (!may_draw()) {
        return;
    }
    time_left_.sample(now(), meter_.done_bytes());
    // The final drawing would measure only a fraction of a second, so it
    // repeats the figure of the last full cycle.
    std::string figure = final_cycle ? meter_.last_speed : meter_.measure(now());
    if (figure.empty()) {
        figure = speed_text(0);
    }
    draw_segments(figure);
}

void console_display::draw_segments(const std::string& figure) {
    int rows = 0;
    int cols = 0;
    term_.window(rows, cols);
    const display_layout layout = choose_layout(meter_.part_count(), rows, cols);
    if (fresh_ || !(layout == meter_.layout)) {
        meter_.start = cell{anchor_row_, 0};
        meter_.lay_out(layout);
        // Whatever an earlier drawing left goes first: bars of another
        // width or form, and the pieces a narrower window wrapped them into.
        move_cursor(term_, cell{anchor_row_ + 1, 0});
        term_.clear_below();
        // The rows the display takes come onto the screen at once.
        move_cursor(term_, cell{anchor_row_ + layout.rows - 1, 0});
        fresh_ = false;
        new_anchor_ = false;
        totals_at_ = cell{-1, 0};
        totals_length_ = 0;
    }
    meter_.draw(figure, now());
    if (totals_on_) {
        draw_totals(cols);
    }
    rest();
}

void console_display::draw_totals(int cols) {
    const display_layout& layout = meter_.layout;
    if (layout.form == display_form::none) {
        return;
    }
    const std::uint64_t done = meter_.done_bytes();
    const std::uint64_t total = meter_.total_bytes();
    const std::string eta = eta_text(time_left_.seconds(total));
    // Right of the speed figure's widest text, so the figure never moves;
    // where that leaves too little room for the figures, on the blank row
    // below the bars, which the full form keeps anyway.
    cell at{meter_.figure_at.row, layout.speed_col + widest_figure + 2};
    int width = cols > 0 ? cols - 1 - at.col : 0;
    const std::string figures = totals_text(done, total, eta, std::string(), 0);
    if (cols > 0 && static_cast<int>(figures.size()) > width && layout.form == display_form::full) {
        at = cell{meter_.start.row + 3 + meter_.part_count(), 0};
        width = cols - 1;
    }
    std::string text = totals_text(done, total, eta, file_name_, width);
    if (at.row != totals_at_.row || at.col != totals_at_.col) erase_totals();
    const int length = text_columns(text);
    if (length < totals_length_) {
        text.append(static_cast<std::size_t>(totals_length_ - length), ' ');
    }
    if (!text.empty()) {
        move_cursor(term_, at);
        term_.write(text);
    }
    totals_at_ = at;
    totals_length_ = length;
}

// Blanks the totals row where it was last written; nothing stands there then.
void console_display::erase_totals() {
    if (totals_at_.row >= 0 && totals_length_ > 0) {
        move_cursor(term_, totals_at_);
        term_.write(std::string(static_cast<std::size_t>(totals_length_), ' '));
    }
    totals_at_ = cell{-1, 0};
    totals_length_ = 0;
}

void console_display::draw_single() {
    int rows = 0;
    int cols = 0;
    term_.window(rows, cols);
    if (fresh_) {
        if (new_anchor_) {
            term_.write(single_line::label());
        } else {
            move_cursor(term_, cell{anchor_row_ + 1, 0});
            term_.clear_below();
            // The label without its line end: the line is there already.
            term_.write(single_line::label() + 1);
        }
        line_.figure_at = cursor_cell(term_);
        fresh_ = false;
        new_anchor_ = false;
    }
    figure_shown_ = !line_.last_figure.empty() && (cols <= 0 || line_.end_col() <= cols - 1);
    if (figure_shown_) {
        line_.draw();
    }
    rest();
}

void console_display::rest() {
    // Between drawings the cursor stands at the start of the anchor row,
    // above everything drawn: when a narrower window wraps the long lines
    // below it, that row keeps its place relative to the cursor, so the
    // display is found again; and a process continued without anything
    // printed meanwhile draws over its own display.
    move_cursor(term_, cell{anchor_row_, 0});
}

void console_display::leave(bool ended) {
    cell below;
    if (phase_ == phase::segments) {
        // The summary line says it all once the run is over; a time left
        // of 0:00 would only stand in the way.
        erase_totals();
        if (ended && meter_.layout.form != display_form::none) {
            // Nor does the speed figure: it is the pace of the last second
            // or so (0 kB/s for a run shorter than a drawing), which reads
            // as a second, contradicting figure beside the summary's mean.
            move_cursor(term_, cell{meter_.figure_at.row, 0});
            term_.erase_line();
        }
        below.row = meter_.end_row;
    } else {
        below.row = line_.figure_at.row;
        below.col = figure_shown_ ? line_.end_col() : line_.figure_at.col;
    }
    move_cursor(term_, below);
    term_.cursor_visible(true);
    term_.input_echo(true);
}

void console_display::progress_due(std::uint64_t done, std::uint64_t total,
                                   std::uint64_t received) {
    const clock::time_point at = now();
    const double elapsed = seconds_between(started_, at);
    if (!progress_line_due(elapsed, last_line_)) {
        return;
    }
    const std::uint64_t bytes = received >= line_bytes_ ? received - line_bytes_ : 0;
    const std::uint64_t speed = rate_per_second(bytes, seconds_between(line_time_, at));
    std::string text = progress_line(done, total, speed, elapsed);
    if (totals_on_) {
        // The name first, so a log of several downloads reads by file; the
        // time left from the speed since the last line.
        std::optional<std::uint64_t> left;
        if (speed > 0) {
            left = ((total > done ? total - done : 0) + speed - 1) / speed;
        }
        if (total > 0) {
            text.insert(text.size() - 1, ", " + eta_text(left));
        }
        if (!file_name_.empty()) {
            text.insert(std::string("rapello: ").size(), file_name_ + ": ");
        }
    }
    last_line_ = elapsed;
    line_bytes_ = received;
    line_time_ = at;
    if (output_ == output::log) {
        log_ << text << std::flush;
        return;
    }
    if (!term_.foreground()) {
        return;
    }
    if (line_open_) {
        term_.write("\n");
        line_open_ = false;
    }
    term_.write(text);
}

void console_display::run_thread() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        pause_cv_.wait_for(lock, cycle_pause, [this] { return done_; });
        // Done makes this the last cycle: it draws the bars with their
        // final values once more and then the thread ends.
        const bool final_cycle = done_;
        cycle(final_cycle);
        if (final_cycle) {
            return;
        }
    }
}

void console_display::stop_thread() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    pause_cv_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void display_stop_requested() {
    std::lock_guard<std::mutex> lock(registry_mutex());
    if (registered != nullptr) {
        registered->stop_requested();
    }
}

void display_continued() {
    std::lock_guard<std::mutex> lock(registry_mutex());
    if (registered != nullptr) {
        registered->continued();
    }
}

void display_resized() {
    std::lock_guard<std::mutex> lock(registry_mutex());
    if (registered != nullptr) {
        registered->resized();
    }
}

}  // namespace rapello
