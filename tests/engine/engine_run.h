// The engine run in the test process into a fresh file of its own, with an
// observer that remembers what it was told: what the engine tests share.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "fault_server.h"
#include "files.h"
#include "rapello/engine.h"
#include "rapello/file_system.h"
#include "socket.h"
#include "test_settings.h"

namespace rapello {

// A region's state as a display reads it; attempt and limit while it waits.
struct part_look {
    part_state state = part_state::none;
    int attempt = 0;
    int limit = 0;
    friend bool operator<(const part_look& a, const part_look& b) {
        return std::tie(a.state, a.attempt, a.limit) < std::tie(b.state, b.attempt, b.limit);
    }
    friend bool operator==(const part_look& a, const part_look& b) { return !(a < b) && !(b < a); }
};

// For gtest's messages: "waiting 2/5", "stalled", "none".
inline void PrintTo(const part_look& l, std::ostream* os) {
    const char* names[] = {"none", "stalled", "waiting"};
    *os << names[static_cast<int>(l.state)];
    if (l.state == part_state::waiting) *os << " " << l.attempt << "/" << l.limit;
}

inline part_look look_at(const progress__& part) {
    const part_state state = part.state.load();
    if (state != part_state::waiting) return part_look{state, 0, 0};
    return part_look{state, part.attempt.load(), part.attempt_limit.load()};
}

// Remembers what the engine told it and checks the board while it is valid.
class recording_observer final : public download_observer {
public:
    void segments_started(const progress_board& board) override {
        {
            std::lock_guard<std::mutex> lock(board_mu_);
            board_ = board;
        }
        counts.push_back(board.count);
        initial_bars.clear();
        for (int i = 0; i < board.count; ++i)
            initial_bars.push_back(board.parts[i].downloaded.load());
    }
    void note(const std::string& text) override { notes.push_back(text); }
    void segments_ended() override {
        // The last look at the bars, while the board is still valid.
        final_bars.clear();
        final_states.clear();
        for (int i = 0; i < board_.count; ++i) {
            final_bars.push_back({board_.parts[i].downloaded.load(), board_.parts[i].total});
            final_states.push_back(look_at(board_.parts[i]));
        }
        ++rounds_ended;
        std::lock_guard<std::mutex> lock(board_mu_);
        board_ = progress_board{};
    }
    void single_started() override { ++singles; }
    void single_progress(std::uint64_t received) override { single_received = received; }

    // What the engine has taken in of a region so far, read from another
    // thread while the round runs; 0 outside a round.
    std::uint64_t received(int part) const {
        std::lock_guard<std::mutex> lock(board_mu_);
        return part < board_.count ? board_.parts[part].downloaded.load() : 0;
    }
    // A region's state now, read the same way; none outside a round.
    part_look look(int part) const {
        std::lock_guard<std::mutex> lock(board_mu_);
        return part < board_.count ? look_at(board_.parts[part]) : part_look{};
    }

    std::vector<int> counts;
    std::vector<std::uint64_t> initial_bars;
    std::vector<std::string> notes;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> final_bars;
    std::vector<part_look> final_states;
    int rounds_ended = 0;
    int singles = 0;
    // What the single stream has received so far, read from another thread.
    std::atomic<std::uint64_t> single_received{0};

private:
    mutable std::mutex board_mu_;
    progress_board board_;
};

// A run of the engine into a fresh file of its own.
class engine_run {
public:
    explicit engine_run(const std::string& url, int parts) {
        path_ = dir_.file("out");
        fd_ = sys::create_new(path_);
        request.url = url;
        request.file = fd_;
        request.parts = parts;
        request.transfer.limits = rapello_test::fast_limits();
        request.stop = &stop;
        request.wake_fd = wake_.engine_fd();
    }
    ~engine_run() {
        if (fd_ >= 0) sys::close_file(fd_);
    }
    engine_run(const engine_run&) = delete;
    engine_run& operator=(const engine_run&) = delete;

    download_outcome run() { return run_download(request, observer); }
    // Stops a run going on in another thread, as a signal handler does.
    void interrupt(int sig) {
        stop.store(sig);
        wake_.raise();
    }
    std::string file() const { return rapello_test::read_file(path_); }
    const std::string& path() const { return path_; }

    download_request request;
    recording_observer observer;
    std::atomic<int> stop{0};

private:
    rapello_test::scoped_temp_dir dir_;
    std::string path_;
    int fd_ = -1;
    rapello_test::net::wake_signal wake_;
};

// A lead_gate whose came() asks the run that `run` points at (set it once
// the run exists); by default, whether the program has had bytes of every
// part but the first.
struct run_gate {
    run_gate(int others, std::function<bool(const engine_run&)> came)
        : gate(others, [this, came = std::move(came)](const rapello_test::connection&) {
              const engine_run* r = run.load();
              return r != nullptr && came(*r);
          }) {}
    explicit run_gate(int parts) : run_gate(parts - 1, parts_came(parts)) {}
    static std::function<bool(const engine_run&)> parts_came(int parts) {
        return [parts](const engine_run& r) {
            for (int i = 1; i < parts; ++i)
                if (r.observer.received(i) == 0) return false;
            return true;
        };
    }
    rapello_test::resource_options options(rapello_test::resource_options opts = {}) {
        return gate.options(std::move(opts));
    }
    std::atomic<engine_run*> run{nullptr};
    rapello_test::lead_gate gate;
};

// The Range of a download's first request when more than one part is
// asked for: the probe asks for the first mebibyte, and the first part's
// transfer goes on from its answer.
inline const std::string first_request_range = "bytes=0-1048575";

// The first and last byte a single range "bytes=a-b" or "bytes=a-" asks for
// of size bytes, for a handler that answers by hand.
struct asked_bytes {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t length() const { return last - first + 1; }
    // "a-b/size", as Content-Range gives it after "bytes ".
    std::string content_range(std::uint64_t size) const {
        return std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
    }
};
inline asked_bytes bytes_asked(const std::string& range, std::uint64_t size) {
    const std::size_t dash = range.find('-');
    asked_bytes asked;
    asked.first = std::stoull(range.substr(6, dash - 6));
    asked.last = dash + 1 == range.size() ? size - 1 : std::stoull(range.substr(dash + 1));
    return asked;
}

inline std::string failure_text(const download_outcome& outcome) {
    std::string text = outcome.cause;
    for (const region_failure& f : outcome.failures) text += "; " + f.cause;
    return text;
}

}  // namespace rapello
