#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "rapello/cli.h"
#include "rapello/paths.h"

namespace rapello {

namespace {

const std::string rule(57, '_');

}  // namespace

bool read_prompt_line(std::istream& in, std::string& line) {
    line.clear();
    // Read a byte at a time: an endless line is never held whole.
    for (char c = 0; in.get(c) && c != '\n';) {
        if (line.size() == prompt_line_limit) return false;
        line.push_back(c);
    }
    return true;
}

std::string long_line_cause(const char* what) {
    return std::string(what) + " is longer than " + std::to_string(prompt_line_limit / 1024) +
           " KiB";
}

bool parse_part_count(const std::string& text, int& out) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    // Accumulate as a negative number so that -2147483648 fits.
    std::int64_t value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > 2147483648LL) return false;
    }
    if (!negative && value > 2147483647LL) return false;
    out = static_cast<int>(negative ? -value : value);
    return true;
}

bool parse_rate(const std::string& text, std::uint64_t& out) {
    std::size_t i = 0;
    std::uint64_t value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        if (value > (UINT64_MAX - 9) / 10) return false;
        value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    if (i == 0) return false;
    std::uint64_t unit = 1;
    if (i + 1 == text.size()) {
        const char suffix = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
        if (suffix == 'k')
            unit = 1024;
        else if (suffix == 'm')
            unit = 1024 * 1024;
        else
            return false;
    } else if (i != text.size()) {
        return false;
    }
    if (value == 0 || value > UINT64_MAX / unit) return false;
    out = value * unit;
    return true;
}

bool parse_checksum(const std::string& text, std::string& algorithm, std::string& hex,
                    std::string& why) {
    static const struct {
        const char* name;
        std::size_t hex_digits;
    } known[] = {{"sha-256", 64}, {"sha-512", 128}, {"sha-1", 40}, {"md5", 32}};
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos) {
        why = "--checksum needs ALGORITHM=DIGEST, e.g. sha-256=<64 hex digits>";
        return false;
    }
    std::string name = lower_case_converter(text.substr(0, equals));
    // "sha256" as sha256sum and most download pages write it: the same
    // algorithm as "sha-256".
    if (name.size() > 3 && name.compare(0, 3, "sha") == 0 && name[3] != '-') name.insert(3, "-");
    std::string digest = lower_case_converter(text.substr(equals + 1));
    for (const auto& k : known) {
        if (name != k.name) continue;
        const bool hexadecimal = digest.find_first_not_of("0123456789abcdef") == std::string::npos;
        if (!hexadecimal || digest.size() != k.hex_digits) {
            why =
                "a " + name + " digest is " + std::to_string(k.hex_digits) + " hexadecimal digits";
            return false;
        }
        algorithm = name;
        hex = digest;
        return true;
    }
    why = "unknown checksum algorithm '" + name + "' (sha-256, sha-512, sha-1 or md5)";
    return false;
}

namespace {

// The part count of the command line: a whole number and nothing after it.
// "5x" is a typo, not 5 (the prompt still reads the number a line starts
// with, as it always did).
bool parse_part_count_argument(const std::string& text, int& out) {
    std::size_t i = text.find_first_not_of(" \t\n\v\f\r");
    if (i != std::string::npos && (text[i] == '+' || text[i] == '-')) ++i;
    if (i == std::string::npos || text.find_first_not_of("0123456789", i) != std::string::npos)
        return false;
    return parse_part_count(text, out);
}

// A value with no line break, so that it cannot add a header of its own.
bool one_line(const std::string& value) { return value.find_first_of("\r\n") == std::string::npos; }

bool take_parts(const std::string& value, request& req) {
    if (parse_part_count_argument(value, req.threads)) return true;
    req.error = "the number of parts must be a whole number";
    return false;
}

bool take_quiet(const std::string&, request& req) {
    req.opts.quiet = true;
    return true;
}

bool take_verbose(const std::string&, request& req) {
    req.opts.verbose = true;
    return true;
}

bool take_no_resume(const std::string&, request& req) {
    req.opts.no_resume = true;
    return true;
}

bool take_no_space_check(const std::string&, request& req) {
    req.opts.no_space_check = true;
    return true;
}

bool take_limit_rate(const std::string& value, request& req) {
    if (parse_rate(value, req.opts.limit_rate)) return true;
    req.error = "--limit-rate: '" + value + "' is not a rate such as 500k or 2M";
    return false;
}

bool take_header(const std::string& value, request& req) {
    const std::size_t colon = value.find(':');
    if (colon == std::string::npos || colon == 0 || !one_line(value) ||
        value.find_first_of(" \t") < colon) {
        req.error = "--header: '" + value + "' is not 'Name: value'";
        return false;
    }
    req.opts.headers.push_back(value);
    return true;
}

bool take_user_agent(const std::string& value, request& req) {
    if (!one_line(value)) {
        req.error = "--user-agent: a line break is not allowed";
        return false;
    }
    req.opts.user_agent = value;
    return true;
}

bool take_checksum(const std::string& value, request& req) {
    return parse_checksum(value, req.opts.checksum_algorithm, req.opts.checksum_hex, req.error);
}

bool take_ca_certificate(const std::string& value, request& req) {
    if (value.empty()) {
        req.error = "--ca-certificate needs a file";
        return false;
    }
    req.opts.ca_certificate = value;
    return true;
}

bool take_proxy(const std::string& value, request& req) {
    if (!value.empty() && (!one_line(value) || !known_proxy_scheme(value))) {
        req.error = "--proxy: '" + proxy_without_credentials(value) +
                    "' is not a proxy URL beginning http://, https://, socks5:// or socks5h://";
        return false;
    }
    req.opts.proxy = value;
    return true;
}

bool take_no_proxy(const std::string& value, request& req) {
    if (!one_line(value)) {
        req.error = "--no-proxy: a line break is not allowed";
        return false;
    }
    req.opts.no_proxy = value;
    return true;
}

bool take_user(const std::string& value, request& req) {
    const std::size_t colon = value.find(':');
    // The value is never quoted back: it may hold the password.
    if (colon == 0 || value.empty() || !one_line(value)) {
        req.error = "--user needs NAME or NAME:PASSWORD on one line";
        return false;
    }
    login credentials;
    credentials.user = value.substr(0, colon);
    if (colon != std::string::npos) credentials.password = value.substr(colon + 1);
    req.opts.credentials = credentials;
    req.opts.password_missing = colon == std::string::npos;
    return true;
}

bool take_netrc(const std::string&, request& req) {
    req.opts.netrc = true;
    return true;
}

// A file option's value: a file name, which cannot be empty.
bool take_file(const std::string& value, const char* option, std::string& out, request& req) {
    if (value.empty()) {
        req.error = std::string(option) + " needs a file";
        return false;
    }
    out = value;
    return true;
}

bool take_netrc_file(const std::string& value, request& req) {
    return take_file(value, "--netrc-file", req.opts.netrc_file, req);
}

bool take_cookies(const std::string& value, request& req) {
    return take_file(value, "--cookies", req.opts.cookies, req);
}

bool take_referer(const std::string& value, request& req) {
    if (!one_line(value)) {
        req.error = "--referer: a line break is not allowed";
        return false;
    }
    req.opts.referer = value;
    return true;
}

bool take_continue(const std::string&, request& req) {
    req.opts.continue_partial = true;
    return true;
}

bool take_skip_existing(const std::string&, request& req) {
    req.opts.skip_existing = true;
    return true;
}

bool take_remote_time(const std::string&, request& req) {
    req.opts.remote_time = true;
    return true;
}

// A whole number of the command line from least to most, and nothing after it.
bool take_count(const std::string& value, const char* option, const char* what, long least,
                long most, long& out, request& req) {
    int count = 0;
    if (!parse_part_count_argument(value, count) || count < least || count > most) {
        req.error = std::string(option) + ": '" + value + "' is not " + what + " from " +
                    std::to_string(least) + " to " + std::to_string(most);
        return false;
    }
    out = count;
    return true;
}

bool take_retries(const std::string& value, request& req) {
    long count = 0;
    if (!take_count(value, "--retries", "a count", 0, 100, count, req)) return false;
    req.opts.retries = static_cast<int>(count);
    return true;
}

// A day is past any wait a user means; libcurl's options hold seconds as a long.
bool take_timeout(const std::string& value, request& req) {
    long seconds = 0;
    if (!take_count(value, "--timeout", "whole seconds", 1, 86400, seconds, req)) return false;
    req.opts.timeout_s = seconds;
    return true;
}

bool take_connect_timeout(const std::string& value, request& req) {
    long seconds = 0;
    if (!take_count(value, "--connect-timeout", "whole seconds", 1, 86400, seconds, req))
        return false;
    req.opts.connect_timeout_s = seconds;
    return true;
}

}  // namespace

const std::vector<command_line_option>& command_line_options() {
    using v = option_value;
    const invocation download = invocation::download;
    static const std::vector<command_line_option> table = {
        {"--help", "-h", v::none, nullptr, "print a short usage text", nullptr, invocation::help},
        {"--version", "-v", v::none, nullptr, "print the version", nullptr, invocation::version},
        {"--parts", nullptr, v::number, "N", "ask for N parts instead of 5", take_parts, download},
        {"--quiet", nullptr, v::none, nullptr, "draw nothing and write no progress lines",
         take_quiet, download},
        {"--verbose", nullptr, v::none, nullptr,
         "trace every request and decision on standard error", take_verbose, download},
        {"--limit-rate", nullptr, v::rate, "RATE", "receive at most RATE bytes a second",
         take_limit_rate, download},
        {"--header", nullptr, v::header, "'Name: value'",
         "send this header line with every request", take_header, download},
        {"--user-agent", nullptr, v::text, "TEXT", "send TEXT as the User-Agent header",
         take_user_agent, download},
        {"--checksum", nullptr, v::checksum, "ALGO=HEX", "compare the file's digest with HEX",
         take_checksum, download},
        {"--ca-certificate", nullptr, v::file, "FILE", "trust the roots in FILE as well",
         take_ca_certificate, download},
        {"--no-resume", nullptr, v::none, nullptr, "never resume into an existing file",
         take_no_resume, download},
        {"--no-space-check", nullptr, v::none, nullptr,
         "start without asking whether the file fits on its file system", take_no_space_check,
         download},
        {"--proxy", nullptr, v::text, "URL", "go through this proxy ('' for none)", take_proxy,
         download},
        {"--no-proxy", nullptr, v::text, "LIST", "reach these hosts without the proxy",
         take_no_proxy, download},
        {"--user", nullptr, v::text, "NAME[:PASSWORD]", "log in to the server as NAME", take_user,
         download},
        {"--netrc", nullptr, v::none, nullptr, "take the server's login from ~/.netrc", take_netrc,
         download},
        {"--netrc-file", nullptr, v::file, "FILE", "take the server's login from FILE",
         take_netrc_file, download},
        {"--cookies", nullptr, v::file, "FILE", "send the cookies of a cookies.txt FILE",
         take_cookies, download},
        {"--referer", nullptr, v::text, "URL", "send URL as the Referer header", take_referer,
         download},
        {"--continue", "-c", v::none, nullptr, "take up a partial file from its length",
         take_continue, download},
        {"--skip-existing", "-nc", v::none, nullptr, "download nothing when the output file exists",
         take_skip_existing, download},
        {"--remote-time", "-R", v::none, nullptr, "set the file's time to Last-Modified",
         take_remote_time, download},
        {"--retries", "-t", v::number, "N", "try a failed request N times more (4)", take_retries,
         download},
        {"--timeout", "-T", v::number, "S", "fail a connection silent for S seconds", take_timeout,
         download},
        {"--connect-timeout", nullptr, v::number, "S", "give up connecting after S seconds (30)",
         take_connect_timeout, download},
    };
    return table;
}

namespace {

// The option named word (long or short name), or nullptr.
const command_line_option* find_option(const std::string& word) {
    for (const command_line_option& option : command_line_options()) {
        if (word == option.name || (option.short_name != nullptr && word == option.short_name))
            return &option;
    }
    return nullptr;
}

// Takes the long options out of the arguments, in either form and from
// anywhere; false (with req.error) when one of them is malformed or lacks
// its value. The rest is left in order in rest.
bool take_options(int argc, const char* const* argv, request& req, std::vector<std::string>& rest) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const std::size_t equals = arg.find('=');
        const bool inline_value = equals != std::string::npos;
        const command_line_option* option =
            arg.rfind("--", 0) == 0 ? find_option(arg.substr(0, equals)) : nullptr;
        if (option == nullptr || option->take == nullptr) {
            rest.push_back(arg);
            continue;
        }
        const std::string name = option->name;
        if (option->value == option_value::none) {
            if (inline_value) {
                req.error = name + " takes no value";
                return false;
            }
            option->take(std::string(), req);
            continue;
        }
        // Written apart, the value is the next word whatever it looks like:
        // "--parts -1" and "--header -X" are the user's to mean.
        std::string value;
        if (inline_value) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            req.error = name + " needs a value";
            return false;
        }
        if (!option->take(value, req)) return false;
    }
    return true;
}

bool dashed(const std::string& word) { return !word.empty() && word[0] == '-'; }

// Overwrites text[from, to) with '*'.
void blank(char* text, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) text[i] = '*';
}

// The password of a --user value: everything after the name's colon.
void blank_user_password(char* value) {
    const char* colon = std::strchr(value, ':');
    if (colon != nullptr)
        blank(value, static_cast<std::size_t>(colon - value) + 1, std::strlen(value));
}

// The password of a proxy URL's user information: between the colon after
// the user and the authority's last '@'.
void blank_proxy_password(char* value) {
    const std::string text = value;
    const std::size_t slashes = text.find("://");
    const std::size_t start = slashes == std::string::npos ? 0 : slashes + 3;
    const std::size_t end = std::min(text.find_first_of("/?#", start), text.size());
    const std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start) return;
    const std::size_t colon = text.find(':', start);
    if (colon < at) blank(value, colon + 1, at);
}

bool starts_without_case(const std::string& text, const char* prefix) {
    const std::string start = text.substr(0, std::string(prefix).size());
    return lower_case_converter(start) == prefix;
}

}  // namespace

bool downloadable_url(const std::string& url) {
    return starts_without_case(url, "http://") || starts_without_case(url, "https://");
}

std::string url_refusal(const std::string& url) {
    // The word up to where a password or a token could begin: enough to
    // recognise, nothing to leak into a log.
    const std::size_t secret = url.find_first_of(":@?#");
    const std::string shown = secret == std::string::npos ? url : url.substr(0, secret) + "...";
    return "only http:// and https:// URLs are downloaded, not '" + shown + "'";
}

void hide_passwords(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const std::size_t equals = arg.find('=');
        const command_line_option* option =
            arg.rfind("--", 0) == 0 ? find_option(arg.substr(0, equals)) : nullptr;
        if (option == nullptr || option->take == nullptr || option->value == option_value::none)
            continue;
        char* value = nullptr;
        if (equals != std::string::npos)
            value = argv[i] + equals + 1;
        else if (i + 1 < argc)
            value = argv[++i];
        if (value == nullptr) continue;
        if (option->take == take_user) blank_user_password(value);
        if (option->take == take_proxy) blank_proxy_password(value);
    }
}

invocation parse_command_line(int argc, const char* const* argv, request& req) {
    std::vector<std::string> rest;
    if (!take_options(argc, argv, req, rest)) return invocation::argument_error;
    const std::size_t n = rest.size();
    // --help and --version (or -h and -v) count only as the one word left.
    const command_line_option* only = n == 1 ? find_option(rest[0]) : nullptr;
    const invocation asked = only != nullptr ? only->asks : invocation::download;
    if (asked == invocation::version) return invocation::version;
    req.cli_args = static_cast<int>(n) + 1;
    if (n == 0) return invocation::prompts;
    if (asked == invocation::help) return invocation::help;
    // URL, then PATH: the first two words that do not begin with '-'. A
    // word that does is an option, known or not, and never a name the user
    // wants fetched or written; it is ignored and named, as the words past
    // PATH are.
    std::size_t plain = 0;
    for (const std::string& word : rest) {
        if (dashed(word) || plain == 2) {
            req.ignored.push_back(word);
            continue;
        }
        (plain++ == 0 ? req.url : req.path) = word;
    }
    req.path_given = plain == 2;
    if (plain == 0) {
        const std::string& first = req.ignored.front();
        req.error = find_option(first) == nullptr ? "unknown option '" + first + "'" : "no URL";
        return invocation::argument_error;
    }
    // Nothing is guessed: "example.com/f" is not taken for http, nor a file
    // name for a URL, before any name is looked up.
    if (!downloadable_url(req.url)) {
        req.error = url_refusal(req.url);
        return invocation::argument_error;
    }
    return invocation::download;
}

std::string banner_text() {
    return "\n      Rapello by " + std::string(author_contact) + "\n" + rule + "\n";
}

std::string help_text() {
    return "\n"
           "      Rapello By " +
           std::string(author_contact) + "\n" + rule +
           "\n"
           "\n"
           "      Usage : \n"
           "        \n"
           "        rapello http/https-url output-file\n"
           "        rapello http/https-url output-file --parts 10\n"
           "\n"
           "      Flags : parts (5)\n";
}

bool run_prompts(std::istream& in, std::ostream& out, request& req) {
    out << banner_text();
    out << "\n\tEnter http/https URL : " << std::flush;
    if (!read_prompt_line(in, req.url)) {
        req.error = long_line_cause("the URL");
        return false;
    }
    // Refused at once, before the user types the rest for nothing.
    if (!downloadable_url(req.url)) {
        req.error = url_refusal(req.url);
        return false;
    }
    out << "\tEnter output file path : " << std::flush;
    if (!read_prompt_line(in, req.path)) {
        req.error = long_line_cause("the output file path");
        return false;
    }
    req.path_given = true;
    out << "\tEnter number of parts (max=20, default=5) : " << std::flush;
    std::string count;
    if (!read_prompt_line(in, count)) {
        req.error = long_line_cause("the number of parts");
        return false;
    }
    if (count.empty()) return true;
    if (parse_part_count(count, req.threads)) return true;
    req.error = "the number of parts must be a whole number";
    return false;
}

}  // namespace rapello

namespace rapello {

bool complete_credentials(request& req) {
    options& opts = req.opts;
    if (!opts.credentials || !opts.password_missing) return true;
    const std::string& user = opts.credentials->user;
    std::string password;
    switch (read_password("Enter the password of '" + user + "': ", password)) {
        case password_answer::given:
            break;
        case password_answer::no_terminal:
            req.error = "--user " + user +
                        ": no password given and standard input is no terminal to ask for it "
                        "(--user NAME:PASSWORD)";
            return false;
        case password_answer::too_long:
            req.error = "--user " + user + ": " + long_line_cause("the password");
            return false;
    }
    opts.credentials->password = std::move(password);
    opts.password_missing = false;
    return true;
}

}  // namespace rapello
