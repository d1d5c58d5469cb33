// Command line and prompts, and the way every run ends: messages, causes,
// exit statuses, the pause of interactive runs and signals.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "rapello/engine.h"

namespace rapello {

inline constexpr const char* version_text = "1.0.0";
inline constexpr const char* author_contact = "maintainers@rapello.dev";

// Exit statuses, one table for the whole program.
enum exit_status : int {
    exit_ok = 0,
    exit_failure = 1,  // the download failed
    exit_usage = 2,    // malformed invocation
    exit_sigint = 130,
    exit_sigterm = 143,
};

// help: the short usage text (-h); full_help: with every option (--help).
enum class invocation { version, help, full_help, argument_error, prompts, download };

// The long options of the command line, all of them off by default.
struct options {
    bool quiet = false;                   // no display and no progress lines
    bool verbose = false;                 // the trace of requests and decisions on stderr
    std::string directory;                // --directory: the folder to save in; empty: none
    std::uint64_t limit_rate = 0;         // bytes per second for all parts together; 0: none
    std::vector<std::string> headers;     // "Name: value", sent on every request
    std::string user_agent;               // empty: the program's own
    std::string checksum_algorithm;       // "sha-256", "sha-512", "sha-1", "md5"; empty: none
    std::string checksum_hex;             // the expected digest, lower case
    std::string ca_certificate;           // a PEM file of extra trust anchors; empty: none
    bool no_resume = false;               // never resume into an existing file
    bool no_space_check = false;          // start without asking whether the file fits
    std::optional<std::string> proxy;     // --proxy; "" for none; unset: the environment's
    std::optional<std::string> no_proxy;  // --no-proxy; unset: the environment's
    std::optional<login> credentials;     // --user
    bool password_missing = false;        // --user NAME without ":PASSWORD": to be asked for
    bool netrc = false;                   // --netrc: the user's own .netrc
    std::string netrc_file;               // --netrc-file
    std::string cookies;                  // a Netscape cookies.txt; empty: none
    std::string referer;                  // empty: none
    // An existing file without a control file of ours is taken up from its
    // length, as another program left it.
    bool continue_partial = false;
    bool skip_existing = false;             // an existing output: nothing is downloaded
    bool remote_time = false;               // the file's time from Last-Modified
    std::optional<int> retries;             // attempts after the first; unset: the limits'
    std::optional<long> timeout_s;          // nothing received this long fails the attempt
    std::optional<long> connect_timeout_s;  // unset: the limits'
    // A list of files: how many run at once, and the connections of the
    // whole run and to any one host.
    int jobs = 3;
    int max_connections = 16;
    int max_per_host = 8;
};

struct request {
    std::string url;  // begins with http:// or https:// (any letter case)
    // Every URL of the command line, in order; url is the one downloaded now.
    std::vector<std::string> urls;
    std::string path;  // as given (PATH or --output, inside --directory); see path_given
    // A PATH was given (an empty one included, which names no file). Without
    // one, or with a folder, the file takes a name from the server.
    bool path_given = false;
    int threads = 5;   // the requested part count
    int cli_args = 1;  // argument count; 1 marks an interactive run
    // -i: the list of URLs to read ("-" for standard input); empty: none.
    // The URLs of the command line come before the list's.
    std::string input_file;
    options opts;
    std::string error;  // why the command line is malformed
};

// What an option's value is; it also tells the shell completion what to
// offer (files, the checksum algorithms, or nothing to type for the user).
enum class option_value { none, number, rate, header, text, checksum, file, folder };

// One option of the command line. The table of them (command_line_options)
// is the one list: the parser reads it, and tests hold the shell completion
// (completion/rapello) and the manual page (doc/rapello.1) to it.
struct command_line_option {
    const char* name;         // "--limit-rate"
    const char* short_name;   // "-h"; nullptr: none
    option_value value;       // none: the option takes no value
    const char* placeholder;  // "RATE", as the manual page names the value; nullptr for none
    // What it does, in one line: --help lists it after the usage text that
    // -h prints alone (help_text), which stays what the program always printed.
    const char* summary;
    // Stores the value (empty for a flag) in req; false, with req.error, when
    // it is malformed. nullptr: the word is not taken out of the arguments;
    // it is read where it stands (see asks).
    bool (*take)(const std::string& value, request& req);
    // What the word asks for as the only word of the command line (help,
    // version); download for the options that shape a download.
    invocation asks;
};

// Every option, in the order the completion lists them.
const std::vector<command_line_option>& command_line_options();

// "500k", "2M", "1048576": bytes per second (k and m in units of 1024).
// False for anything else, or 0.
bool parse_rate(const std::string& text, std::uint64_t& out);
// "sha-256=<hex>" and the like: the algorithm and the digest in lower case.
// False (and the reason in why) when the algorithm is unknown or the digest
// is not hexadecimal of the algorithm's length.
bool parse_checksum(const std::string& text, std::string& algorithm, std::string& hex,
                    std::string& why);

// Why a header line the user gives ("Name: value") cannot be sent: not of
// that form, on more than one line, or a header the program sets itself
// (Range); empty when it can.
std::string header_refusal(const std::string& value);

// Base-10 number at the start of text (blanks skipped, one sign allowed).
// False when there is no digit or the value does not fit 32 bits.
bool parse_part_count(const std::string& text, int& out);

// Decides what the arguments ask for; fills req for a download. Options
// are taken from anywhere after the program name: long ones as `--name
// VALUE` or `--name=VALUE`, short ones as `-n VALUE`; an unknown option, or
// one without its value, is an argument error. A word that begins with
// http:// or https:// (any letter case) is a URL; of the other words that do
// not begin with '-' ('-' itself is one), at most one is PATH. "-v" is the
// version alone, --verbose beside a URL. With several URLs, PATH (or
// --output) must be a folder or '-'. Before the command line, unless it
// says --no-config, the options of the configuration file config are taken
// (empty: none; a file that does not exist: none): the command line's then
// win. req.error says why an invocation is an argument error.
invocation parse_command_line(int argc, const char* const* argv, request& req,
                              const std::string& config = {});
// The configuration file: $XDG_CONFIG_HOME/rapello/config, else
// $HOME/.config/rapello/config; empty when neither variable is set.
std::string config_file_path();
// Overwrites with '*', where the arguments are the process's own (POSIX
// systems show them to every user: ps, /proc/PID/cmdline), the passwords of
// --user NAME:PASSWORD and of a --proxy URL's user:password@, in whichever
// form they were written; the user names stay. After parse_command_line,
// which keeps copies.
void hide_passwords(int argc, char** argv);

// The URL begins with http:// or https://, in any letter case: the only
// URLs the program takes from the user. Nothing else is guessed at.
bool downloadable_url(const std::string& url);
// The cause given for a URL that is not downloadable; it names the start of
// the URL only, up to where user information or a query could begin.
std::string url_refusal(const std::string& url);

std::string banner_text();
// The usage text of -h, as the program always printed it.
std::string help_text();
// The text of --help: help_text, then every option of the table with its
// summary, what URL and PATH are, and where the manual page is.
std::string full_help_text();

// The longest line a prompt takes (URL, path, part count, password), in
// bytes: past it the line is refused instead of being held whatever its
// length (standard input may be an endless stream).
inline constexpr std::size_t prompt_line_limit = 64 * 1024;
// One line of in without its line end into line; the end of input gives
// what came before it (an empty line at once). False when the line is
// longer than prompt_line_limit: at most one byte more is read.
bool read_prompt_line(std::istream& in, std::string& line);
// The cause given for a prompt line that is too long; what names the line.
std::string long_line_cause(const char* what);

// The prompts; false, with req.error, when the URL is not downloadable (the
// prompts end there), a line is too long or the part count line is
// malformed.
bool run_prompts(std::istream& in, std::ostream& out, request& req);

// Asks for the password of --user NAME when it was left out: false, with
// req.error, when standard input is no terminal to ask on.
bool complete_credentials(request& req);
// How asking for a password ended.
enum class password_answer { given, no_terminal, too_long };
// Reads one line from the terminal on standard input, without echo, after
// prompt on standard error; no_terminal when standard input is no
// terminal, too_long past prompt_line_limit. An interruption (SIGINT,
// SIGTERM) while it is asked for gives the terminal its echo back, says
// "Interrupted..." and ends the process (status 128 + the signal).
// One file per platform (credentials_posix.cpp, credentials_windows.cpp).
password_answer read_password(const std::string& prompt, std::string& password);
// The .netrc that --netrc names: in the home folder (HOME; on Windows
// USERPROFILE too, and _netrc when there is no .netrc, as libcurl looks);
// empty when there is no home folder.
std::string default_netrc_path();

// Pause before an interactive run ends.
void exiting();

// Prints the message on standard output and the cause (if any) as one line
// on standard error, pauses in interactive runs and returns status.
int finish(const request& req, const char* message, const std::string& cause, int status);
// text with every control byte (C0, DEL, C1, and bytes that are not UTF-8)
// and every character that disguises text (disguising_character: the
// bidirectional controls among them) written as \xHH, so that printing it
// can neither steer a terminal nor show a name as another.
std::string printable(const std::string& text);
// "rapello: <cause>" on standard error, printable; nothing for an empty cause.
void report_cause(const std::string& cause);
// A line that tells, not one that explains a failure ("saving as ..."): a
// quiet run says nothing on success, so it is a cause unless req is quiet.
void report_note(const request& req, const std::string& note);
// Registers the exit handlers that show the cursor and restore the colour.
void register_restorers();

// Signal that interrupted the current download (SIGINT or SIGTERM), or 0.
extern std::atomic<int> interrupted;
// Descriptor that becomes readable when a signal arrives during a transfer.
int interrupt_fd();
// Stops the running download as a signal would, from any thread: reason
// takes the signal's place.
void stop_transfer(int reason);
void install_signal_handlers();
// Tells the signal handlers whether a transfer is running: outside one a
// signal restores the terminal and ends the process at once.
void set_transfer_phase(bool active);

// The line that names one region that did not reach the file.
std::string failure_line(const region_failure& failure);
// The last line of a run that wrote anything: what the file written holds
// (asked: the path asked for, when another was taken), how fast it came,
// and how often parts were retried, if ever.
std::string summary_line(const download_outcome& outcome, const std::string& asked,
                         const std::string& written, double seconds);
// Messages, causes and the exit status of a download's outcome; output_name
// is the file the run wrote, summary a last line on what it holds (none
// when empty).
int report_outcome(const request& req, const download_outcome& outcome,
                   const std::string& output_name, const std::string& summary = {});

// Everything after the command line: the output file, the download and its
// report. Returns the exit status.
int download_and_report(const request& req, const transfer_settings& settings);
// One URL: download_and_report. A list (-i, or several URLs): --jobs files
// at once, each into its own name in PATH's folder, --directory or the
// current folder. A failure does not stop the others, an interruption stops
// them all; the status is 0 only when every file was saved (or saved
// already), an interruption's when one was interrupted, else 1.
int download_all(const request& req, const transfer_settings& settings);

// The program. settings are the transfers' limits and roots: the defaults
// for rapello itself, shorter or other ones for the test build.
int rapello_main(int argc, char** argv, const transfer_settings& settings = {});

}  // namespace rapello
