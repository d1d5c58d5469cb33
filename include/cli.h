// Command line and prompts, download preparation, both download modes and
// the way every run ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace rapello {

inline constexpr const char* version_text = "1.0.0";
inline constexpr const char* author_contact = "maintainers@rapello.dev";

// Exit statuses, one table for the whole program.
enum exit_status : int {
    exit_ok = 0,
    exit_failure = 1,      // the download failed
    exit_usage = 2,        // malformed invocation
    exit_sigint = 130,
    exit_sigterm = 143,
};

extern int threads;   // requested, then final part count
extern int cli_args;  // argument count; 1 marks an interactive run

enum class invocation { version, help, argument_error, prompts, download };

struct request {
    std::string url;
    std::string path;
};

// Base-10 number at the start of text (blanks skipped, one sign allowed).
// False when there is no digit or the value does not fit 32 bits.
bool parse_part_count(const std::string& text, int& out);

// Decides what the arguments ask for; fills req and threads for a download.
invocation parse_command_line(int argc, const char* const* argv, request& req);

std::string banner_text();
std::string help_text();

// The prompts; false when the part count line is malformed.
bool run_prompts(std::istream& in, std::ostream& out, request& req);

// Pause before an interactive run ends.
void exiting();

// Prints the message on standard output and the cause (if any) as one line
// on standard error, pauses in interactive runs and returns status.
int finish(const char* message, const std::string& cause, int status);
// finish, then end the process with that status.
[[noreturn]] void fail(const char* message, const std::string& cause, int status);
// "rapello: <cause>" on standard error; nothing for an empty cause.
void report_cause(const std::string& cause);
// Registers the exit handlers that show the cursor and restore the colour.
void register_restorers();

// Signal that interrupted the current download (SIGINT or SIGTERM), or 0.
extern std::atomic<int> interrupted;
// Descriptor that becomes readable when a signal arrives during a transfer.
int interrupt_fd();
void install_signal_handlers();
// Tells the signal handlers whether a transfer is running: outside one a
// signal restores the terminal and ends the process at once.
void set_transfer_phase(bool active);

// Everything after the command line: preparation and one of the two modes.
int run_download(const request& req);
// The name of the output file of this run.
extern std::string output_name;

// The part count limited by the whole mebibytes of size (may give 0).
int limit_by_size(int requested, std::uint64_t size);
// The final part count, 1 to 20.
int final_part_count(int count, bool ranges_accepted);
// True when the raw response headers hold the line "Accept-Ranges: bytes"
// (any letter case, exactly one blank, nothing else on the line).
bool header_accepts_ranges(std::string raw_headers);

// Segmented mode; returns the exit status.
int run_segmented(const std::string& url, int file, std::uint64_t size);
// Single-stream mode; returns the exit status.
int run_single_stream(const std::string& url, int file);

// The program.
int rapello_main(int argc, char** argv);

}  // namespace rapello
