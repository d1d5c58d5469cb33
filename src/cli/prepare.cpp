// The output of a run with arguments or prompts: a new file, or the file an
// earlier run of the same command left unfinished.
#include "prepare.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "rapello/atomic_file.h"
#include "rapello/file_system.h"
#include "rapello/paths.h"
#include "rapello/resume.h"

namespace rapello {

namespace {

prepared_output failed(std::string cause) {
    prepared_output out;
    out.cause = std::move(cause);
    return out;
}

// Why the bytes do not go through link: it may lead into any folder of the
// user's, chosen by whoever made it.
std::string untrusted_link_cause(const std::string& link) {
    return "'" + link + "' is another user's link in a folder all users may write to: not followed";
}

// The earlier run's file at path, open, locked and trusted; or, with no
// file and no cause, the reason path is left alone (in out.notes).
prepared_output reopen(const std::string& path, const std::string& url) {
    const std::string control = control_path(path);
    const auto left_alone = [&path](const std::string& why) {
        prepared_output out;
        out.notes.push_back("not resuming into '" + path + "': " + why);
        return out;
    };
    resume_facts facts;
    unique_fd fd(sys::open_existing(path, true));
    if (!fd) return left_alone(std::string("it cannot be opened (") + std::strerror(errno) + ")");
    if (sys::describe(fd.get(), facts.output) != 0)
        return left_alone(std::string("it cannot be examined (") + std::strerror(errno) + ")");
    if (!facts.output.regular || !facts.output.owned)
        return left_alone(decide_resume(facts, url).why);
    const auto read_control = [&] {
        if (result<std::string> text = read_small_file(control, control_file_limit, &facts.control))
            facts.control_text = std::move(*text);
        else
            facts.control_error = text.error().code;
    };
    if (sys::lock_exclusive(fd.get()) != 0) {
        if (errno != EWOULDBLOCK)
            return failed("cannot lock '" + path + "': " + std::strerror(errno));
        // The same download twice, only when the record is this user's,
        // for this URL, and names a process of theirs that runs: the name
        // is then busy, whether typed or the server's. Whatever else holds
        // the file (a download of another URL; another user's process,
        // which may lock a file it can read) has only taken the name.
        read_control();
        const long pid = recorded_run_of(facts, url);
        if (sys::process_of_this_user(pid))
            return failed("'" + path + "' is already being downloaded by process " +
                          std::to_string(pid));
        return left_alone("another process has it open and locked");
    }
    // Read once the lock is held: a run that held it has saved its last
    // record by now.
    read_control();
    resume_decision decision = decide_resume(facts, url);
    if (!decision.resume) return left_alone(decision.why);
    prepared_output out;
    out.name = path;
    out.fd = std::move(fd);
    out.control = control;
    out.resume = std::move(decision.record);
    if (!decision.why.empty()) out.notes.push_back("'" + path + "': " + decision.why);
    return out;
}

// A control file left without its output: a record of the user's that no
// run holds. Anything else at that name (a file another download writes
// under a name of that form, which its run holds locked; another user's)
// is not this program's to remove.
bool orphaned_control(const std::string& control) {
    const unique_fd fd(sys::open_existing(control, false));
    sys::file_facts facts;
    if (!fd || sys::describe(fd.get(), facts) != 0 || !facts.regular || !facts.owned) return false;
    if (sys::lock_exclusive(fd.get()) != 0) return false;
    const result<std::string> text = read_small_file(control, control_file_limit);
    return text && parse_control(*text);
}

}  // namespace

std::string unreachable_output(const std::string& asked) {
    const std::string path = validate_path(asked);
    int err = 0;
    if (path.empty()) {
        err = ENOENT;
    } else {
        std::error_code ec;
        const auto folder = std::filesystem::u8path(folder_of(path));
        if (!std::filesystem::is_directory(folder, ec))
            err = ec ? ec.value() : (std::filesystem::exists(folder, ec) ? ENOTDIR : ENOENT);
    }
    if (err == 0) {
        // A PATH that is itself a folder (the server names the file) is a
        // folder to go through as well.
        std::error_code ec;
        if (std::filesystem::is_directory(std::filesystem::u8path(asked), ec)) {
            if (const std::string link = sys::refused_link(in_folder(asked, ".")); !link.empty())
                return "cannot save into '" + asked + "': " + untrusted_link_cause(link);
        } else if (const std::string link = sys::refused_link(path); !link.empty()) {
            return "cannot create output file '" + path + "': " + untrusted_link_cause(link);
        }
        return {};
    }
    return "cannot create output file '" + path + "': " + std::strerror(err);
}

prepared_output prepare_output(const std::string& asked, const std::string& url, bool resume) {
    const std::string path = validate_path(asked);
    // An earlier run of the same command left its file under the name asked
    // for, or, when that was taken, under the next free number. A file that
    // cannot be proven ours is only ever a taken name: never truncated,
    // never written.
    std::string note;
    for (int n = 0; resume && n < 1000000; ++n) {
        const std::string candidate = n == 0 ? path : out__file(path, "_" + std::to_string(n));
        if (!exists(candidate)) break;
        if (!exists(control_path(candidate))) continue;
        prepared_output earlier = reopen(candidate, url);
        if (earlier.fd || !earlier.cause.empty()) return earlier;
        // Said for the name asked for only: the numbered names of other
        // downloads are none of this run's business.
        if (n == 0 && !earlier.notes.empty()) note = std::move(earlier.notes.front());
    }

    result<output_file> created = create_output_file(path);
    if (!created) {
        const error& failure = created.error();
        if (failure.code == EACCES) {
            if (const std::string link = sys::refused_link(path); !link.empty())
                return failed(failure.text + ": " + untrusted_link_cause(link));
        }
        return failed(failure.text + ": " + std::strerror(failure.code));
    }
    prepared_output out;
    out.name = created->name;
    out.fd.reset(created->fd);
    out.created = true;
    // Created exclusively just now, so no other run holds it; the lock keeps
    // a later run of the same command out while this one goes on.
    sys::lock_exclusive(out.fd.get());
    const std::string control = control_path(created->name);
    if (!note.empty()) out.notes.push_back(std::move(note));
    result<void> made = create_private_file(control);
    if (!made && made.error().code == EEXIST && orphaned_control(control) &&
        sys::remove_file(control) == 0) {
        // A control file without its output (the output was deleted after an
        // interruption) describes nothing any more; left there, it would
        // make a later run believe its claims about this new file. Any other
        // file there (another user's, a folder, another download's output)
        // is no record of this user's, which no run resumes from.
        made = create_private_file(control);
    }
    if (!made) {
        out.notes.push_back("cannot create the control file '" + control + "' (" +
                            std::strerror(made.error().code) +
                            "): this download cannot be resumed");
    } else {
        out.control = control;
    }
    return out;
}

prepared_output continue_output(const std::string& asked, const std::string& url, bool resume) {
    const std::string path = validate_path(asked);
    if (!exists(path) || exists(control_path(path))) return prepare_output(asked, url, resume);
    const std::string cannot = "cannot continue '" + path + "': ";
    unique_fd fd(sys::open_existing(path, true));
    if (!fd) return failed(cannot + std::strerror(errno));
    sys::file_facts facts;
    if (sys::describe(fd.get(), facts) != 0) return failed(cannot + std::strerror(errno));
    if (!facts.regular) return failed(cannot + "it is not a regular file");
    if (!facts.owned) return failed(cannot + "it belongs to another user");
    if (sys::lock_exclusive(fd.get()) != 0) {
        return failed(cannot + (errno == EWOULDBLOCK ? "another process has it open and locked"
                                                     : std::strerror(errno)));
    }
    prepared_output out;
    out.name = path;
    out.fd = std::move(fd);
    out.taken_up = facts.size;
    return out;
}

void attach_control(prepared_output& out) {
    const std::string control = control_path(out.name);
    if (const result<void> made = create_private_file(control); !made) {
        out.notes.push_back("cannot create the control file '" + control + "' (" +
                            std::strerror(made.error().code) +
                            "): this download cannot be resumed");
        return;
    }
    out.control = control;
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

std::string output_lost(const prepared_output& out, std::optional<std::uint64_t> size) {
    if (!out.fd) return {};
    const std::string name = "'" + out.name + "'";
    if (!sys::names_file(out.name, out.fd.get())) {
        if (exists(out.name))
            return name + " was replaced by another file during the download: it does not " +
                   "hold what was downloaded";
        const std::string folder = folder_of(out.name);
        if (!exists(folder))
            return "the folder '" + folder + "' was removed or moved during the download, " + name +
                   " with it";
        return name + " was removed or moved during the download";
    }
    sys::file_facts facts;
    if (size && sys::describe(out.fd.get(), facts) == 0 && facts.size != *size) {
        return name + " holds " + std::to_string(facts.size) + " bytes, not the " +
               std::to_string(*size) + " downloaded: another process changed it";
    }
    return {};
}

}  // namespace rapello
