// The program from its arguments to its exit status: what the command line
// asks for, then the prompts or the download. The entry points of each
// platform (main_posix.cpp, main_windows.cpp) and the test build call it.
#include <iostream>
#include <string>

#include "rapello/batch.h"
#include "rapello/cli.h"

namespace rapello {

namespace {

int argument_error(const request& req) {
    std::cout << "\n\tArgument Error...\n" << std::flush;
    if (!req.error.empty()) report_cause(req.error);
    std::cerr << "rapello: usage: rapello [OPTION]... URL... [PATH] (URL http:// or https://); "
                 "rapello --help lists the options; see man rapello\n";
    return exit_usage;
}

}  // namespace

int rapello_main(int argc, char** argv, const transfer_settings& settings) {
    request req;
    const invocation asked = parse_command_line(argc, argv, req, config_file_path());
    hide_passwords(argc, argv);
    switch (asked) {
        case invocation::version:
            std::cout << version_text << std::flush;
            return exit_ok;
        case invocation::help:
            std::cout << help_text() << std::flush;
            return exit_ok;
        case invocation::full_help:
            std::cout << full_help_text() << std::flush;
            return exit_ok;
        case invocation::argument_error:
            return argument_error(req);
        case invocation::prompts:
            install_signal_handlers();
            if (!run_prompts(std::cin, std::cout, req)) {
                std::cout << "\n\tArgument Error...\n" << std::flush;
                report_cause(req.error);
                exiting();
                return exit_usage;
            }
            if (!complete_credentials(req)) {
                const int status = argument_error(req);
                exiting();
                return status;
            }
            break;
        case invocation::download:
            // Asked before anything else happens, while the terminal is the
            // shell's still.
            if (!complete_credentials(req)) return argument_error(req);
            if (is_batch(req)) {
                // Every line is checked before the first request: a bad one
                // ends the run with nothing downloaded.
                result<std::vector<batch_item>> items = batch_items(req, std::cin);
                if (!items) {
                    req.error = items.error().text;
                    return argument_error(req);
                }
                install_signal_handlers();
                return download_list(req, *items, settings);
            }
            install_signal_handlers();
            break;
    }
    return download_all(req, settings);
}

}  // namespace rapello
