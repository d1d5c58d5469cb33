// The display of a list: the totals row and the running files' rows on a
// terminal, progress lines and end lines elsewhere.
#include "rapello/batch_display.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rapello/bars.h"
#include "rapello/format.h"
#include "rapello/size_text.h"

namespace rapello {
namespace {

// The display the signal thread acts on. Never destroyed: the signal thread
// may still run while static objects are destroyed at exit.
std::mutex& registry_mutex() {
    static std::mutex* const mutex = new std::mutex;
    return *mutex;
}
batch_display* registered = nullptr;

double seconds_between(batch_display::clock::time_point from, batch_display::clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Shorter than this, an interval says more about when a frame happened to
// be drawn than about the transfers.
constexpr double shortest_measure = 0.2;

// Columns that keep the rows of one frame aligned: the widest speed
// ("1023.9 KiB/s"), bytes ("1023.9 MiB") and time left of under ten hours.
constexpr int speed_columns = 12;
constexpr int bytes_columns = 10;
constexpr int eta_columns = 9;
constexpr int percent_columns = 5;
// A name cut shorter than this says too little; the fields on its right go
// first.
constexpr int shortest_name = 8;
constexpr int shortest_bar = 10;
constexpr int widest_name = 40;
constexpr int widest_bar = 50;
// Where the width is not known, rows are made for the usual window.
constexpr int usual_width = 79;

std::string pad_left(const std::string& text, int width) {
    const int length = text_columns(text);
    return length >= width ? text
                           : std::string(static_cast<std::size_t>(width - length), ' ') + text;
}

std::string pad_right(const std::string& text, int width) {
    const int length = text_columns(text);
    return length >= width ? text
                           : text + std::string(static_cast<std::size_t>(width - length), ' ');
}

std::string percent_text(std::uint64_t done, std::uint64_t size) {
    // Whole per cents, rounded down: 100 only once it is all there.
    const std::uint64_t capped = done < size ? done : size;
    const auto percent = static_cast<unsigned>(static_cast<long double>(capped) * 100.0L /
                                               static_cast<long double>(size));
    return std::to_string(percent) + " %";
}

std::string rate_text(std::uint64_t per_second) { return size_text(per_second) + "/s"; }

}  // namespace

// --- one file's counters ------------------------------------------------------------

void file_progress::set_name(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = name;
}

std::string file_progress::name() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return name_;
}

void file_progress::read_board(std::uint64_t& done, std::uint64_t& size,
                               std::uint64_t& fetched) const {
    done = 0;
    size = 0;
    for (int i = 0; i < board_.count; ++i) {
        done += board_.parts[i].downloaded.load();
        size += board_.parts[i].total;
    }
    fetched = board_.total != nullptr ? board_.total->load() : 0;
}

std::uint64_t file_progress::done() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!in_round_) return done_.load();
    std::uint64_t done = 0;
    std::uint64_t size = 0;
    std::uint64_t fetched = 0;
    read_board(done, size, fetched);
    return done;
}

std::uint64_t file_progress::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (in_round_) {
        std::uint64_t done = 0;
        std::uint64_t size = 0;
        std::uint64_t fetched = 0;
        read_board(done, size, fetched);
        if (size > 0) return size;
    }
    return size_.load();
}

std::uint64_t file_progress::fetched() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint64_t round = 0;
    if (in_round_) {
        std::uint64_t done = 0;
        std::uint64_t size = 0;
        read_board(done, size, round);
    }
    return fetched_.load() + single_bytes_.load() + round;
}

void file_progress::segments_started(const progress_board& board) {
    std::lock_guard<std::mutex> lock(mutex_);
    board_ = board;
    in_round_ = true;
}

void file_progress::segments_ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!in_round_) return;
    std::uint64_t done = 0;
    std::uint64_t size = 0;
    std::uint64_t fetched = 0;
    read_board(done, size, fetched);
    done_.store(done);
    if (size > 0) size_.store(size);
    fetched_.store(fetched_.load() + fetched);
    in_round_ = false;
    board_ = progress_board{};
}

void file_progress::single_started() {
    std::lock_guard<std::mutex> lock(mutex_);
    single_bytes_.store(0);
}

void file_progress::single_progress(std::uint64_t received) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The single stream writes the file from its start.
    single_bytes_.store(received);
    done_.store(received);
}

void file_progress::single_ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    fetched_.store(fetched_.load() + single_bytes_.load());
    single_bytes_.store(0);
}

void file_progress::note(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    notes_.push_back(text);
}

std::vector<std::string> file_progress::take_notes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(notes_, {});
}

// --- texts ----------------------------------------------------------------------------

file_row file_row_text(const std::string& name, std::uint64_t done, std::uint64_t size,
                       std::uint64_t per_second, std::optional<std::uint64_t> seconds_left,
                       int width) {
    if (width <= 0) width = usual_width;
    const std::string speed = pad_left(rate_text(per_second), speed_columns);
    // The fields right of the name, fullest first; the bar takes what the
    // name leaves of the rest.
    std::vector<std::string> tails;
    if (size > 0) {
        const std::string percent = pad_left(percent_text(done, size), percent_columns);
        const std::string eta = pad_right(eta_text(seconds_left), eta_columns);
        tails = {percent + "  " + speed + "  " + eta, percent + "  " + speed, percent};
    } else {
        const std::string bytes = pad_left(size_text(done), bytes_columns);
        tails = {bytes + "  " + speed, bytes};
    }
    file_row row;
    const auto named = [&](int columns) {
        std::string shown = shorten_middle(name, columns);
        return pad_right(shown, columns);
    };
    if (size > 0) {
        // "name  bar tail": the name as long as it is, up to a third or so,
        // the bar the rest.
        const int tail = text_columns(tails[0]);
        const int room = width - tail - 3;
        if (room >= shortest_name + shortest_bar) {
            const int name_columns = std::min({widest_name, std::max(shortest_name, room / 2 + 2),
                                               std::max(shortest_name, text_columns(name))});
            const int bar = std::min(widest_bar, room - name_columns);
            const float fraction = static_cast<float>(
                static_cast<long double>(std::min(done, size)) / static_cast<long double>(size));
            row.before = named(name_columns) + "  ";
            row.bar = pbar_bar_text(fraction, bar);
            row.after = " " + tails[0];
            return row;
        }
    }
    for (const std::string& tail : tails) {
        const int name_columns = std::min(widest_name, width - text_columns(tail) - 2);
        if (name_columns >= shortest_name || &tail == &tails.back()) {
            if (name_columns < 1) {
                if (text_columns(tail) <= width) row.after = tail;
                return row;
            }
            const std::string shown = shorten_middle(name, name_columns);
            row.after = pad_right(shown, name_columns) + "  " + tail;
            if (text_columns(row.after) > width) row.after = tail;
            if (text_columns(row.after) > width) row.after.clear();
            return row;
        }
    }
    return row;
}

std::string list_totals_text(int ended, int files, std::uint64_t done, std::uint64_t size,
                             bool size_known, std::uint64_t per_second,
                             std::optional<std::uint64_t> seconds_left, int width) {
    std::vector<std::string> fields{std::to_string(ended) + " of " + std::to_string(files) +
                                    " files"};
    fields.push_back(size_known ? size_text(done) + " of " + size_text(size) : size_text(done));
    fields.push_back(rate_text(per_second));
    if (seconds_left) fields.push_back(eta_text(seconds_left));
    while (!fields.empty()) {
        std::string text;
        for (const std::string& field : fields) text += (text.empty() ? "" : "  ") + field;
        if (width <= 0 || text_columns(text) <= width) return text;
        fields.pop_back();
    }
    return {};
}

std::string file_progress_line(const std::string& name, std::uint64_t done, std::uint64_t size,
                               std::uint64_t per_second, double elapsed) {
    std::string text = progress_line(done, size, per_second, elapsed);
    if (size > 0) {
        std::optional<std::uint64_t> left;
        if (per_second > 0) left = ((size > done ? size - done : 0) + per_second - 1) / per_second;
        text.insert(text.size() - 1, ", " + eta_text(left));
    }
    if (!name.empty()) text.insert(std::string("rapello: ").size(), name + ": ");
    return text;
}

// --- the display ----------------------------------------------------------------------

batch_display::batch_display(terminal& term) : batch_display(term, std::cerr) {}

batch_display::batch_display(terminal& term, std::ostream& log) : term_(term), log_(log) {
    const terminal_style style = term.style();
    output_ = style.cursor ? output::draw : style.tty ? output::lines : output::log;
    last_time_ = now();
    std::lock_guard<std::mutex> lock(registry_mutex());
    registered = this;
}

batch_display::~batch_display() {
    {
        std::lock_guard<std::mutex> lock(registry_mutex());
        if (registered == this) registered = nullptr;
    }
    stop_thread();
    std::lock_guard<std::mutex> lock(mutex_);
    // Ended without end (a failure on the way): the cursor below the rows,
    // and the keyboard echoes again.
    if (anchored_ && !suspended_ && term_.foreground()) leave();
}

void batch_display::begin(int files) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        files_ = files;
        begun_ = true;
        over_ = false;
        done_ = false;
        last_time_ = now();
        frame();
    }
    thread_ = std::thread([this] { run_thread(); });
}

void batch_display::started(file_progress& file) {
    std::lock_guard<std::mutex> lock(mutex_);
    const clock::time_point at = now();
    row r;
    r.file = &file;
    r.color = pbar_color(2 + next_color_++);
    r.started = at;
    r.last_fetched = file.fetched();
    r.last_time = at;
    r.line_fetched = r.last_fetched;
    r.line_time = at;
    rows_.push_back(std::move(r));
    frame();
}

void batch_display::ended(file_progress& file, const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    const clock::time_point at = now();
    for (row& r : rows_) sample(r, at);
    sample_totals(at);
    std::vector<std::string> lines;
    for (const std::string& note : file.take_notes()) lines.push_back(noted(file, note));
    lines.push_back(line);
    const auto it =
        std::find_if(rows_.begin(), rows_.end(), [&](const row& r) { return r.file == &file; });
    // Its bytes stay in the totals as the bytes of an ended file.
    ended_done_ += file.done();
    ended_fetched_ += file.fetched();
    if (file.size() > 0) {
        ++ended_sized_;
        ended_size_ += file.size();
    }
    if (it != rows_.end()) rows_.erase(it);
    ++ended_;
    leave_lines(lines);
}

void batch_display::line(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    leave_lines({text});
}

void batch_display::end() {
    stop_thread();
    std::lock_guard<std::mutex> lock(mutex_);
    over_ = true;
    if (output_ == output::draw && anchored_ && !suspended_ && term_.foreground()) {
        for (const std::string& text : pending_) write_above(text);
        pending_.clear();
        // The summary comes where the rows were.
        move_cursor(term_, cell{top_, 0});
        term_.clear_below();
        term_.cursor_visible(true);
        term_.input_echo(true);
    } else {
        // Lines held back in the background are messages all the same.
        for (const std::string& text : pending_) term_.write(text + "\n");
        pending_.clear();
    }
    anchored_ = false;
}

void batch_display::stop_requested() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (output_ != output::draw || !begun_ || over_) return;
    if (anchored_ && !suspended_ && term_.foreground()) leave();
    suspended_ = true;
    anchored_ = false;
}

void batch_display::continued() {
    std::lock_guard<std::mutex> lock(mutex_);
    suspended_ = false;
    // Anchored: drawn afresh already, or never stopped that way (SIGSTOP).
    if (output_ != output::draw || !begun_ || over_ || anchored_) return;
    if (may_draw()) draw_rows(true);
}

void batch_display::resized() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (output_ != output::draw || !begun_ || over_ || !anchored_ || suspended_ ||
        !term_.foreground())
        return;
    // As the single display does: the cursor rests at the start of the
    // totals row, above every row drawn, and a terminal that rewraps keeps
    // it above whatever of the rows is still in view; the rows start again
    // on its line, erased from there down.
    top_ = term_.anchor();
    term_.erase_line();
    draw_rows(true);
}

std::string batch_display::noted(file_progress& file, const std::string& text) {
    const std::string name = file.name();
    return name.empty() ? text : name + ": " + text;
}

void batch_display::sample(row& r, clock::time_point at) {
    const std::uint64_t fetched = r.file->fetched();
    const double seconds = seconds_between(r.last_time, at);
    if (seconds >= shortest_measure) {
        r.per_second =
            rate_per_second(fetched >= r.last_fetched ? fetched - r.last_fetched : 0, seconds);
        r.last_fetched = fetched;
        r.last_time = at;
        r.left.sample(at, fetched);
    }
}

void batch_display::sample_totals(clock::time_point at) {
    const std::uint64_t fetched = fetched_now();
    const double seconds = seconds_between(last_time_, at);
    if (seconds >= shortest_measure) {
        per_second_ =
            rate_per_second(fetched >= last_fetched_ ? fetched - last_fetched_ : 0, seconds);
        last_fetched_ = fetched;
        last_time_ = at;
        left_.sample(at, fetched);
    }
}

std::uint64_t batch_display::fetched_now() const {
    std::uint64_t fetched = ended_fetched_;
    for (const row& r : rows_) fetched += r.file->fetched();
    return fetched;
}

void batch_display::frame() {
    const clock::time_point at = now();
    for (row& r : rows_) sample(r, at);
    sample_totals(at);
    std::vector<std::string> notes;
    for (row& r : rows_)
        for (const std::string& note : r.file->take_notes()) notes.push_back(noted(*r.file, note));
    if (!notes.empty()) {
        leave_lines(notes);
        return;
    }
    if (output_ != output::draw) {
        lines_due(at);
        return;
    }
    if (may_draw()) draw_rows(false);
}

void batch_display::leave_lines(const std::vector<std::string>& lines) {
    if (output_ != output::draw) {
        lines_due(now());
        for (const std::string& text : lines) term_.write(text + "\n");
        return;
    }
    pending_.insert(pending_.end(), lines.begin(), lines.end());
    if (may_draw()) draw_rows(true);
}

void batch_display::lines_due(clock::time_point at) {
    if (output_ == output::lines && !term_.foreground()) return;
    for (row& r : rows_) {
        const double elapsed = seconds_between(r.started, at);
        if (!progress_line_due(elapsed, r.last_line)) continue;
        const std::uint64_t fetched = r.file->fetched();
        const std::uint64_t speed =
            rate_per_second(fetched >= r.line_fetched ? fetched - r.line_fetched : 0,
                            seconds_between(r.line_time, at));
        const std::string text =
            file_progress_line(r.file->name(), r.file->done(), r.file->size(), speed, elapsed);
        r.last_line = elapsed;
        r.line_fetched = fetched;
        r.line_time = at;
        if (output_ == output::log) {
            log_ << text << std::flush;
        } else {
            term_.write(text);
        }
    }
}

bool batch_display::may_draw() {
    if (suspended_ || over_ || !begun_) return false;
    if (!term_.foreground()) {
        // In the background nothing is drawn; back in the foreground the
        // rows start afresh where the cursor is then.
        anchored_ = false;
        return false;
    }
    if (!anchored_) take_anchor();
    return true;
}

void batch_display::take_anchor() {
    // The rows start on the row after the cursor's, as the single display's
    // do: the cursor may stand after text of a line not ended.
    const int anchor_row = term_.anchor();
    top_ = anchor_row + 1;
    anchored_ = true;
    drawn_rows_ = 0;
    drawn_cols_ = -1;
    term_.cursor_visible(false);
    term_.input_echo(false);
}

void batch_display::write_above(const std::string& text) {
    move_cursor(term_, cell{top_, 0});
    // A line longer than the window wraps onto the rows below it: they are
    // erased first, and drawn again after it.
    term_.clear_below();
    term_.write(text + "\n");
    top_ = cursor_cell(term_).row;
    drawn_rows_ = 0;
}

void batch_display::draw_rows(bool fresh) {
    for (const std::string& text : pending_) write_above(text);
    if (!pending_.empty()) fresh = true;
    pending_.clear();
    int rows = 0;
    int cols = 0;
    term_.window(rows, cols);
    // The width is read each frame: a window made narrower without a
    // signal seen still gets rows that fit.
    if (cols != drawn_cols_) fresh = true;
    const int width = cols > 0 ? cols - 1 : 0;
    // Every row drawn is on the screen at once with the cursor's, so the
    // cursor can go back to the first of them.
    const int most = rows > 0 ? rows - 1 : INT_MAX;
    if (most < 1) return;
    const int running = static_cast<int>(rows_.size());
    int shown = running;
    int more = 0;
    if (1 + running > most) {
        shown = std::max(0, most - 2);
        more = running - shown;
        if (most < 2) more = 0;
    }

    // The totals: files ended of all, bytes, speed, and the time left for
    // the bytes the list has still to bring, files not yet sized counted at
    // the mean size of those that are.
    std::uint64_t done = ended_done_;
    std::uint64_t size = ended_done_;
    std::uint64_t left = 0;
    std::uint64_t sized_total = ended_size_;
    int sized = ended_sized_;
    for (const row& r : rows_) {
        const std::uint64_t file_done = r.file->done();
        const std::uint64_t file_size = r.file->size();
        done += file_done;
        size += file_size;
        if (file_size > 0) {
            ++sized;
            sized_total += file_size;
            left += file_size > file_done ? file_size - file_done : 0;
        }
    }
    const int unsized = files_ - ended_ - (sized - ended_sized_);
    const bool size_known = unsized == 0;
    std::optional<std::uint64_t> seconds;
    if (sized > 0) {
        left +=
            static_cast<std::uint64_t>(unsized) * (sized_total / static_cast<std::uint64_t>(sized));
        seconds = left_.seconds(fetched_now() + left);
    } else if (size_known) {
        seconds = left_.seconds(fetched_now());
    }

    if (fresh) {
        move_cursor(term_, cell{top_, 0});
        term_.clear_below();
    }
    const auto start_row = [&](int index) {
        move_cursor(term_, cell{top_ + index, 0});
        if (!fresh) term_.erase_line();
    };
    start_row(0);
    term_.write(
        list_totals_text(ended_, files_, done, size, size_known, per_second_, seconds, width));
    for (int i = 0; i < shown; ++i) {
        row& r = rows_[static_cast<std::size_t>(i)];
        const std::uint64_t file_size = r.file->size();
        const std::uint64_t file_done = r.file->done();
        std::optional<std::uint64_t> file_left;
        if (file_size > 0)
            file_left = r.left.seconds(r.last_fetched +
                                       (file_size > file_done ? file_size - file_done : 0));
        const file_row text =
            file_row_text(r.file->name(), file_done, file_size, r.per_second, file_left, width);
        start_row(1 + i);
        term_.write(text.before);
        if (!text.bar.empty()) {
            term_.color(static_cast<std::uint16_t>(r.color));
            term_.write(text.bar);
            term_.color(7);
        }
        term_.write(text.after);
    }
    int drawn = 1 + shown;
    if (more > 0) {
        start_row(drawn++);
        const std::string text = "+" + std::to_string(more) + " more";
        if (width <= 0 || text_columns(text) <= width) term_.write(text);
    }
    if (!fresh && drawn < drawn_rows_) {
        // Fewer rows than the last frame: the ones left below go.
        move_cursor(term_, cell{top_ + drawn, 0});
        term_.clear_below();
    }
    drawn_rows_ = drawn;
    drawn_cols_ = cols;
    // Between frames the cursor rests at the start of the totals row.
    move_cursor(term_, cell{top_, 0});
}

void batch_display::leave() {
    move_cursor(term_, cell{top_ + drawn_rows_, 0});
    term_.cursor_visible(true);
    term_.input_echo(true);
}

void batch_display::run_thread() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        pause_cv_.wait_for(lock, cycle_pause, [this] { return done_; });
        if (done_) return;
        frame();
    }
}

void batch_display::stop_thread() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    pause_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void batch_display_stop_requested() {
    std::lock_guard<std::mutex> lock(registry_mutex());
    if (registered != nullptr) registered->stop_requested();
}

void batch_display_continued() {
    std::lock_guard<std::mutex> lock(registry_mutex());
    if (registered != nullptr) registered->continued();
}

void batch_display_resized() {
    std::lock_guard<std::mutex> lock(registry_mutex());
    if (registered != nullptr) registered->resized();
}

}  // namespace rapello
