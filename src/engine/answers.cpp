#include <algorithm>
#include <chrono>

#include "job.h"

namespace rapello::engine_detail {

namespace {

std::string trimmed(const std::string& text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

}  // namespace

bool same_origin(const std::string& a, const std::string& b) {
    if (a == b) return true;
    const std::string first = url_origin(a);
    return !first.empty() && first == url_origin(b);
}

curl_slist* part_header_lines(const std::vector<std::string>& lines, bool other_origin,
                              const std::string& validator) {
    curl_slist* list = nullptr;
    for (const std::string& line : lines) {
        if (other_origin) {
            const std::string name = trimmed(line.substr(0, line.find_first_of(":;")));
            if (same_ignoring_case(name, "Authorization") || same_ignoring_case(name, "Cookie"))
                continue;
        }
        list = curl_slist_append(list, line.c_str());
    }
    if (!validator.empty()) list = curl_slist_append(list, ("If-Range: " + validator).c_str());
    return list;
}

std::string body_encoding(CURL* handle) {
    std::size_t amount = 1;
    for (std::size_t i = 0; i < amount; ++i) {
        curl_header* field = nullptr;
        if (curl_easy_header(handle, "Content-Encoding", i, CURLH_HEADER, -1, &field) != CURLHE_OK)
            break;
        amount = field->amount;
        const std::string value = field->value;
        std::size_t at = 0;
        while (at <= value.size()) {
            const std::size_t comma = std::min(value.find(',', at), value.size());
            const std::string coding = trimmed(value.substr(at, comma - at));
            if (!coding.empty() && !same_ignoring_case(coding, "identity")) return value;
            at = comma + 1;
        }
    }
    return {};
}

namespace {

std::string opaque_tag(const std::string& etag) {
    return etag.rfind("W/", 0) == 0 ? etag.substr(2) : etag;
}

// How the version the last response names compares with the probe's: the
// ETags when both carry one (weak or strong alike), else the Last-Modified
// dates when both carry one.
enum class version_seen { same, other, unknown };

version_seen answer_version(CURL* handle, const control_record& probed, std::string& words) {
    const std::string etag = response_header(handle, "ETag");
    if (!etag.empty() && !probed.etag.empty()) {
        if (opaque_tag(etag) == opaque_tag(probed.etag)) return version_seen::same;
        words = "ETag " + probed.etag + " is now " + etag;
        return version_seen::other;
    }
    const std::string modified = response_header(handle, "Last-Modified");
    // A date within a second of the answer's own Date says nothing about
    // the version (RFC 9110, 8.8.2.2): servers that stamp every answer
    // "now" are not changing the resource.
    const std::string date = response_header(handle, "Date");
    const time_t modified_at = modified.empty() ? -1 : curl_getdate(modified.c_str(), nullptr);
    const time_t dated_at = date.empty() ? -1 : curl_getdate(date.c_str(), nullptr);
    if (modified_at >= 0 && dated_at >= 0 && modified_at + 1 >= dated_at)
        return version_seen::unknown;
    if (!modified.empty() && !probed.last_modified.empty()) {
        if (modified == probed.last_modified) return version_seen::same;
        words = "Last-Modified " + probed.last_modified + " is now " + modified;
        return version_seen::other;
    }
    return version_seen::unknown;
}

bool starts_with_ignoring_case(const std::string& text, const std::string& head) {
    return text.size() >= head.size() && same_ignoring_case(text.substr(0, head.size()), head);
}

}  // namespace

namespace {

// What an answer says of itself, gathered once for its checks.
struct answer_facts {
    CURL* handle = nullptr;
    long status = 0;
    std::uint64_t size = 0;   // the resource's, as probed
    std::uint64_t first = 0;  // the bytes asked for
    std::uint64_t last = 0;
    std::string asked;  // "bytes first-last"
    version_seen seen = version_seen::unknown;
    curl_off_t length = -1;  // its Content-Length; < 0 unknown
    std::string content_range;
    std::string range_words;  // the Content-Range, in words
};

struct verdict {
    refusal refused = refusal::none;
    std::string cause;
};

// A 206 to a request without a range: only the whole resource, exactly, is
// an answer; a part of something is not.
verdict judge_partial_to_plain(const answer_facts& a, const std::optional<content_range>& range) {
    if (range && range->first == 0 && range->last + 1 == a.size && range->total == a.size &&
        (a.length < 0 || static_cast<std::uint64_t>(a.length) == a.size))
        return {};
    return {refusal::unusable,
            range ? "the server sent bytes " + range_text(range->first, range->last) + " of " +
                        std::to_string(range->total) + " instead of the whole resource"
                  : "the server sent part of the resource without saying which (" + a.range_words +
                        ")"};
}

// A 206 to a range: exactly the bytes asked for, of the resource's total.
verdict judge_partial(const answer_facts& a) {
    const auto range = parse_content_range(a.content_range);
    const std::string type = response_header(a.handle, "Content-Type");
    if (starts_with_ignoring_case(trimmed(type), "multipart/"))
        return {refusal::unusable,
                "the server sent another range than " + a.asked + ": 206 " + type};
    const std::string other =
        "the server sent another range than bytes " + range_text(a.first, a.last) + ": ";
    if (!range) {
        const std::string& value = a.content_range;
        const bool unknown_total =
            value.size() > 2 && value.compare(value.size() - 2, 2, "/*") == 0;
        return {refusal::unusable,
                (unknown_total ? "the server sent a resource of unknown length for "
                               : "the server sent another range than ") +
                    a.asked + ": " + a.range_words};
    }
    if (range->first != a.first || range->last != a.last)
        return {refusal::unusable, other + a.range_words};
    if (range->total != a.size)
        return {refusal::unusable, "the server sent " + a.asked + " of " +
                                       std::to_string(range->total) + " instead of " +
                                       std::to_string(a.size) + ": " + a.range_words};
    if (a.length >= 0 && static_cast<std::uint64_t>(a.length) != a.last - a.first + 1)
        return {refusal::unusable,
                other + "Content-Length " + std::to_string(a.length) + " with " + a.range_words};
    return {};
}

// A 200: the whole resource. Before: the cause of the attempt before.
verdict judge_whole(const answer_facts& a, bool ranged, bool validated, const std::string& before) {
    if (!ranged) {
        if (a.length < 0 || static_cast<std::uint64_t>(a.length) == a.size) return {};
        return {refusal::wrong_length, "the server sent " + std::to_string(a.length) +
                                           " bytes instead of " + std::to_string(a.size)};
    }
    const std::string whole =
        "the server answered a request for " + a.asked + " with the whole resource (HTTP 200" +
        (a.length >= 0 ? ", " + std::to_string(a.length) + " bytes" : "") + ")";
    // The request said: this range only if the resource is still the one
    // probed. A whole body of no known version means it may no longer be;
    // asking again tells.
    if (validated && a.seen != version_seen::same) return {refusal::changed, whole};
    return {refusal::range_ignored, before.empty() ? whole : before + ", then " + whole};
}

// The checks every answer goes through first: its status, its coding, its
// version. Fills in what the later checks need.
verdict judge_status_and_version(answer_facts& a, const control_record& probed) {
    if (a.status != 200 && a.status != 206) return {refusal::status, status_cause(a.status)};
    // Lengths or ranges that contradict each other say nothing sure of
    // the bytes; as for another range, one plain GET may still be sound.
    if (std::string fault = framing_fault(a.handle); !fault.empty())
        return {refusal::unusable, std::move(fault)};
    // Bytes of an encoded body are not the resource's; a pool's other
    // backend may answer plainly.
    if (const std::string coding = body_encoding(a.handle); !coding.empty())
        return {refusal::encoded, std::to_string(a.status) + " with Content-Encoding: " + coding};
    std::string version;
    a.seen = answer_version(a.handle, probed, version);
    if (a.seen == version_seen::other)
        return {refusal::changed, "the resource changed during the download (" + version + ")"};
    return {};
}

}  // namespace

// Judges an answer before any byte of it is stored (or, for an answer
// without a body, once it has ended): only the exact bytes asked for, of the
// version probed, unencoded, may be written at the connection's place. On a
// refusal the attempt says why and the connection's cause what came.
bool segmented_job::judge_answer(connection& c) {
    answer_facts a;
    a.handle = c.handle.get();
    curl_easy_getinfo(a.handle, CURLINFO_RESPONSE_CODE, &a.status);
    c.attempt.status = a.status;
    a.size = size_;
    // Bytes to be dropped at the answer's start were asked for all the same.
    a.first = c.writer.next_written() - c.writer.skip();
    a.last = c.attempt.requested_last;
    a.asked = "bytes " + range_text(a.first, a.last);
    verdict v = judge_status_and_version(a, resource_);
    if (v.refused == refusal::none) {
        curl_easy_getinfo(a.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &a.length);
        a.content_range = response_header(a.handle, "Content-Range");
        a.range_words =
            a.content_range.empty() ? "no Content-Range" : "Content-Range " + a.content_range;
        if (a.status == 206)
            v = c.attempt.ranged ? judge_partial(a)
                                 : judge_partial_to_plain(a, parse_content_range(a.content_range));
        else
            v = judge_whole(a, c.attempt.ranged, !validator_.empty(), c.cause);
    }
    if (v.refused == refusal::none) return true;
    c.attempt.refused = v.refused;
    c.cause = std::move(v.cause);
    return false;
}

// An answer without a body never reached the first-delivery check: it is
// judged once it has ended, its status deciding the pause (a 503 with
// Retry-After and no body), its headers what it means.
void segmented_job::judge_bodiless(connection& c, CURLcode rc) {
    if (rc != CURLE_OK || c.writer.attempt_started()) return;
    c.writer.note_attempt_started();
    judge_answer(c);
}

}  // namespace rapello::engine_detail
