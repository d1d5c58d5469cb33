// The resume decision on any facts and any control file text. The input's
// first two bytes are the facts of the output and of the control file (one
// bit each: regular, owned, group-writable, own group, writable by all), the
// third chooses whether the control file could be read, the next eight are
// the output's size, and the rest is the control file's text. A resume is
// decided only for the user's own regular files and a record of the same
// URL, and what it keeps never reaches past the end of the file; anything
// else leaves the file alone and says why.
#include <cerrno>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "rapello/resume.h"
#include "rapello/transfer.h"

namespace {

constexpr char kUrl[] = "http://127.0.0.1:8080/f.bin";

rapello::sys::file_facts facts_of(std::uint8_t bits, std::uint64_t size) {
    rapello::sys::file_facts f;
    f.regular = (bits & 1) != 0;
    f.owned = (bits & 2) != 0;
    f.group_writable = (bits & 4) != 0;
    f.own_group = (bits & 8) != 0;
    f.other_writable = (bits & 16) != 0;
    f.size = size;
    return f;
}

bool closed_to_others(const rapello::sys::file_facts& f, bool own_group_may_write) {
    return f.regular && f.owned && !f.other_writable &&
           (!f.group_writable || (own_group_may_write && f.own_group));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 11) return 0;
    rapello::resume_facts facts;
    facts.output = facts_of(data[0], rapello_fuzz::read_u64(data + 3));
    facts.control = facts_of(data[1], size - 11);
    facts.control_error = (data[2] & 1) != 0 ? EACCES : 0;
    facts.control_text = rapello_fuzz::as_text(data + 11, size - 11);

    const rapello::resume_decision d = rapello::decide_resume(facts, kUrl);
    if (!d.resume) {
        FUZZ_REQUIRE(!d.record.has_value());
        FUZZ_REQUIRE(!d.why.empty());
        return 0;
    }
    FUZZ_REQUIRE(closed_to_others(facts.output, true));
    FUZZ_REQUIRE(closed_to_others(facts.control, false));
    FUZZ_REQUIRE(facts.control_error == 0);
    FUZZ_REQUIRE(d.record.has_value());
    const auto parsed = rapello::parse_control(facts.control_text);
    FUZZ_REQUIRE(parsed.has_value());
    FUZZ_REQUIRE(rapello::url_without_credentials(parsed->url) == kUrl);
    FUZZ_REQUIRE(d.record->size == parsed->size);
    FUZZ_REQUIRE(d.record->map.size() == parsed->size);
    // Only bytes the record claimed, and only those the file still holds.
    FUZZ_REQUIRE(d.record->map.written_bytes() <= parsed->map.written_bytes());
    for (const rapello::interval& bytes : d.record->map.written()) {
        FUZZ_REQUIRE(bytes.last < facts.output.size);
        FUZZ_REQUIRE(parsed->map.written_bytes(bytes) == bytes.length());
    }
    const bool cut = d.record->map.written_bytes() < parsed->map.written_bytes();
    FUZZ_REQUIRE(cut == !d.why.empty());
    return 0;
}
