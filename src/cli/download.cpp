#include "download.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "prepare.h"
#include "rapello/atomic_file.h"
#include "rapello/batch.h"
#include "rapello/cli.h"
#include "rapello/console_display.h"
#include "rapello/file_system.h"
#include "rapello/output.h"
#include "rapello/paths.h"
#include "rapello/room.h"
#include "rapello/server_name.h"
#include "rapello/size_text.h"
#include "rapello/terminal.h"
#include "rapello/unique_fd.h"

namespace rapello {

std::string failure_line(const region_failure& failure) {
    std::string line = "part " + std::to_string(failure.part + 1) + " (bytes " +
                       range_text(failure.bytes.first, failure.bytes.last) + "): ";
    line += failure.cause.empty() ? "did not complete" : failure.cause;
    if (failure.attempts > 1) line += " (" + std::to_string(failure.attempts) + " attempts)";
    return line;
}

namespace {

// Message, cause lines, the pause of interactive runs, and the status.
int finish_lines(report_sink& sink, const char* message, const std::vector<std::string>& lines,
                 int status) {
    sink.message(message);
    bool hinted = false;
    for (const std::string& line : lines) {
        if (!line.empty()) sink.cause(line);
        // Said once, however many parts met the certificate.
        if (!hinted && untrusted_certificate_cause(line)) {
            sink.cause(ca_certificate_hint);
            hinted = true;
        }
    }
    sink.ended();
    return status;
}

// The message and one cause (none when empty), as finish says them.
int finish(report_sink& sink, const char* message, const std::string& cause, int status) {
    sink.message(message);
    if (!cause.empty()) sink.cause(cause);
    sink.ended();
    return status;
}

// Tells the display what it draws, and the user what it should know.
// A quiet run draws nothing.
class cli_observer final : public download_observer {
public:
    // hidden: the display has nowhere to draw (standard output carries the
    // file, and standard error is no terminal); the notes are still said.
    cli_observer(download_observer& display, const request& req, report_sink& sink,
                 bool hidden = false)
        : display_(display), sink_(sink), quiet_(req.opts.quiet || hidden) {}
    void segments_started(const progress_board& board) override {
        if (!quiet_) display_.segments_started(board);
    }
    void segments_ended() override {
        if (!quiet_) display_.segments_ended();
    }
    void single_started() override {
        if (!quiet_) display_.single_started();
    }
    void single_progress(std::uint64_t received) override {
        if (!quiet_) display_.single_progress(received);
    }
    void single_ended() override {
        if (!quiet_) display_.single_ended();
    }
    void note(const std::string& text) override { sink_.note(text); }

private:
    download_observer& display_;
    report_sink& sink_;
    bool quiet_;
};

// The --verbose trace on standard error: "rapello: [t=SECONDS] " and the
// line, timed from the start of the run and as printable as the causes,
// since it carries the servers' words. Written whole, in one call, so that
// a line is never split by another writer of standard error.
class stderr_trace final : public trace_sink {
public:
    void line(std::string_view text) override {
        const double t =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "[t=%.3f] ", t);
        std::cerr << "rapello: " + std::string(stamp) + printable(std::string(text)) + "\n"
                  << std::flush;
    }

private:
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The file a link the user named leads to, or path itself when it is no
// link; false, with the cause, when the link leads nowhere. The files the
// program reads are opened never through a link, so they are given the
// link's final target; should that be swapped for a link meanwhile, the
// open fails.
bool link_target(const std::string& path, const std::string& cannot, std::string& target,
                 std::string& cause) {
    target = path;
    std::error_code ec;
    const auto named = std::filesystem::u8path(path);
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(named, ec))) {
        const auto resolved = std::filesystem::canonical(named, ec);
        if (ec) {
            cause = cannot + ec.message();
            return false;
        }
        target = resolved.u8string();
    }
    return true;
}

// The user's extra trust anchors, read before anything is created: a file
// that holds no certificate is a mistake to report, not to ignore. A link the
// user named is followed (the system's certificate folders are mostly links);
// what it leads to must still be a regular file.
bool read_extra_roots(const std::string& path, std::string& pem, std::string& cause) {
    const std::string cannot = "cannot read the CA certificate '" + path + "': ";
    std::string target;
    if (!link_target(path, cannot, target, cause)) return false;
    const result<std::string> text = read_small_file(target, 16 * 1024 * 1024);
    if (!text) {
        // EINVAL is read_small_file's word for a FIFO, a device or a socket.
        const int err = text.error().code;
        cause = cannot + (err == EINVAL ? "not a regular file" : std::strerror(err));
        return false;
    }
    if (text->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
        cause = "no PEM certificate in '" + path + "'";
        return false;
    }
    pem = *text;
    pem.push_back('\0');
    return true;
}

// PATH names a folder to save into: one that exists, or any path that
// ends with a separator.
bool names_folder(const std::string& path) {
    if (ends_with_separator(path)) return true;
    std::error_code ec;
    return !path.empty() && std::filesystem::is_directory(std::filesystem::u8path(path), ec);
}

// A file libcurl is to read (a .netrc, a cookies.txt), checked before
// anything is created, as libcurl passes over a file it cannot open in
// silence. path becomes the file a link leads to. A .netrc holds passwords:
// one that its group or every user may use is refused, as ftp(1) refuses it.
bool check_read_file(std::string& path, const char* what, bool owner_only, std::string& cause) {
    const std::string cannot = "cannot read the " + std::string(what) + " '" + path + "': ";
    std::string target;
    if (!link_target(path, cannot, target, cause)) return false;
    const int fd = sys::open_existing(target, false);
    if (fd < 0) {
        cause = cannot + (errno == EINVAL ? "not a regular file" : std::strerror(errno));
        return false;
    }
    sys::file_facts facts;
    const int described = sys::describe(fd, facts);
    const int err = errno;
    sys::close_file(fd);
    if (described != 0 || !facts.regular) {
        cause = cannot + (described != 0 ? std::strerror(err) : "not a regular file");
        return false;
    }
    if (owner_only && facts.open_to_others) {
        cause = "the " + std::string(what) + " '" + path +
                "' holds passwords but others may use it: make it the owner's only (chmod 600)";
        return false;
    }
    path = target;
    return true;
}

std::string environment_variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// The network options of the command line in the transfer settings; false,
// with the cause, when a file they name cannot be used.
bool network_settings(const options& opts, transfer_settings& transfer, std::string& cause) {
    transfer.proxy = opts.proxy;
    transfer.no_proxy = opts.no_proxy;
    transfer.credentials = opts.credentials;
    transfer.referer = opts.referer;
    if (opts.netrc || !opts.netrc_file.empty()) {
        std::string netrc = opts.netrc_file.empty() ? default_netrc_path() : opts.netrc_file;
        if (netrc.empty()) {
            cause = "--netrc: no home folder (HOME) to find a .netrc in";
            return false;
        }
        if (!check_read_file(netrc, ".netrc", true, cause)) return false;
        constexpr std::size_t netrc_limit = 1024 * 1024;
        result<std::string> text = read_small_file(netrc, netrc_limit);
        if (!text) {
            const int err = text.error().code;
            cause = "cannot read the .netrc '" + netrc +
                    "': " + (err == EFBIG ? std::string("larger than 1 MiB") : std::strerror(err));
            return false;
        }
        transfer.netrc = std::move(*text);
    }
    if (!opts.cookies.empty()) {
        std::string cookies = opts.cookies;
        if (!check_read_file(cookies, "cookie file", false, cause)) return false;
        transfer.cookie_file = cookies;
    }
    return true;
}

// "waiting for HOST (N s)" while the host has not answered the probe after
// 2 s: on a terminal counted up in place every second, elsewhere said once
// (a log needs no count). A host that answered is not waited for, even
// while the probe pauses to ask again (a 429 or 503).
class waiting_note {
public:
    waiting_note(std::string host, bool in_place)
        : host_(printable(host)), in_place_(in_place), thread_([this] { run(); }) {}
    ~waiting_note() { end(); }
    waiting_note(const waiting_note&) = delete;
    waiting_note& operator=(const waiting_note&) = delete;

    // The host has answered, or the probe failed: the line, if any, is
    // ended.
    void end() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        using namespace std::chrono_literals;
        std::unique_lock<std::mutex> lock(mutex_);
        const auto start = std::chrono::steady_clock::now();
        if (cv_.wait_for(lock, 2s, [this] { return done_; })) return;
        for (int seconds = 2;; ++seconds) {
            std::cerr << (in_place_ ? "\rrapello: waiting for " : "rapello: waiting for ") << host_
                      << " (" << seconds << " s)" << (in_place_ ? "" : "\n") << std::flush;
            if (!in_place_) return;
            // Counted from the start, so the figure does not drift behind.
            if (cv_.wait_until(lock, start + std::chrono::seconds(seconds + 1),
                               [this] { return done_; }))
                break;
        }
        std::cerr << "\n" << std::flush;
    }

    std::string host_;
    bool in_place_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;  // last: it starts once the rest is set
};

// The transfer limits the command line changes; the rest stay the program's.
void apply_limits(const options& opts, transfer_limits& limits) {
    if (opts.retries) limits.max_attempts = *opts.retries + 1;
    if (opts.connect_timeout_s) limits.connect_timeout_s = *opts.connect_timeout_s;
    if (opts.timeout_s) {
        // "Receives nothing": one byte a second is libcurl's least floor.
        limits.low_speed_limit = 1;
        limits.low_speed_time_s = *opts.timeout_s;
        limits.stalled_after_s =
            std::min(limits.stalled_after_s, static_cast<double>(*opts.timeout_s));
    }
}

// --skip-existing met a file at path: nothing is asked or written.
int skipped(report_sink& sink, file_result& got, const std::string& path) {
    got.skipped = true;
    sink.note("'" + path + "' exists: not downloaded (--skip-existing)");
    return finish_lines(sink, "", {}, exit_ok);
}

// The server's Last-Modified as the file's time; a date that does not read
// leaves the file as it is.
void set_remote_time(const prepared_output& out, const std::string& last_modified) {
    const std::optional<std::int64_t> seconds = http_date_seconds(last_modified);
    if (seconds && out.fd) sys::set_file_time(out.fd.get(), *seconds);
}

// What the file another program left is, for the engine: its first have
// bytes written, of the resource the probe found.
control_record taken_up_record(const std::string& url, const probe_result& probe,
                               std::uint64_t have) {
    control_record record;
    record.url = url_without_credentials(url);
    record.effective_url = url_without_credentials(probe.effective_url);
    record.size = probe.size;
    record.etag = probe.etag;
    record.last_modified = probe.last_modified;
    record.pid = sys::process_id();
    record.map = byte_map(probe.size);
    if (have > 0) record.map.mark_written({0, have - 1});
    return record;
}

int report_outcome(report_sink& sink, bool quiet, const download_outcome& outcome,
                   const std::string& output_name, const std::string& summary) {
    if (outcome.buffer_exhausted) sink.message("\n\tMemory Error...\n");
    std::vector<std::string> lines;
    switch (outcome.kind) {
        case outcome_kind::complete:
            if (!summary.empty()) lines.push_back(summary);
            return finish_lines(sink, outcome.single_stream && !quiet ? "\tDone...\n" : "", lines,
                                exit_ok);
        case outcome_kind::probe_failed:
            if (!outcome.cause.empty()) lines.push_back(outcome.cause);
            break;
        case outcome_kind::memory_error:
            return finish(sink, "\n\tMemory Error\n", outcome.cause, exit_failure);
        case outcome_kind::interrupted:
            break;
        case outcome_kind::file_error:
            return finish(sink, "\n\tFile Error...\n",
                          "cannot write to '" + output_name + "': " + std::strerror(outcome.error),
                          exit_failure);
        case outcome_kind::download_error:
            if (outcome.failures.empty() && !outcome.cause.empty()) lines.push_back(outcome.cause);
            for (const region_failure& failure : outcome.failures)
                lines.push_back(failure_line(failure));
            break;
    }
    if (!summary.empty()) lines.push_back(summary);
    if (outcome.resumable && outcome.next_run_afresh.empty())
        lines.push_back("the same command resumes the download into '" + output_name + "'");
    else if (outcome.resumable)
        lines.push_back("the same command downloads it afresh into '" + output_name +
                        "': " + outcome.next_run_afresh);
    switch (outcome.kind) {
        case outcome_kind::probe_failed:
            return finish_lines(sink, "\n\tUnknown Error...\n", lines, exit_failure);
        case outcome_kind::interrupted:
            return finish_lines(sink, "\n\tInterrupted...\n", lines, 128 + outcome.signal);
        default:
            return finish_lines(sink, "\n\tDownload Error...\n", lines, exit_failure);
    }
}

}  // namespace

int report_outcome(const request& req, const download_outcome& outcome,
                   const std::string& output_name, const std::string& summary) {
    console_sink sink(req);
    return report_outcome(sink, req.opts.quiet, outcome, output_name, summary);
}

std::string summary_line(const download_outcome& outcome, const std::string& asked,
                         const std::string& written, double seconds) {
    const std::uint64_t fetched =
        outcome.in_file >= outcome.resumed_bytes ? outcome.in_file - outcome.resumed_bytes : 0;
    const auto bytes = [](std::uint64_t n) { return std::to_string(n) + " bytes"; };
    // The size as people read it, and the exact count to compare with.
    const auto both = [&](std::uint64_t n) { return size_text(n) + " (" + bytes(n) + ")"; };
    std::string line = outcome.kind == outcome_kind::complete ? "saved '" : "kept in '";
    line += written + "'";
    if (written != asked) line += " (the name '" + asked + "' was taken)";
    if (outcome.size > 0 && outcome.kind != outcome_kind::complete) {
        line += ": " + size_text(outcome.in_file) + " of " + size_text(outcome.size) + " (" +
                std::to_string(outcome.in_file) + " of " + bytes(outcome.size) + ")";
    } else {
        line += ": " + both(outcome.in_file);
    }
    if (outcome.resumed_bytes > 0)
        line += ", " + both(outcome.resumed_bytes) + " from an earlier run,";
    char time[32];
    std::snprintf(time, sizeof time, "%.1f s", seconds);
    const std::uint64_t rate =
        seconds > 0 ? static_cast<std::uint64_t>(static_cast<double>(fetched) / seconds) : 0;
    line += " in " + std::string(time) + ", " + size_text(rate) + "/s";
    if (outcome.retries > 0) {
        const bool one_part = outcome.retried_parts == 1;
        line += "; " + std::to_string(outcome.retried_parts) +
                (one_part ? " part was retried " : " parts were retried ") +
                std::to_string(outcome.retries) + (outcome.retries == 1 ? " time" : " times");
    }
    return line;
}

namespace {

// The status of a run whose reader of standard output went away, as a
// shell shows a program ended by SIGPIPE (13 on every system it has).
constexpr int broken_pipe_status = 128 + 13;

// Standard output carries the download's bytes alone: what the run would
// print there goes to standard error for as long as it lasts.
class messages_to_stderr {
public:
    explicit messages_to_stderr(bool active) {
        if (!active) return;
        std::cout.flush();
        saved_ = std::cout.rdbuf(std::cerr.rdbuf());
    }
    ~messages_to_stderr() {
        if (saved_ != nullptr) std::cout.rdbuf(saved_);
    }
    messages_to_stderr(const messages_to_stderr&) = delete;
    messages_to_stderr& operator=(const messages_to_stderr&) = delete;

private:
    std::streambuf* saved_ = nullptr;
};

// The scratch file the parts of a download to standard output land in:
// in $TMPDIR when it is set, else in the current folder, else in the
// system's folder for temporary files (often a file system in memory, so
// the last choice). It has no name from the start (or, on Windows, none
// after the run), so nothing is left behind, however the run ends.
unique_fd make_scratch(std::string& folder, std::string& cause) {
    std::vector<std::string> folders;
    if (const std::string tmpdir = environment_variable("TMPDIR"); !tmpdir.empty())
        folders.push_back(tmpdir);
    folders.emplace_back(".");
    std::error_code ec;
    if (const auto temporary = std::filesystem::temp_directory_path(ec); !ec)
        folders.push_back(temporary.u8string());
    int first_error = 0;
    for (const std::string& candidate : folders) {
        for (int n = 0; n < 100; ++n) {
            const std::string path =
                in_folder(candidate, ".rapello-" + std::to_string(sys::process_id()) + "-" +
                                         std::to_string(n) + ".part");
            unique_fd fd(sys::create_scratch(path));
            if (fd) {
                folder = candidate;
                return fd;
            }
            if (errno != EEXIST) {
                if (first_error == 0) first_error = errno;
                break;
            }
        }
    }
    cause = "cannot create a scratch file for the parts (in $TMPDIR or the current folder): " +
            std::string(std::strerror(first_error != 0 ? first_error : EEXIST));
    return unique_fd();
}

// What reached standard output, said for the user; an incomplete output
// says so, as what was written cannot be taken back.
std::string stdout_summary(const download_outcome& outcome, std::uint64_t passed, double seconds,
                           bool complete) {
    const auto both = [](std::uint64_t n) {
        return size_text(n) + " (" + std::to_string(n) + " bytes)";
    };
    if (!complete) {
        std::string line = "standard output got " + both(passed);
        if (outcome.size > 0) line += " of " + both(outcome.size);
        return line + ": the output is incomplete";
    }
    char time[32];
    std::snprintf(time, sizeof time, "%.1f s", seconds);
    const std::uint64_t rate =
        seconds > 0 ? static_cast<std::uint64_t>(static_cast<double>(passed) / seconds) : 0;
    return "wrote " + both(passed) + " to standard output in " + time + ", " + size_text(rate) +
           "/s";
}

// PATH "-": the probed resource to standard output, in order. The parts
// come in any order, so they land in a scratch file first, and a relay
// passes on each stretch that follows the bytes already written; the
// single stream's bytes go the same way, as they come.
int download_to_stdout(const request& req, resource_download& download,
                       const transfer_settings& transfer, report_sink& sink,
                       console_display* display, download_observer* view, bool drawn) {
    const options& opts = req.opts;
    const probe_result& probe = download.probed();
    std::string folder;
    std::string cause;
    unique_fd scratch = make_scratch(folder, cause);
    if (!scratch) return finish(sink, "\n\tFile Error...\n", cause, exit_failure);
    if (!opts.no_space_check && probe.size > 0) {
        if (const result<void> room = check_room(folder, probe.size); !room)
            return finish(sink, "\n\tFile Error...\n", room.error().text, exit_failure);
    }
    if (display != nullptr) {
        display->describe(printable(server_file_name(
            probe.content_disposition,
            probe.effective_url.empty() ? req.url : url_without_credentials(probe.effective_url))));
    }

    // A write that fails (the reader went away, a full disk behind a
    // redirection) ends the download: none of its bytes could be delivered.
    sys::raw_bytes(1);
    ordered_relay relay(scratch.get(), 1, opts.checksum_algorithm,
                        [](int err) { stop_transfer(err == EPIPE ? 13 : 1); });
    download_request job;
    job.url = req.url;
    job.file = scratch.get();
    job.parts = req.threads;
    job.transfer = transfer;
    job.stop = &interrupted;
    job.wake_fd = interrupt_fd();
    job.stored = [&relay](std::uint64_t offset, std::uint64_t count) {
        relay.stored(offset, count);
    };
    cli_observer observer(display != nullptr ? *display : *view, req, sink, !drawn);
    const auto started = std::chrono::steady_clock::now();
    download_outcome outcome = download.fetch(job, observer);
    const int relay_error = relay.finish();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    scratch.reset();
    const std::uint64_t passed = relay.passed();
    if (relay_error == EPIPE) {
        // Whoever reads has all it wanted (head -c 10): nothing to report.
        if (view == nullptr) set_transfer_phase(false);
        return broken_pipe_status;
    }
    if (relay_error != 0) {
        return finish_lines(
            sink, "\n\tFile Error...\n",
            {"cannot write to standard output: " + std::string(std::strerror(relay_error)),
             stdout_summary(outcome, passed, seconds, false)},
            exit_failure);
    }
    const bool complete = outcome.kind == outcome_kind::complete;
    if (outcome.kind == outcome_kind::file_error) {
        return finish_lines(sink, "\n\tFile Error...\n",
                            {"cannot write to the scratch file in '" + folder +
                                 "': " + std::strerror(outcome.error),
                             stdout_summary(outcome, passed, seconds, false)},
                            exit_failure);
    }
    if (complete && !opts.checksum_algorithm.empty()) {
        if (relay.digest() != opts.checksum_hex) {
            return finish_lines(
                sink, "\n\tDownload Error...\n",
                {"the " + opts.checksum_algorithm + " of the bytes written to standard output is " +
                 relay.digest() + ", not " + opts.checksum_hex},
                exit_failure);
        }
        sink.note(opts.checksum_algorithm + " checked: matches");
    }
    // Nothing to resume into: a failure says what standard output holds,
    // quiet or not.
    outcome.resumable = false;
    std::string summary;
    if (!complete || !opts.quiet) summary = stdout_summary(outcome, passed, seconds, complete);
    return report_outcome(sink, opts.quiet, outcome, "standard output", summary);
}

// req's download, told to sink; got gets what became of the file.
int run_file(const request& req, const transfer_settings& settings, report_sink& sink,
             const file_hooks& hooks, file_result& got) {
    download_observer* const view = hooks.view;
    // Registered before anything changes the terminal, so every way out,
    // the failures before the probe included, puts it back.
    register_restorers();
    const options& opts = req.opts;
    const bool to_stdout = req.path == "-";
    const messages_to_stderr redirected(to_stdout);
    transfer_settings transfer = settings;
    transfer.headers = opts.headers;
    transfer.user_agent = opts.user_agent;
    transfer.limit_rate = opts.limit_rate;
    apply_limits(opts, transfer.limits);
    // One clock for every file of a list.
    static stderr_trace trace_lines;
    if (opts.verbose) transfer.trace = &trace_lines;
    std::string extra_pem;
    root_bundle extra{nullptr, 0};
    if (!opts.ca_certificate.empty()) {
        std::string cause;
        if (!read_extra_roots(opts.ca_certificate, extra_pem, cause))
            return finish(sink, "\n\tFile Error...\n", cause, exit_failure);
        extra = {reinterpret_cast<const unsigned char*>(extra_pem.data()), extra_pem.size()};
        transfer.extra_roots = &extra;
    }
    if (std::string cause; !network_settings(opts, transfer, cause))
        return finish(sink, "\n\tFile Error...\n", cause, exit_failure);
    // A file PATH names needs no question to the server.
    if (opts.skip_existing && req.path_given && req.path != "-" && !names_folder(req.path) &&
        exists(validate_path(req.path)))
        return skipped(sink, got, validate_path(req.path));

    // With the bytes on standard output, the display draws on standard
    // error, and only on a terminal: a log of it would be noise.
    // A list draws its files itself.
    const bool drawn = view == nullptr && !opts.quiet && (!to_stdout || stderr_is_terminal());
    std::optional<console_display> display;
    if (view == nullptr) display.emplace(to_stdout ? stderr_terminal() : stdout_terminal());
    if (drawn) display->begin();
    if (view == nullptr) set_transfer_phase(true);

    if (req.path_given && !to_stdout) {
        if (const std::string cause = unreachable_output(req.path); !cause.empty())
            return finish(sink, "\n\tFile Error...\n", cause, exit_failure);
    }
    // Which proxy libcurl will use, as it decides, for the user to see;
    // its password stays unsaid.
    const proxy_choice proxy =
        choose_proxy(req.url, opts.proxy, opts.no_proxy, environment_variable);
    if (!proxy.proxy.empty()) {
        std::string line = "through the proxy " + proxy_without_credentials(proxy.proxy);
        if (proxy.source != "--proxy") line += " (" + proxy.source + ")";
        sink.note(line);
    }
    // The resource first: nothing is created for a download that cannot
    // start, and what the server says can decide where the file goes.
    resource_download download(transfer);
    bool probed = false;
    {
        std::optional<waiting_note> waiting;
        if (!opts.quiet && view == nullptr)
            waiting.emplace(url_host(req.url), stderr_is_terminal());
        const std::function<void()> answered = [&waiting] {
            if (waiting) waiting->end();
        };
        probed = download.probe(req.url, &interrupted, req.threads, answered).what ==
                 probe_result::status::ok;
    }
    if (!probed) {
        return report_outcome(sink, opts.quiet, download.probe_failure(&interrupted), std::string(),
                              {});
    }
    if (to_stdout) {
        return download_to_stdout(req, download, transfer, sink, display ? &*display : nullptr,
                                  view, drawn);
    }

    const probe_result& probe = download.probed();
    got.validator = !probe.etag.empty() ? probe.etag : probe.last_modified;
    const bool server_named = !req.path_given || names_folder(req.path);
    const std::string given =
        server_named ? server_file_name(probe.content_disposition,
                                        probe.effective_url.empty()
                                            ? req.url
                                            : url_without_credentials(probe.effective_url))
                     : std::string();
    const std::string asked = !server_named ? req.path
                              : hooks.place
                                  ? hooks.place(given)
                                  : in_folder(req.path_given ? req.path : std::string(), given);
    if (opts.skip_existing && exists(validate_path(asked)))
        return skipped(sink, got, validate_path(asked));
    prepared_output out = opts.continue_partial ? continue_output(asked, req.url, !opts.no_resume)
                                                : prepare_output(asked, req.url, !opts.no_resume);
    if (!out.fd) return finish(sink, "\n\tFile Error...\n", out.cause, exit_failure);
    std::optional<control_record> taken_up;
    if (out.taken_up && *out.taken_up == 0) {
        // Nothing in it to keep: a download into the file as it is.
        attach_control(out);
    } else if (out.taken_up) {
        const std::uint64_t have = *out.taken_up;
        const std::string name = "'" + out.name + "'";
        if (have == probe.size) {
            if (opts.remote_time) set_remote_time(out, probe.last_modified);
            sink.note(name + " is complete already (" + size_text(have) + "): nothing to download");
            got.output = out.name;
            got.saved = true;
            got.skipped = true;
            return finish_lines(sink, "", {}, exit_ok);
        }
        // Whatever is wrong, the file stays as it was found.
        if (probe.size == 0 || have > probe.size || !download.allows_ranges()) {
            const std::string why = probe.size == 0 ? std::string("the server tells no length")
                                    : have > probe.size
                                        ? "it holds " + std::to_string(have) +
                                              " bytes, more than the resource's " +
                                              std::to_string(probe.size)
                                        : std::string("the server does not allow byte ranges");
            return finish(sink, "\n\tDownload Error...\n",
                          "cannot continue " + name + ": " + why + "; it is left as it is",
                          exit_failure);
        }
        attach_control(out);
        taken_up = taken_up_record(req.url, probe, have);
        if (have > 0) {
            sink.note("continuing " + name + " after its first " + size_text(have) + " (" +
                      std::to_string(have) + " bytes), as found: " +
                      (opts.checksum_algorithm.empty()
                           ? std::string("nothing can vouch that they are the resource's")
                           : "only the " + opts.checksum_algorithm +
                                 " checked at the end vouches that they are the resource's"));
        }
    }
    if (!opts.no_space_check && probe.size > 0) {
        // Before the first byte: a download that cannot fit is refused now,
        // not when the disk is full. What a resume keeps need not fit again.
        sys::file_facts facts;
        const std::uint64_t allocated =
            sys::describe(out.fd.get(), facts) == 0 ? facts.allocated : 0;
        const std::uint64_t kept = out.resume ? out.resume->map.written_bytes()
                                   : taken_up ? taken_up->map.written_bytes()
                                              : 0;
        if (const result<void> room = check_room(folder_of(out.name), probe.size, kept, allocated);
            !room) {
            discard_if_untouched(out);
            // A file taken up stays as found, with nothing beside it.
            if (out.taken_up && !out.control.empty()) sys::remove_file(out.control);
            return finish(sink, "\n\tFile Error...\n", room.error().text, exit_failure);
        }
    }
    for (const std::string& note : out.notes) sink.note(note);
    // Before the transfer, not after it: where the bytes go, whenever that is
    // not the path as typed, and what an earlier run left there.
    const std::string wanted = validate_path(asked);
    if (server_named || out.name != wanted) {
        sink.note("saving as '" + out.name + "'" +
                  (out.name != wanted ? " ('" + wanted + "' exists)" : std::string()));
    }
    // Only when the bytes are used: otherwise the run says once, as it
    // starts, why it downloads the file afresh.
    if (out.resume && download.why_afresh(*out.resume, !opts.checksum_algorithm.empty()).empty()) {
        std::string line = "resuming: " + size_text(out.resume->map.written_bytes());
        if (probe.size > 0) line += " of " + size_text(probe.size);
        sink.note(line + " already in '" + out.name + "'");
    }

    // Drawn in the totals row and the progress lines: as printable as the
    // messages, so a typed name's bidirectional control cannot turn it.
    const std::string shown = printable(std::filesystem::u8path(out.name).filename().u8string());
    if (display) display->describe(shown);
    if (hooks.named) hooks.named(shown, probe.size);
    got.output = out.name;

    download_request job;
    job.url = req.url;
    job.file = out.fd.get();
    job.parts = req.threads;
    job.transfer = transfer;
    job.stop = &interrupted;
    job.wake_fd = interrupt_fd();
    job.control_path = out.control;
    job.resume = std::move(out.resume);
    job.checked_after = !opts.checksum_algorithm.empty();
    if (taken_up) {
        job.resume = std::move(taken_up);
        job.taken_up = true;
    }
    cli_observer observer(display ? *display : *view, req, sink);
    const auto started = std::chrono::steady_clock::now();
    download_outcome outcome = download.fetch(job, observer);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    bool kept = true;
    const bool complete = outcome.kind == outcome_kind::complete;
    if (!complete) kept = !discard_if_untouched(out);
    // With the file and its control file gone, nothing is left to resume.
    if (!kept) outcome.resumable = false;
    // Another process may have removed or replaced the file, or its folder,
    // while the run wrote it: what was written is then nowhere the user
    // will look. Only a complete file has a size to hold.
    std::optional<std::uint64_t> size;
    if (complete) size = outcome.size > 0 ? outcome.size : outcome.in_file;
    const std::string lost = kept ? output_lost(out, size) : std::string();
    if (complete && lost.empty() && opts.remote_time) set_remote_time(out, probe.last_modified);
    out.fd.reset();
    if (!lost.empty()) {
        if (complete) return finish(sink, "\n\tFile Error...\n", lost, exit_failure);
        // Said in place of what the file keeps; nothing is left to resume.
        outcome.resumable = false;
        got.resumable = false;
        return report_outcome(sink, opts.quiet, outcome, out.name, lost);
    }

    if (complete && !opts.checksum_algorithm.empty()) {
        // The file as it is on disk, read back: what the user will use.
        const result<std::string> actual = file_digest(out.name, opts.checksum_algorithm);
        if (!actual) {
            return finish(
                sink, "\n\tFile Error...\n",
                "cannot read '" + out.name + "' back: " + std::strerror(actual.error().code),
                exit_failure);
        }
        if (*actual != opts.checksum_hex) {
            return finish_lines(sink, "\n\tDownload Error...\n",
                                {"the " + opts.checksum_algorithm + " of '" + out.name + "' is " +
                                 *actual + ", not " + opts.checksum_hex},
                                exit_failure);
        }
        sink.note(opts.checksum_algorithm + " checked: matches");
    }
    // What the run left, where: the name differs from the path asked for
    // whenever that was taken.
    std::string summary;
    if (!opts.quiet && kept && (complete || outcome.in_file > 0))
        summary = summary_line(outcome, validate_path(asked), out.name, seconds);
    got.saved = complete;
    got.resumable = outcome.resumable;
    return report_outcome(sink, opts.quiet, outcome, out.name, summary);
}

// Keeps what a download told its sink, and passes it on.
class recording_sink final : public report_sink {
public:
    recording_sink(report_sink& next, file_result& result) : next_(next), result_(result) {}
    void message(const char* text) override {
        result_.message = text;
        next_.message(text);
    }
    void cause(const std::string& line) override {
        result_.causes.push_back(line);
        next_.cause(line);
    }
    void note(const std::string& line) override { next_.note(line); }
    void ended() override { next_.ended(); }

private:
    report_sink& next_;
    file_result& result_;
};

}  // namespace

void console_sink::message(const char* text) {
    set_transfer_phase(false);
    std::cout << text << std::flush;
}

void console_sink::cause(const std::string& line) { report_cause(line); }

void console_sink::note(const std::string& line) { report_note(req_, line); }

void console_sink::ended() {
    if (req_.cli_args == 1) exiting();
}

file_result download_file(const request& req, const transfer_settings& settings, report_sink& sink,
                          const file_hooks& hooks) {
    file_result result;
    recording_sink recorded(sink, result);
    result.status = run_file(req, settings, recorded, hooks, result);
    return result;
}

int download_and_report(const request& req, const transfer_settings& settings) {
    console_sink sink(req);
    return download_file(req, settings, sink).status;
}

int download_all(const request& req, const transfer_settings& settings) {
    if (req.urls.size() <= 1) return download_and_report(req, settings);
    return download_list(req, command_line_items(req), settings);
}

}  // namespace rapello
