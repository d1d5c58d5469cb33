// One file's whole download, from the options to its result, for the
// single download and for each file of a list alike. What it has to say
// goes to a sink: the single download's prints it as it always did, a
// list's keeps it for the file's end line and the summary.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rapello/cli.h"

namespace rapello {

// Where one download's messages go.
class report_sink {
public:
    virtual ~report_sink() = default;
    // The run's message ("\n\tDownload Error...\n", or "" for none) as the
    // download ends: the transfer is over when it is said.
    virtual void message(const char* text) = 0;
    // A line that says why, or what became of the file.
    virtual void cause(const std::string& line) = 0;
    // A line that only tells ("saving as ..."): a quiet run drops it.
    virtual void note(const std::string& line) = 0;
    // Everything is said: an interactive run pauses here.
    virtual void ended() {}
};

// What one download came to.
struct file_result {
    int status = exit_ok;
    std::string output;  // the file written into, whole or not; empty: none
    bool saved = false;  // output holds the resource whole
    // Nothing was downloaded: --skip-existing met the file, or it was
    // complete already.
    bool skipped = false;
    bool resumable = false;  // a control file stays for the same command
    std::string validator;   // the server's ETag, else its Last-Modified; empty: none
    // The message and the lines the sink was given, as said.
    std::string message;
    std::vector<std::string> causes;
};

// The single download's sink: the message on standard output, the lines on
// standard error ("rapello: ..."), the notes unless req is quiet, and the
// pause of an interactive run.
class console_sink final : public report_sink {
public:
    explicit console_sink(const request& req) : req_(req) {}
    void message(const char* text) override;
    void cause(const std::string& line) override;
    void note(const std::string& line) override;
    void ended() override;

private:
    const request& req_;
};

// How a file of a list differs from the single download.
struct file_hooks {
    // Draws the file (its notes go to the sink). Null: the single
    // download's own display on the terminal, with its "waiting for HOST"
    // line and the transfer phase its own; set, the file has no line of its
    // own on the terminal, and the list keeps the transfer phase.
    download_observer* view = nullptr;
    // A file named by its server: the path it takes for the name the
    // server gave (the list's plan decides, so that two files never take
    // one). Unset: that name in the folder asked for.
    std::function<std::string(const std::string& name)> place;
    // The name the file is written under, once it is known, as drawn, and
    // the resource's length (0: not told).
    std::function<void(const std::string& shown, std::uint64_t size)> named;
};

// req.url into req.path (or the name the server gives), as the single
// download does it, telling sink.
file_result download_file(const request& req, const transfer_settings& settings, report_sink& sink,
                          const file_hooks& hooks = {});

}  // namespace rapello
