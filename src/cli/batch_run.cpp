// A list of files in one run: a queue of --jobs files at once, each
// downloaded as the single download does it (download_file), each telling
// the list instead of the terminal; the list's record then knows the saved
// files, and the summary and the status close the run.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "download.h"
#include "rapello/batch.h"
#include "rapello/batch_display.h"
#include "rapello/cli.h"
#include "rapello/name_plan.h"
#include "rapello/paths.h"
#include "rapello/pool.h"
#include "rapello/terminal.h"
#include "rapello/transfer.h"

namespace rapello {

namespace {

// A file of a list says nothing as it runs: what it said is kept in its
// result (download_file records it) for its end line and the summary.
class list_sink final : public report_sink {
public:
    void message(const char* /*text*/) override {}
    void cause(const std::string& /*line*/) override {}
    void note(const std::string& /*line*/) override {}
};

// Why a file failed, in one line: the first cause it gave, else its
// message without its blank lines and tabs.
std::string failure_cause(const file_result& got) {
    if (!got.causes.empty()) return got.causes.front();
    std::string message = got.message;
    message.erase(std::remove_if(message.begin(), message.end(),
                                 [](char c) { return c == '\n' || c == '\t'; }),
                  message.end());
    return message.empty() ? std::string("did not complete") : message;
}

class list_run {
public:
    list_run(const request& req, const transfer_settings& settings, std::vector<batch_item> items)
        : req_(req),
          settings_(settings),
          items_(std::move(items)),
          wishes_(name_wishes(items_)),
          plan_(wishes_),
          results_(items_.size()) {}

    int run() {
        std::vector<std::size_t> queue;
        std::map<std::string, std::vector<saved_entry>> records;
        for (std::size_t i = 0; i < items_.size(); ++i) {
            item_result& ended = results_[i];
            ended.line = items_[i].line;
            ended.listed = items_[i].listed;
            ended.url = items_[i].url;
            ended.end = item_end::stopped;  // until it ends otherwise
            planned_.push_back(plan_.path(i));
            if (to_stdout()) {
                queue.push_back(i);
                continue;
            }
            // Before any request: a file the same command saved already is
            // not asked for again.
            const std::string folder = saved_folder(planned_[i]);
            auto found = records.find(folder);
            if (found == records.end()) found = records.emplace(folder, read_saved(folder)).first;
            const saved_check check = check_saved(found->second, items_[i].url, planned_[i]);
            if (check.state == saved_state::saved) {
                ended.end = item_end::skipped;
                ended.name = check.path;
                continue;
            }
            queue.push_back(i);
        }
        // Standard output takes the files one after the other, in the
        // list's order: their bytes cannot be interleaved.
        const std::size_t jobs =
            to_stdout() ? 1
                        : std::min<std::size_t>(
                              {static_cast<std::size_t>(req_.opts.jobs),
                               static_cast<std::size_t>(req_.opts.max_connections), queue.size()});
        register_restorers();
        // libcurl set up once, before any worker runs, and kept up between
        // files: its global set-up and clean-up are no calls to make while
        // other threads transfer.
        const curl_global libcurl;
        // Every file's connections come from one budget, and a kept-alive
        // one serves the next file of its host.
        connection_pool pool({req_.opts.max_connections, req_.opts.max_per_host});
        pool_ = &pool;
        // A quiet list draws nothing. Standard output may carry the bytes,
        // or be a log: the display then goes to standard error, where the
        // single download's lines and causes go, and standard output keeps
        // the summary alone.
        std::optional<batch_display> display;
        if (!req_.opts.quiet) {
            if (to_stdout() || !stdout_terminal().style().tty)
                display.emplace(stderr_terminal(), std::cerr);
            else
                display.emplace(stdout_terminal());
            display_ = &*display;
            display->begin(static_cast<int>(items_.size()));
        }
        for (std::size_t i = 0; i < items_.size(); ++i) {
            if (results_[i].end != item_end::skipped) continue;
            file_progress& file = progress_[i];
            file.set_name(printable(results_[i].name));
            file.set_state(file_state::skipped);
            end_line(i, "'" + results_[i].name + "' was saved already: not downloaded");
        }
        set_transfer_phase(true);
        std::atomic<std::size_t> next{0};
        const auto work = [&] {
            for (;;) {
                // Ctrl-C stops the running files and starts no other.
                if (interrupted.load() != 0) return;
                const std::size_t k = next.fetch_add(1);
                if (k >= queue.size()) return;
                run_item(queue[k]);
            }
        };
        std::vector<std::thread> workers;
        for (std::size_t n = 1; n < jobs; ++n) workers.emplace_back(work);
        work();
        for (std::thread& worker : workers) worker.join();
        set_transfer_phase(false);
        if (display) display->end();
        display_ = nullptr;
        pool_ = nullptr;

        // Standard output may carry the files' bytes.
        std::ostream& out = to_stdout() ? std::cerr : std::cout;
        // Said as a single download says it, on a line of its own after
        // the terminal's ^C.
        if (interrupted.load() != 0) out << "\n\tInterrupted...\n";
        out << batch_summary(results_, req_.opts.quiet) << std::flush;
        return batch_status(results_, interrupted.load());
    }

private:
    bool to_stdout() const { return req_.path == "-"; }

    void run_item(std::size_t i) {
        request one = items_[i].req;
        // A name the list gives is the plan's (another line may have had it
        // first); a name from the server is placed by the plan once known.
        if (!wishes_[i].name.empty() && !to_stdout()) {
            one.path = planned_[i];
            one.path_given = true;
        }
        item_result& ended = results_[i];
        file_progress& file = progress_[i];
        // The file's first connection waits for room in the budget.
        transfer_settings settings = settings_;
        std::unique_ptr<pool_grant> grant = pool_->join(one.url, one.threads, &interrupted);
        if (!grant) return;  // stopped while it waited
        grant->attach(settings);
        // Until the server has named it, the row shows the plan's name.
        file.set_name(printable(std::filesystem::u8path(planned_[i]).filename().u8string()));
        file.set_state(file_state::running);
        if (display_ != nullptr) display_->started(file);
        list_sink sink;
        file_hooks hooks;
        hooks.view = &file;
        hooks.place = [this, i](const std::string& name) { return plan_.reserve(i, name); };
        hooks.named = [&file](const std::string& shown, std::uint64_t size) {
            file.set_name(shown);
            file.set_size(size);
        };
        const file_result got = download_file(one, settings, sink, hooks);
        // Its connections go to the files still running.
        grant.reset();

        ended.name = got.output;
        std::string line;
        if (got.status == exit_ok) {
            ended.end = got.skipped && !got.saved ? item_end::skipped : item_end::saved;
            file.set_state(ended.end == item_end::saved ? file_state::saved : file_state::skipped);
            if (got.saved && !got.output.empty() && !to_stdout()) remember(i, got);
            line = said_line(got, "saved '");
            if (line.empty()) line = "saved '" + got.output + "'";
        } else if (got.status > 128 && interrupted.load() != 0) {
            ended.end = item_end::stopped;
            file.set_state(file_state::failed);
            line = said_line(got, "the same command ");
        } else {
            ended.end = item_end::failed;
            ended.cause = failure_cause(got);
            file.set_state(file_state::failed);
            line = "failed: " + url_without_credentials(ended.url) + ": " + ended.cause;
        }
        if (ended.end == item_end::failed || !req_.opts.quiet) end_line(i, line);
    }

    // The line the file said that begins with start ("saved '", its summary);
    // empty when none does.
    static std::string said_line(const file_result& got, const std::string& start) {
        for (const std::string& line : got.causes)
            if (line.rfind(start, 0) == 0) return line;
        return std::string();
    }

    // The saved file goes into its folder's record, for the same command to
    // know it; one the record misses is downloaded again then, into a new
    // name, and the user is told so now.
    void remember(std::size_t i, const file_result& got) {
        result<saved_entry> entry =
            saved_now(items_[i].url, planned_[i], got.output, got.validator);
        result<void> kept =
            entry ? record_saved(saved_folder(planned_[i]), *entry) : result<void>(entry.error());
        if (kept) return;
        const error& fault = kept.error();
        const std::string line =
            "cannot record '" + got.output + "' as saved (" +
            (fault.text.empty() ? std::string(std::strerror(fault.code)) : fault.text) +
            "): the same command downloads it again";
        if (display_ != nullptr) {
            display_->line(printable(line));
            return;
        }
        const std::lock_guard<std::mutex> lock(lines_);
        report_cause(line);
    }

    // The line a file leaves as it ends, above the rows of the others (a
    // quiet list has no display: there the line is a cause).
    void end_line(std::size_t i, const std::string& line) {
        if (display_ != nullptr) {
            display_->ended(progress_[i], printable(line));
            return;
        }
        if (line.empty()) return;
        const std::lock_guard<std::mutex> lock(lines_);
        report_cause(line);
    }

    const request& req_;
    const transfer_settings& settings_;
    const std::vector<batch_item> items_;
    const std::vector<name_wish> wishes_;
    name_plan plan_;
    std::vector<std::string> planned_;  // the plan's path of each file, before any request
    std::vector<item_result> results_;
    // Each file's counters, read by the display; they outlive every worker.
    std::vector<file_progress> progress_ = std::vector<file_progress>(items_.size());
    connection_pool* pool_ = nullptr;
    batch_display* display_ = nullptr;  // null: a quiet list
    std::mutex lines_;
};

}  // namespace

int download_list(const request& req, const std::vector<batch_item>& items,
                  const transfer_settings& settings) {
    list_run run(req, settings, items);
    return run.run();
}

}  // namespace rapello
