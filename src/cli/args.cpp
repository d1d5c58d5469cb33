#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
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

// Reads blanks, an optional sign and digits, and stops at the first other character, so "5x" gives
// 5. out is written only on success, so a caller's default survives a refusal.
bool parse_part_count(const std::string& text, int& out) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    // The index moves past the sign whichever it is; only '-' sets negative. A sign with no digit
    // after it is refused by the next test.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    // Accumulate as a negative number so that -2147483648 fits.
    std::int64_t value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        // Checked after each digit, so value stays far below the limit of 64 bits however long the
        // text is. 2147483648 itself must pass here, because with a minus sign it is the smallest
        // int; the test after the loop refuses it without one.
        if (value > 2147483648LL) return false;
    }
    if (!negative && value > 2147483647LL) return false;
    out = static_cast<int>(negative ? -value : value);
    return true;
}

// Reads digits and at most one suffix letter, k or m in either case, in steps of 1024: "500k"
// gives 512000 and "2M" gives 2097152. Signs and blanks are refused, and out is untouched on
// failure.
bool parse_rate(const std::string& text, std::uint64_t& out) {
    std::size_t i = 0;
    std::uint64_t value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        // Tested before the multiplication, as unsigned arithmetic would wrap silently: a value
        // that passes can be multiplied by 10 and take a 9 and still fit.
        if (value > (UINT64_MAX - 9) / 10) return false;
        value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    if (i == 0) return false;
    std::uint64_t unit = 1;
    // True only when exactly one character follows the digits. "2MB" leaves two and falls to the
    // refusal below, while "500" leaves none and keeps the unit of 1.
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
    // Zero is refused because a limit_rate of 0 stands for no limit in the transfer settings. The
    // division tests the product without forming it: with the suffix m the largest value accepted
    // is 17592186044415.
    if (value == 0 || value > UINT64_MAX / unit) return false;
    out = value * unit;
    return true;
}

// Splits the text at its first '=' and checks the digest against the length its algorithm has.
// algorithm and hex are set only on success, why only on failure.
bool parse_checksum(const std::string& text, std::string& algorithm, std::string& hex,
                    std::string& why) {
    // Names here must be in lower case and carry the dash, since the user's spelling is brought to
    // that form before it is compared.
    static const struct {
        const char* name;
        std::size_t hex_digits;
    } known[] = {{"sha-256", 64}, {"sha-512", 128}, {"sha-1", 40}, {"md5", 32}};
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos) {
        why = "--checksum needs ALGORITHM=DIGEST, e.g. sha-256=<64 hex digits>";
        return false;
    }
    // The name is normalised before the search: "SHA256" becomes "sha256", then "sha-256" by the
    // dash put in at position 3. A bare "sha" is too short for that and ends as an unknown
    // algorithm.
    std::string name = lower_case_converter(text.substr(0, equals));
    // "sha256" as sha256sum and most download pages write it: the same
    // algorithm as "sha-256".
    if (name.size() > 3 && name.compare(0, 3, "sha") == 0 && name[3] != '-') name.insert(3, "-");
    std::string digest = lower_case_converter(text.substr(equals + 1));
    for (const auto& k : known) {
        if (name != k.name) continue;
        const bool hexadecimal = digest.find_first_not_of("0123456789abcdef") == std::string::npos;
        // The length test also catches an empty digest, which passes the hexadecimal test because
        // it holds no wrong character.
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

std::string header_refusal(const std::string& value) {
    const std::size_t colon = value.find(':');
    if (colon == std::string::npos || colon == 0 ||
        value.find_first_of("\r\n") != std::string::npos || value.find_first_of(" \t") < colon)
        return "'" + value + "' is not 'Name: value'";
    // Each request asks for its own bytes; a Range of the user's would go
    // beside it and make every part's answer another's.
    if (lower_case_converter(value.substr(0, colon)) == "range")
        return "'" + value.substr(0, colon) +
               "' is the program's own header: each part asks for its own bytes";
    return std::string();
}

namespace {

// The part count of the command line: a whole number and nothing after it.
// "5x" is a typo, not 5 (the prompt still reads the number a line starts
// with, as it always did).
bool parse_part_count_argument(const std::string& text, int& out) {
    // Only checks the form, then leaves the value and its range to parse_part_count. Text of
    // blanks alone has no start and is refused; a lone "-" passes here, having nothing wrong after
    // the sign, and is refused there for want of a digit. A blank after the number, as in "5 ", is
    // refused too.
    std::size_t i = text.find_first_not_of(" \t\n\v\f\r");
    if (i != std::string::npos && (text[i] == '+' || text[i] == '-')) ++i;
    if (i == std::string::npos || text.find_first_not_of("0123456789", i) != std::string::npos)
        return false;
    return parse_part_count(text, out);
}

// A value with no line break, so that it cannot add a header of its own.
bool one_line(const std::string& value) { return value.find_first_of("\r\n") == std::string::npos; }

// Any whole number that fits an int is stored, zero and negative ones included; no bound on the
// parts is applied at this point.
bool take_parts(const std::string& value, request& req) {
    if (parse_part_count_argument(value, req.threads)) return true;
    req.error = "the number of parts must be a whole number";
    return false;
}

// The value is unnamed because an option without one still has to match the signature that the
// table's take functions share; take_options passes an empty string.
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
    if (const std::string why = header_refusal(value); !why.empty()) {
        req.error = "--header: " + why;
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
    // req.error is passed as why, so the reason reaches the user as parse_checksum words it.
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
    // An empty value skips the checks and is stored, as it is how the user asks for no proxy. The
    // message passes the value through proxy_without_credentials, since a proxy URL may hold a
    // password.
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
    // Only the first colon separates, so "ann:a:b" gives the password "a:b". Without a colon
    // substr gets npos as its length and takes the whole value as the name.
    credentials.user = value.substr(0, colon);
    if (colon != std::string::npos) credentials.password = value.substr(colon + 1);
    req.opts.credentials = credentials;
    // "ann:" states an empty password and is complete; "ann" states none, and the flag makes
    // complete_credentials ask for it.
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

// The output as a PATH word would give it: the parser sees it among the
// words (take_options), so that a PATH beside it is refused there.
bool take_output(const std::string& value, request& req) {
    if (value.empty()) {
        req.error = "--output needs a file";
        return false;
    }
    req.path = value;
    req.path_given = true;
    return true;
}

bool take_directory(const std::string& value, request& req) {
    if (value.empty()) {
        req.error = "--directory needs a folder";
        return false;
    }
    req.opts.directory = value;
    return true;
}

bool take_input_file(const std::string& value, request& req) {
    if (value.empty()) {
        req.error = "--input-file needs a file ('-' for standard input)";
        return false;
    }
    req.input_file = value;
    return true;
}

// Read before the rest (see parse_command_line): here it only has to be known.
bool take_no_config(const std::string&, request&) { return true; }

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

bool take_jobs(const std::string& value, request& req) {
    long count = 0;
    if (!take_count(value, "--jobs", "a count", 1, 100, count, req)) return false;
    req.opts.jobs = static_cast<int>(count);
    return true;
}

bool take_max_connections(const std::string& value, request& req) {
    long count = 0;
    if (!take_count(value, "--max-connections", "a count", 1, 1000, count, req)) return false;
    req.opts.max_connections = static_cast<int>(count);
    return true;
}

bool take_max_per_host(const std::string& value, request& req) {
    long count = 0;
    if (!take_count(value, "--max-per-host", "a count", 1, 1000, count, req)) return false;
    req.opts.max_per_host = static_cast<int>(count);
    return true;
}

}  // namespace

const std::vector<command_line_option>& command_line_options() {
    using v = option_value;
    const invocation download = invocation::download;
    static const std::vector<command_line_option> table = {
        {"--help", "-h", v::none, nullptr, "print this text; -h prints only the usage text above",
         nullptr, invocation::help},
        {"--version", "-v", v::none, nullptr, "print the version (-v alone)", nullptr,
         invocation::version},
        {"--no-config", nullptr, v::none, nullptr, "read no configuration file", take_no_config,
         download},
        {"--output", "-o", v::file, "FILE", "write the download to FILE (as PATH does)",
         take_output, download},
        {"--directory", "-d", v::folder, "DIR", "save in the folder DIR", take_directory, download},
        {"--input-file", "-i", v::file, "FILE", "download the URLs in FILE ('-': stdin)",
         take_input_file, download},
        {"--parts", "-n", v::number, "N", "ask for N parts instead of 5", take_parts, download},
        {"--quiet", "-q", v::none, nullptr, "say nothing unless something fails", take_quiet,
         download},
        {"--verbose", "-v", v::none, nullptr, "write a trace of the run on standard error",
         take_verbose, download},
        {"--limit-rate", nullptr, v::rate, "RATE", "receive at most RATE bytes a second",
         take_limit_rate, download},
        {"--header", "-H", v::header, "'Name: value'", "send this header line with every request",
         take_header, download},
        {"--user-agent", "-A", v::text, "TEXT", "send TEXT as the User-Agent header",
         take_user_agent, download},
        {"--checksum", nullptr, v::checksum, "ALGO=HEX", "compare the file's digest with HEX",
         take_checksum, download},
        {"--ca-certificate", nullptr, v::file, "FILE", "trust the roots in FILE as well",
         take_ca_certificate, download},
        {"--no-resume", nullptr, v::none, nullptr, "never resume into an existing file",
         take_no_resume, download},
        {"--no-space-check", nullptr, v::none, nullptr,
         "start without asking whether the file fits", take_no_space_check, download},
        {"--proxy", "-x", v::text, "URL", "go through this proxy ('' for none)", take_proxy,
         download},
        {"--no-proxy", nullptr, v::text, "LIST", "reach these hosts without the proxy",
         take_no_proxy, download},
        {"--user", "-u", v::text, "NAME[:PASSWORD]", "log in to the server as NAME", take_user,
         download},
        {"--netrc", nullptr, v::none, nullptr, "take the server's login from ~/.netrc", take_netrc,
         download},
        {"--netrc-file", nullptr, v::file, "FILE", "take the server's login from FILE",
         take_netrc_file, download},
        {"--cookies", "-b", v::file, "FILE", "send the cookies of a cookies.txt FILE", take_cookies,
         download},
        {"--referer", "-e", v::text, "URL", "send URL as the Referer header", take_referer,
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
        {"--jobs", "-j", v::number, "J", "download J files of a list at once (3)", take_jobs,
         download},
        {"--max-connections", nullptr, v::number, "N", "open at most N connections in all (16)",
         take_max_connections, download},
        {"--max-per-host", nullptr, v::number, "N", "open at most N connections to a host (8)",
         take_max_per_host, download},
    };
    return table;
}

namespace {

// The option a word of the command line names, long (its name up to an
// '=') or short (the whole word), or nullptr. "-v" finds --version, which
// the parser makes --verbose beside a URL.
const command_line_option* find_option(const std::string& word) {
    const bool long_form = word.rfind("--", 0) == 0;
    const std::string name = long_form ? word.substr(0, word.find('=')) : word;
    for (const command_line_option& option : command_line_options()) {
        if (long_form ? name == option.name
                      : option.short_name != nullptr && name == option.short_name)
            return &option;
    }
    return nullptr;
}

bool dashed(const std::string& word) { return !word.empty() && word[0] == '-'; }

// A word that begins with '-', other than '-' itself (standard output).
bool option_word(const std::string& word) { return dashed(word) && word != "-"; }

// The options that ask for something other than a download, and those
// that matter before the rest, as take_options met them.
struct seen_words {
    bool help = false;       // --help
    bool usage = false;      // -h
    bool version = false;    // --version
    bool dash_v = false;     // -v: the version alone, else --verbose
    bool no_config = false;  // --no-config
    bool output = false;     // --output
    bool input = false;      // --input-file
};

// Takes the options out of words, in every form and from anywhere; false
// (with req.error) when one is unknown, malformed or lacks its value. The
// other words are left in order in rest.
bool take_options(const std::vector<std::string>& words, request& req,
                  std::vector<std::string>& rest, seen_words& seen) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& arg = words[i];
        if (!option_word(arg)) {
            rest.push_back(arg);
            continue;
        }
        const command_line_option* option = find_option(arg);
        const bool long_form = arg.rfind("--", 0) == 0;
        const std::size_t equals = long_form ? arg.find('=') : std::string::npos;
        if (option == nullptr) {
            // Only the name: what follows an '=' may be a password.
            req.error =
                "unknown option '" + arg.substr(0, equals) + "' (rapello --help lists them)";
            return false;
        }
        const std::string name = option->name;
        const bool inline_value = equals != std::string::npos;
        if (option->value == option_value::none && inline_value) {
            req.error = name + " takes no value";
            return false;
        }
        if (option->take == nullptr) {
            const bool help = option->asks == invocation::help;
            (help ? (long_form ? seen.help : seen.usage)
                  : (long_form ? seen.version : seen.dash_v)) = true;
            continue;
        }
        if (option->take == take_no_config) seen.no_config = true;
        if (option->take == take_output) seen.output = true;
        if (option->take == take_input_file) seen.input = true;
        if (option->value == option_value::none) {
            option->take(std::string(), req);
            continue;
        }
        // Written apart, the value is the next word whatever it looks like:
        // "--parts -1" and "--header -X" are the user's to mean.
        std::string value;
        if (inline_value) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < words.size()) {
            value = words[++i];
        } else {
            req.error = name + " needs a value";
            return false;
        }
        if (!option->take(value, req)) return false;
    }
    return true;
}

std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The options of the configuration file's text, one a line as on the
// command line, the leading dashes left out or not ("parts 8", "--parts=8",
// "quiet"); blank lines and lines that begin with '#' say nothing. False,
// with req.error naming the file and the line, for anything else.
bool take_config(const std::string& file, const std::string& text, request& req) {
    std::size_t number = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = trimmed(text.substr(at, end - at));
        at = end + 1;
        ++number;
        if (line.empty() || line[0] == '#') continue;
        const std::string where = file + ":" + std::to_string(number) + ": ";
        if (downloadable_url(line)) {
            req.error = where + "a URL; the configuration file holds options only";
            return false;
        }
        const std::string word = dashed(line) ? line : "--" + line;
        // "name value" is two words, "name=value" one, as typed.
        const std::size_t gap = word.find_first_of(" \t=");
        std::vector<std::string> words = {word};
        if (gap != std::string::npos && word[gap] != '=')
            words = {word.substr(0, gap), trimmed(word.substr(gap))};
        std::vector<std::string> rest;
        seen_words seen;
        if (!take_options(words, req, rest, seen)) {
            req.error = where + req.error;
            return false;
        }
        if (seen.help || seen.usage || seen.version || seen.dash_v || seen.no_config ||
            seen.output || seen.input) {
            req.error = where + "'" + words[0] + "' has no place in a configuration file";
            return false;
        }
        if (!rest.empty()) {
            req.error = where + "'" + rest[0] + "' is no value of " + words[0];
            return false;
        }
    }
    return true;
}

// The configuration file's options into req. A file that cannot be found
// has none, also when a folder on its way may not be searched (a HOME kept
// for another user, as sudo keeps it): only one that is there and cannot be
// read is refused. A link is followed: dotfiles are often links into a
// repository.
bool read_config(const std::string& file, request& req) {
    const std::string cannot = "cannot read the configuration file '" + file + "': ";
    std::error_code ec;
    const auto named = std::filesystem::u8path(file);
    const std::filesystem::file_status status = std::filesystem::status(named, ec);
    if (ec || status.type() == std::filesystem::file_type::not_found) return true;
    if (!std::filesystem::is_regular_file(status)) {
        req.error = cannot + "not a regular file";
        return false;
    }
    constexpr std::uintmax_t limit = 1024 * 1024;
    if (std::filesystem::file_size(named, ec) > limit) {
        req.error = cannot + "larger than 1 MiB";
        return false;
    }
    std::ifstream in(named, std::ios::binary);
    std::ostringstream text;
    if (!in || !(text << in.rdbuf())) {
        req.error = cannot + std::strerror(errno);
        return false;
    }
    return take_config(file, text.str(), req);
}

// A path that names a folder: one that exists, or any path ending with a
// separator.
bool folder_path(const std::string& path) {
    std::error_code ec;
    return ends_with_separator(path) ||
           (!path.empty() && std::filesystem::is_directory(std::filesystem::u8path(path), ec));
}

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
        const command_line_option* option = option_word(arg) ? find_option(arg) : nullptr;
        if (option == nullptr || option->take == nullptr || option->value == option_value::none)
            continue;
        const std::size_t equals = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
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

std::string config_file_path() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && *xdg != '\0') return in_folder(xdg, "rapello/config");
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return in_folder(home, ".config/rapello/config");
    return std::string();
}

namespace {

// A word with a scheme of another kind ("ftp://", "file://"): meant as a
// URL, never as a file to write.
bool other_url(const std::string& word) {
    const std::size_t colon = word.find("://");
    return colon != std::string::npos && colon > 0 &&
           word.find_first_not_of(
               "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+.-") == colon;
}

// The words left after the options: the URLs, and PATH.
invocation take_words(const std::vector<std::string>& rest, bool output, request& req) {
    std::vector<std::string> others;
    for (const std::string& word : rest) {
        if (downloadable_url(word)) {
            req.urls.push_back(word);
            continue;
        }
        // Nothing is guessed: "example.com/f" is not taken for http, nor a
        // file name for a URL, before any name is looked up.
        if (other_url(word)) {
            req.error = url_refusal(word);
            return invocation::argument_error;
        }
        others.push_back(word);
    }
    // A list's URLs are read when it runs; those of the command line come first.
    const bool listed = !req.input_file.empty();
    if (req.urls.empty() && !listed) {
        req.error = others.empty() ? "no URL" : url_refusal(others.front());
        return invocation::argument_error;
    }
    if (others.size() > 1) {
        req.error = "one PATH at most, not '" + others[0] + "' and '" + others[1] + "'";
        return invocation::argument_error;
    }
    if (!others.empty()) {
        if (output) {
            req.error = "PATH '" + others[0] + "' and --output '" + req.path + "': one of them";
            return invocation::argument_error;
        }
        req.path = others[0];
        req.path_given = true;
    }
    if (!req.urls.empty()) req.url = req.urls.front();
    const std::string& folder = req.opts.directory;
    if (!folder.empty() && req.path != "-") {
        if (!req.path_given)
            req.path = ends_with_separator(folder) ? folder : folder + "/";
        else if (!std::filesystem::u8path(req.path).has_root_directory())
            req.path = in_folder(folder, req.path);
        req.path_given = true;
    }
    // Every file takes its name from its server: PATH can only say where.
    if (req.urls.size() > 1 && req.path_given && req.path != "-" && !folder_path(req.path)) {
        req.error =
            "with several URLs, PATH is a folder that exists or '-', not '" + req.path + "'";
        return invocation::argument_error;
    }
    if (listed && req.path_given && req.path != "-" && !folder_path(req.path)) {
        req.error =
            "with --input-file, PATH is a folder that exists or '-', not '" + req.path + "'";
        return invocation::argument_error;
    }
    return invocation::download;
}

}  // namespace

invocation parse_command_line(int argc, const char* const* argv, request& req,
                              const std::string& config) {
    const std::vector<std::string> words(argv + std::min(argc, 1), argv + std::max(argc, 1));
    // First what the command line asks for, on its own: a malformed one is
    // refused, and the version and help are given, whatever the file says.
    std::vector<std::string> rest;
    seen_words seen;
    request alone;
    if (!take_options(words, alone, rest, seen)) {
        req.error = alone.error;
        return invocation::argument_error;
    }
    alone.cli_args = static_cast<int>(words.size()) + 1;
    if (seen.help || seen.usage) {
        req = alone;
        return seen.help ? invocation::full_help : invocation::help;
    }
    if (rest.empty() && (seen.version || seen.dash_v)) {
        req = alone;
        return invocation::version;
    }
    if (seen.version) {
        req.error = "--version takes no other words";
        return invocation::argument_error;
    }
    // The file's options, then the command line's over them.
    if (!seen.no_config && !config.empty() && !read_config(config, req))
        return invocation::argument_error;
    rest.clear();
    take_options(words, req, rest, seen);
    req.opts.verbose = req.opts.verbose || seen.dash_v;
    req.cli_args = static_cast<int>(rest.size()) + 1;
    if (rest.empty() && !seen.output && !seen.input) return invocation::prompts;
    return take_words(rest, seen.output, req);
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

std::string full_help_text() {
    // The option's tag as the manual page writes it, then its summary in a
    // column of its own.
    std::vector<std::pair<std::string, std::string>> rows;
    // Short names are right-aligned, so that the long ones start in one
    // column ("-nc" is a letter longer than the others).
    std::size_t short_width = 0;
    for (const command_line_option& option : command_line_options()) {
        if (option.short_name != nullptr)
            short_width = std::max(short_width, std::strlen(option.short_name));
    }
    std::size_t width = 0;
    for (const command_line_option& option : command_line_options()) {
        const std::string short_name = option.short_name != nullptr ? option.short_name : "";
        std::string tag = std::string(short_width - short_name.size(), ' ') + short_name +
                          (short_name.empty() ? "  " : ", ") + option.name;
        if (option.placeholder != nullptr) tag += std::string(" ") + option.placeholder;
        width = std::max(width, tag.size());
        rows.emplace_back(tag, option.summary);
    }
    std::string text =
        help_text() +
        "\n"
        "      rapello [OPTION]... URL... [PATH]\n"
        "        URL   begins with http:// or https://; several are fetched in turn\n"
        "        PATH  the file to write, or a folder to save in; left out (or left\n"
        "              empty at the prompts): the current folder, under the name\n"
        "              the server gives; '-' writes to standard output\n"
        "\n"
        "      Options :\n";
    // A summary too long for 80 columns goes on under itself, at a blank.
    const std::size_t column = 8 + width + 2;
    const std::size_t room = column < 60 ? 80 - column : 20;
    for (const auto& row : rows) {
        std::string line = "        " + row.first + std::string(width + 2 - row.first.size(), ' ');
        std::string rest = row.second;
        while (rest.size() > room) {
            std::size_t cut = rest.rfind(' ', room);
            if (cut == std::string::npos || cut == 0) cut = rest.find(' ');
            if (cut == std::string::npos) break;
            text += line + rest.substr(0, cut) + "\n";
            line = std::string(column, ' ');
            rest.erase(0, cut + 1);
        }
        text += line + rest + "\n";
    }
    text +=
        "\n"
        "      Options may also stand one a line in ~/.config/rapello/config\n"
        "      ($XDG_CONFIG_HOME/rapello/config); the command line's win.\n"
        "      See man rapello for more.\n";
    return text;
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
    out << "\tEnter output file path (empty: the current folder) : " << std::flush;
    if (!read_prompt_line(in, req.path)) {
        req.error = long_line_cause("the output file path");
        return false;
    }
    // Left empty, as PATH left out: the current folder, the server's name.
    req.path_given = !req.path.empty();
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
