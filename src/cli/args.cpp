#include <cctype>
#include <cstdint>
#include <iostream>
#include <string>

#include "rapello/cli.h"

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

invocation parse_command_line(int argc, const char* const* argv, request& req) {
    const int n = argc > 0 ? argc - 1 : 0;
    if (n == 1) {
        const std::string only = argv[1];
        if (only == "-v" || only == "--version") return invocation::version;
    }
    req.cli_args = argc;
    if (argc == 1) return invocation::prompts;
    if (n == 1) {
        const std::string only = argv[1];
        if (only == "-h" || only == "--help") return invocation::help;
    }
    if (n < 2) return invocation::argument_error;
    req.url = argv[1];
    req.path = argv[2];
    if (n >= 4 && std::string(argv[3]) == "--parts") {
        if (!parse_part_count(argv[4], req.threads)) return invocation::argument_error;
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
            std::cerr << "rapello: usage: rapello URL PATH [--parts N] (N a whole number), "
                         "rapello -h or rapello -v\n";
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
            install_signal_handlers();
            break;
    }
    return download_and_report(req, settings);
}

}  // namespace rapello
