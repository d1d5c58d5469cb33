#include "rapello/resume.h"

#include <cstring>

#include "rapello/transfer.h"

namespace rapello {

namespace {

// A file another user could have written: its bytes may be theirs. The
// user's private group (the group of each user's own, under a umask that
// leaves files group-writable) is no other user; any group the user shares
// is.
const char* foreign(const sys::file_facts& file, bool own_group_may_write) {
    if (!file.owned) return "belongs to another user";
    if (file.other_writable) return "can be written by every user";
    if (file.group_writable && !(own_group_may_write && file.own_group))
        return "can be written by its group";
    return nullptr;
}

resume_decision keep(std::string why) {
    resume_decision decision;
    decision.why = std::move(why);
    return decision;
}

}  // namespace

resume_decision decide_resume(const resume_facts& facts, const std::string& url) {
    if (!facts.output.regular) return keep("it is not a regular file");
    if (const char* who = foreign(facts.output, true)) return keep(std::string("it ") + who);
    if (facts.control_error != 0) {
        return keep(std::string("its control file cannot be read (") +
                    std::strerror(facts.control_error) + ")");
    }
    if (!facts.control.regular) return keep("its control file is not a regular file");
    // The control file is created for the user alone, so any wider access
    // means it was not made by a run of theirs.
    if (const char* who = foreign(facts.control, false))
        return keep(std::string("its control file ") + who);

    result<control_record> record = parse_control(facts.control_text);
    if (!record) return keep("its control file is not usable (" + record.error().text + ")");
    // Credentials are never stored, and may differ between two runs of the
    // same download: the rest of the URL names the resource.
    if (url_without_credentials(record->url) != url_without_credentials(url))
        return keep("its control file belongs to another URL");

    resume_decision decision;
    decision.resume = true;
    const std::uint64_t claimed_end = [&] {
        const std::vector<interval> written = record->map.written();
        return written.empty() ? 0 : written.back().last + 1;
    }();
    if (claimed_end > facts.output.size) {
        // Cut short since (by hand, or a crash that lost the file's last
        // blocks): only the bytes still there are kept.
        record->map.forget_from(facts.output.size);
        decision.why = "it holds " + std::to_string(facts.output.size) +
                       " bytes, fewer than its control file claims: the rest is fetched again";
    }
    decision.record = std::move(*record);
    return decision;
}

long recorded_run_of(const resume_facts& facts, const std::string& url) {
    if (facts.control_error != 0 || !facts.control.regular || foreign(facts.control, false))
        return 0;
    const result<control_record> record = parse_control(facts.control_text);
    if (!record || url_without_credentials(record->url) != url_without_credentials(url)) return 0;
    return record->pid;
}

}  // namespace rapello
