// A list of files in one run: a queue of --jobs files at once, each
// downloaded as the single download does it (download_file), each telling
// the list instead of the terminal; the list's record then knows the saved
// files, and the summary and the status close the run.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "download.h"
#include "rapello/batch.h"
#include "rapello/cli.h"
#include "rapello/name_plan.h"
#include "rapello/paths.h"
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

// Draws nothing: without a terminal display of the list, a file's end is
// its one line.
class silent_view final : public download_observer {};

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
        set_transfer_phase(true);
        std::atomic<std::size_t> next{0};
        const auto work = [&] {
            for (;;) {
                // Ctrl-C stops the running files and starts no other.
                if (interrupted.load() != 0) return;
                const std::size_t k = next.fetch_add(1);
                if (k >= queue.size()) return;
                run_item(queue[k], jobs);
            }
        };
        std::vector<std::thread> workers;
        for (std::size_t n = 1; n < jobs; ++n) workers.emplace_back(work);
        work();
        for (std::thread& worker : workers) worker.join();
        set_transfer_phase(false);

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

    void run_item(std::size_t i, std::size_t jobs) {
        request one = items_[i].req;
        // A name the list gives is the plan's (another line may have had it
        // first); a name from the server is placed by the plan once known.
        if (!wishes_[i].name.empty() && !to_stdout()) {
            one.path = planned_[i];
            one.path_given = true;
        }
        // Until connections are shared by the whole run, each file's parts
        // are its share of the connections allowed.
        const int share = std::max(1, std::min(req_.opts.max_connections, req_.opts.max_per_host) /
                                          static_cast<int>(jobs));
        one.threads = std::min(one.threads, share);
        list_sink sink;
        silent_view view;
        file_hooks hooks;
        hooks.view = &view;
        hooks.place = [this, i](const std::string& name) { return plan_.reserve(i, name); };
        const file_result got = download_file(one, settings_, sink, hooks);

        item_result& ended = results_[i];
        ended.name = got.output;
        if (got.status == exit_ok) {
            ended.end = got.skipped && !got.saved ? item_end::skipped : item_end::saved;
            if (got.saved && !got.output.empty() && !to_stdout()) remember(i, got);
        } else if (got.status > 128 && interrupted.load() != 0) {
            ended.end = item_end::stopped;
        } else {
            ended.end = item_end::failed;
            ended.cause = failure_cause(got);
        }
        end_line(ended);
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
        const std::lock_guard<std::mutex> lock(lines_);
        report_cause("cannot record '" + got.output + "' as saved (" +
                     (fault.text.empty() ? std::string(std::strerror(fault.code)) : fault.text) +
                     "): the same command downloads it again");
    }

    // The line a file leaves as it ends: quiet, only a failure's.
    void end_line(const item_result& item) {
        std::string line;
        switch (item.end) {
            case item_end::saved:
                if (!req_.opts.quiet) line = "saved '" + item.name + "'";
                break;
            case item_end::skipped:
                if (!req_.opts.quiet) line = "'" + item.name + "' is there: not downloaded";
                break;
            case item_end::failed:
                line = "failed: " + url_without_credentials(item.url) + ": " + item.cause;
                break;
            case item_end::stopped:
                break;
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
    std::mutex lines_;
};

}  // namespace

int download_list(const request& req, const std::vector<batch_item>& items,
                  const transfer_settings& settings) {
    list_run run(req, settings, items);
    return run.run();
}

}  // namespace rapello
