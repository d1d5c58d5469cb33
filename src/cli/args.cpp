#include <cctype>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "rapello/cli.h"
#include "rapello/paths.h"

namespace rapello {

namespace {

const std::string rule(57, '_');

// One line without its line end; blanks inside and at either end stay. The
// end of input gives an empty line.
std::string read_line(std::istream& in) {
    std::string line;
    if (!std::getline(in, line)) return std::string();
    return line;
}

}  // namespace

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
    const std::string name = lower_case_converter(text.substr(0, equals));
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

const char* const part_count_error = "the number of parts must be a whole number";

// A value with no line break, so that it cannot add a header of its own.
bool one_line(const std::string& value) { return value.find_first_of("\r\n") == std::string::npos; }

// Takes the long options out of the arguments; false (with req.error) when
// one of them is malformed. The rest is left in order in rest.
bool take_options(int argc, const char* const* argv, request& req, std::vector<std::string>& rest) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0) {
            rest.push_back(arg);
            continue;
        }
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const bool inline_value = equals != std::string::npos;
        const bool flag = name == "--quiet" || name == "--no-resume";
        const bool valued = name == "--limit-rate" || name == "--header" ||
                            name == "--user-agent" || name == "--checksum" ||
                            name == "--ca-certificate";
        // "--parts N" is the program's own form and stays where it stands;
        // "--parts=N" may stand anywhere.
        if (name == "--parts" && inline_value) {
            if (!parse_part_count_argument(arg.substr(equals + 1), req.threads)) {
                req.error = part_count_error;
                return false;
            }
            continue;
        }
        if (!flag && !valued) {
            rest.push_back(arg);
            continue;
        }
        if (flag) {
            if (inline_value) {
                req.error = name + " takes no value";
                return false;
            }
            (name == "--quiet" ? req.opts.quiet : req.opts.no_resume) = true;
            continue;
        }
        std::string value;
        if (inline_value) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            req.error = name + " needs a value";
            return false;
        }
        if (name == "--limit-rate") {
            if (!parse_rate(value, req.opts.limit_rate)) {
                req.error = "--limit-rate: '" + value + "' is not a rate such as 500k or 2M";
                return false;
            }
        } else if (name == "--header") {
            const std::size_t colon = value.find(':');
            if (colon == std::string::npos || colon == 0 || !one_line(value) ||
                value.find_first_of(" \t") < colon) {
                req.error = "--header: '" + value + "' is not 'Name: value'";
                return false;
            }
            req.opts.headers.push_back(value);
        } else if (name == "--user-agent") {
            if (!one_line(value)) {
                req.error = "--user-agent: a line break is not allowed";
                return false;
            }
            req.opts.user_agent = value;
        } else if (name == "--checksum") {
            if (!parse_checksum(value, req.opts.checksum_algorithm, req.opts.checksum_hex,
                                req.error))
                return false;
        } else {
            if (value.empty()) {
                req.error = "--ca-certificate needs a file";
                return false;
            }
            req.opts.ca_certificate = value;
        }
    }
    return true;
}

}  // namespace

invocation parse_command_line(int argc, const char* const* argv, request& req) {
    std::vector<std::string> rest;
    if (!take_options(argc, argv, req, rest)) return invocation::argument_error;
    const std::size_t n = rest.size();
    if (n == 1 && (rest[0] == "-v" || rest[0] == "--version")) return invocation::version;
    req.cli_args = static_cast<int>(n) + 1;
    if (n == 0) return invocation::prompts;
    if (n == 1 && (rest[0] == "-h" || rest[0] == "--help")) return invocation::help;
    if (n < 2) return invocation::argument_error;
    req.url = rest[0];
    req.path = rest[1];
    std::size_t used = 2;
    if (n >= 4 && rest[2] == "--parts") {
        if (!parse_part_count_argument(rest[3], req.threads)) {
            req.error = part_count_error;
            return invocation::argument_error;
        }
        used = 4;
    }
    req.ignored.assign(rest.begin() + static_cast<std::ptrdiff_t>(used), rest.end());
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
    req.url = read_line(in);
    out << "\tEnter output file path : " << std::flush;
    req.path = read_line(in);
    out << "\tEnter number of parts (max=20, default=5) : " << std::flush;
    const std::string count = read_line(in);
    if (count.empty()) return true;
    return parse_part_count(count, req.threads);
}

int rapello_main(int argc, char** argv, const transfer_settings& settings) {
    request req;
    switch (parse_command_line(argc, argv, req)) {
        case invocation::version:
            std::cout << version_text << std::flush;
            return exit_ok;
        case invocation::help:
            std::cout << help_text() << std::flush;
            return exit_ok;
        case invocation::argument_error:
            std::cout << "\n\tArgument Error...\n" << std::flush;
            if (!req.error.empty()) report_cause(req.error);
            std::cerr << "rapello: usage: rapello URL PATH [--parts N] [options] (N a whole "
                         "number), rapello -h or rapello -v; see man rapello\n";
            return exit_usage;
        case invocation::prompts:
            install_signal_handlers();
            if (!run_prompts(std::cin, std::cout, req)) {
                std::cout << "\n\tArgument Error...\n" << std::flush;
                std::cerr << "rapello: the number of parts must be a whole number\n";
                exiting();
                return exit_usage;
            }
            break;
        case invocation::download:
            // Still ignored as ever, but no longer in silence: a typo shows.
            for (const std::string& word : req.ignored) report_cause("ignoring '" + word + "'");
            install_signal_handlers();
            break;
    }
    return download_and_report(req, settings);
}

}  // namespace rapello
