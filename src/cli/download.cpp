#include <cstring>
#include <iostream>
#include <string>

#include "rapello/cli.h"
#include "rapello/display.h"
#include "rapello/output.h"
#include "rapello/paths.h"

namespace rapello {

std::string failure_line(const region_failure& failure) {
    std::string line = "part " + std::to_string(failure.part + 1) + " (bytes " +
                       range_text(failure.bytes.first, failure.bytes.last) + "): ";
    line += failure.cause.empty() ? "did not complete" : failure.cause;
    if (failure.attempts > 1) line += " (" + std::to_string(failure.attempts) + " attempts)";
    return line;
}

int report_outcome(const request& req, const download_outcome& outcome,
                   const std::string& output_name) {
    if (outcome.buffer_exhausted) std::cout << "\n\tMemory Error...\n" << std::flush;
    switch (outcome.kind) {
        case outcome_kind::complete:
            return finish(req, outcome.single_stream ? "\tDone...\n" : "", "", exit_ok);
        case outcome_kind::probe_failed:
            return finish(req, "\n\tUnknown Error...\n", outcome.cause, exit_failure);
        case outcome_kind::memory_error:
            return finish(req, "\n\tMemory Error\n", outcome.cause, exit_failure);
        case outcome_kind::interrupted:
            return finish(req, "\n\tInterrupted...\n", "", 128 + outcome.signal);
        case outcome_kind::file_error:
            return finish(req, "\n\tFile Error...\n",
                          "cannot write to '" + output_name + "': " + std::strerror(outcome.error),
                          exit_failure);
        case outcome_kind::download_error:
            break;
    }
    if (outcome.failures.empty())
        return finish(req, "\n\tDownload Error...\n", outcome.cause, exit_failure);
    set_transfer_phase(false);
    std::cout << "\n\tDownload Error...\n" << std::flush;
    for (const region_failure& failure : outcome.failures) report_cause(failure_line(failure));
    if (req.cli_args == 1) exiting();
    return exit_failure;
}

int download_and_report(const request& req, const transfer_settings& settings) {
    // Registered before anything changes the terminal, so every way out,
    // the failures before the probe included, puts it back.
    register_restorers();
    console_display display(stdout_terminal());
    display.begin();

    const output_file out = create_output_file(validate_path(req.path));
    if (out.fd < 0) {
        return finish(req, "\n\tFile Error...\n",
                      "cannot create output file '" + out.name + "': " + std::strerror(out.error),
                      exit_failure);
    }
    unique_fd file(out.fd);
    set_transfer_phase(true);

    download_request job;
    job.url = req.url;
    job.file = file.get();
    job.parts = req.threads;
    job.transfer = settings;
    job.stop = &interrupted;
    job.wake_fd = interrupt_fd();
    const download_outcome outcome = run_download(job, display);
    file.reset();
    return report_outcome(req, outcome, out.name);
}

}  // namespace rapello
