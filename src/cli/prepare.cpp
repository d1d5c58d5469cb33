// The output of a run with arguments or prompts: a new file, or the file an
// earlier run of the same command left unfinished.
#include "prepare.h"

#include <cerrno>
#include <cstring>

#include "rapello/file_system.h"
#include "rapello/paths.h"

namespace rapello {

namespace {

bool is_regular(const std::string& path) { return sys::is_regular_file(path); }

// A control file is a few lines and one per written interval.
constexpr std::size_t control_file_limit = 64 * 1024 * 1024;

prepared_output failed(std::string cause) {
    prepared_output out;
    out.cause = std::move(cause);
    return out;
}

// The process named by a control file, for telling who holds the output.
std::string holder_of(const std::string& control) {
    const auto text = read_small_file(control, control_file_limit);
    if (text) {
        if (const auto record = parse_control(*text); record && record->pid > 0)
            return "process " + std::to_string(record->pid);
    }
    return "another process";
}

prepared_output reopen(const std::string& path, const std::string& url) {
    const std::string control = control_path(path);
    prepared_output out;
    out.name = path;
    out.fd.reset(sys::open_existing(path, true));
    if (!out.fd) return failed("cannot open '" + path + "': " + std::strerror(errno));
    sys::file_facts facts;
    if (sys::describe(out.fd.get(), facts) != 0 || !facts.regular)
        return failed("'" + path + "' is not a regular file");
    if (sys::lock_exclusive(out.fd.get()) != 0) {
        if (errno == EWOULDBLOCK)
            return failed("'" + path + "' is already being downloaded by " + holder_of(control));
        return failed("cannot lock '" + path + "': " + std::strerror(errno));
    }
    out.control = control;
    int err = 0;
    std::string why;
    const auto text = read_small_file(control, control_file_limit, &err);
    std::optional<control_record> record;
    if (!text) {
        why = std::string("cannot be read (") + std::strerror(err) + ")";
    } else if (record = parse_control(*text, &why); record && record->url != url) {
        why = "belongs to another URL";
        record.reset();
    } else if (!record) {
        why = "is not usable (" + why + ")";
    }
    if (record) {
        out.resume = std::move(record);
        return out;
    }
    // The control file proves the file is an unfinished download of ours,
    // yet nothing in it can be trusted.
    out.note =
        "the control file '" + control + "' " + why + ": downloading afresh into '" + path + "'";
    if (sys::truncate_file(out.fd.get(), 0) != 0)
        return failed("cannot truncate '" + path + "': " + std::strerror(errno));
    return out;
}

// The control file of path names url.
bool resumes(const std::string& path, const std::string& url) {
    if (!is_regular(path) || !is_regular(control_path(path))) return false;
    const auto text = read_small_file(control_path(path), control_file_limit);
    if (!text) return false;
    const auto record = parse_control(*text);
    return record && record->url == url;
}

}  // namespace

prepared_output prepare_output(const std::string& asked, const std::string& url, bool resume) {
    const std::string path = validate_path(asked);
    if (resume && is_regular(path) && is_regular(control_path(path))) return reopen(path, url);
    // A run that found the name taken wrote under the next free number: the
    // same command finds its file there.
    for (int n = 1; resume && n < 1000000 && exists(path); ++n) {
        const std::string numbered = out__file(path, "_" + std::to_string(n));
        if (!exists(numbered)) break;
        if (resumes(numbered, url)) return reopen(numbered, url);
    }

    const output_file created = create_output_file(path);
    prepared_output out;
    out.name = created.name;
    if (created.fd < 0) {
        out.cause =
            "cannot create output file '" + created.name + "': " + std::strerror(created.error);
        return out;
    }
    out.fd.reset(created.fd);
    out.created = true;
    // Created exclusively just now, so no other run holds it; the lock keeps
    // a later run of the same command out while this one goes on.
    sys::lock_exclusive(out.fd.get());
    const std::string control = control_path(created.name);
    if (const int err = create_control_file(control); err != 0) {
        out.note = "cannot create the control file '" + control + "' (" + std::strerror(err) +
                   "): this download cannot be resumed";
    } else {
        out.control = control;
    }
    return out;
}

bool discard_if_untouched(prepared_output& out) {
    if (!out.created || !out.fd) return false;
    sys::file_facts facts;
    if (sys::describe(out.fd.get(), facts) != 0 || facts.size != 0) return false;
    // Only the very file created, should the name have been replaced since.
    if (!sys::names_file(out.name, out.fd.get())) return false;
    // Closed first: an open file cannot be removed everywhere.
    out.fd.reset();
    sys::remove_file(out.name);
    if (!out.control.empty()) sys::remove_file(out.control);
    return true;
}

}  // namespace rapello
