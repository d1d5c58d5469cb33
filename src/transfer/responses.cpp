#include <algorithm>
#include <cctype>
#include <limits>
#include <vector>

#include "rapello/transfer.h"

namespace rapello {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A run of decimal digits that fits 64 bits.
bool read_number(const std::string& text, std::size_t& at, std::uint64_t& out) {
    const std::size_t begin = at;
    std::uint64_t value = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0) {
        const auto digit = static_cast<std::uint64_t>(text[at] - '0');
        // Tested before the multiplication, which could wrap: 18446744073709551615 still passes,
        // while the same number with a last digit of 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
        ++at;
    }
    out = value;
    return at > begin;
}

}  // namespace

std::optional<content_range> parse_content_range(const std::string& value) {
    std::size_t at = 0;
    while (at < value.size() && is_blank(value[at])) ++at;
    // A shorter text compares unequal, since compare stops at its end.
    if (value.compare(at, 6, "bytes ") != 0) return std::nullopt;
    at += 6;
    content_range range;
    if (!read_number(value, at, range.first)) return std::nullopt;
    if (at >= value.size() || value[at++] != '-') return std::nullopt;
    if (!read_number(value, at, range.last)) return std::nullopt;
    if (at >= value.size() || value[at++] != '/') return std::nullopt;
    if (!read_number(value, at, range.total)) return std::nullopt;
    while (at < value.size() && is_blank(value[at])) ++at;
    if (at != value.size()) return std::nullopt;
    // last is inclusive: "0-99/100" passes, "0-100/100" does not.
    if (range.first > range.last || range.last >= range.total) return std::nullopt;
    return range;
}

std::optional<content_range> response_content_range(CURL* handle) {
    curl_header* field = nullptr;
    // -1 asks for the last request, so after redirects the final answer counts.
    if (curl_easy_header(handle, "Content-Range", 0, CURLH_HEADER, -1, &field) != CURLHE_OK)
        return std::nullopt;
    return parse_content_range(field->value);
}

std::string response_header(CURL* handle, const char* name) {
    curl_header* field = nullptr;
    if (curl_easy_header(handle, name, 0, CURLH_HEADER, -1, &field) != CURLHE_OK) return {};
    return field->value;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The casts keep bytes of 0x80 and above from reaching tolower as negative values.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

namespace {

// A header's value as a cause shows it: a long one is cut.
std::string shown_value(const std::string& value) {
    constexpr std::size_t most = 64;
    return value.size() <= most ? value : value.substr(0, most) + "...";
}

// Every value of the last response's header name, in order: each line of
// it, and each element of a line that lists several.
std::vector<std::string> header_elements(CURL* handle, const char* name) {
    std::vector<std::string> out;
    std::size_t amount = 1;
    for (std::size_t i = 0; i < amount; ++i) {
        curl_header* field = nullptr;
        if (curl_easy_header(handle, name, i, CURLH_HEADER, -1, &field) != CURLHE_OK) break;
        amount = field->amount;
        const std::string value = field->value;
        std::size_t at = 0;
        for (;;) {
            const std::size_t comma = std::min(value.find(',', at), value.size());
            std::size_t begin = at;
            std::size_t end = comma;
            while (begin < end && is_blank(value[begin])) ++begin;
            while (end > begin && is_blank(value[end - 1])) --end;
            out.push_back(value.substr(begin, end - begin));
            if (comma == value.size()) break;
            at = comma + 1;
        }
    }
    return out;
}

// A Content-Length value: digits only, and a length libcurl can hold.
bool usable_length(const std::string& text) {
    std::size_t at = 0;
    std::uint64_t value = 0;
    return read_number(text, at, value) && at == text.size() &&
           value <= static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max());
}

}  // namespace

std::string framing_fault(CURL* handle) {
    // A chunked body carries its own framing, and Transfer-Encoding
    // overrides any Content-Length (RFC 9112, 6.3).
    curl_header* coding = nullptr;
    if (curl_easy_header(handle, "Transfer-Encoding", 0, CURLH_HEADER, -1, &coding) != CURLHE_OK) {
        // libcurl drops a length it cannot hold and reads to the close,
        // and of two lengths it keeps the last: either way the body's end
        // would be the server's guess, not its word.
        const std::vector<std::string> lengths = header_elements(handle, "Content-Length");
        for (const std::string& length : lengths) {
            if (!usable_length(length))
                return "the server sent a length that cannot be used (Content-Length: " +
                       shown_value(length) + ")";
            // Equal values repeated say one length (RFC 9110, 8.6).
            if (length != lengths.front() && std::stoull(length) != std::stoull(lengths.front()))
                return "the server sent two lengths (Content-Length: " +
                       shown_value(lengths.front()) + " and " + shown_value(length) + ")";
        }
    }
    // The range checks read the first Content-Range; another that differs
    // would make that one a guess too.
    std::size_t amount = 1;
    std::string first;
    for (std::size_t i = 0; i < amount; ++i) {
        curl_header* field = nullptr;
        if (curl_easy_header(handle, "Content-Range", i, CURLH_HEADER, -1, &field) != CURLHE_OK)
            break;
        amount = field->amount;
        const std::string value = field->value;
        if (i == 0)
            first = value;
        else if (value != first)
            return "the server sent two ranges (Content-Range: " + shown_value(first) + " and " +
                   shown_value(value) + ")";
    }
    return {};
}

const char* const head_cut_cause = "the connection closed before the end of the answer's head";

void note_head_line(bool& open, const char* data, std::size_t n) {
    open = !((n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n'));
}

std::size_t watch_head(char* data, std::size_t size, std::size_t nmemb, void* userdata) {
    const std::size_t n = size * nmemb;
    note_head_line(*static_cast<bool*>(userdata), data, n);
    return n;
}

std::string status_line(const char* data, std::size_t n) {
    if (n < 5 || std::string_view(data, 5) != "HTTP/") return {};
    while (n > 0 && (data[n - 1] == '\n' || data[n - 1] == '\r')) --n;
    return std::string(data, n);
}

std::string status_cause(long status, const std::string& url) {
    std::string cause = "HTTP " + std::to_string(status);
    if (const char* phrase = reason_phrase(status); *phrase != '\0')
        cause += std::string(" ") + phrase;
    if (!url.empty()) cause += " for " + url_without_credentials(url);
    if (status == 401)
        cause += " (the server refused the credentials, or was given none: --user, --netrc)";
    else if (status == 407)
        cause += " (the proxy wants credentials: --proxy with user:password@)";
    return cause;
}

std::optional<std::int64_t> http_date_seconds(const std::string& text) {
    // -1 is libcurl's word for a text it cannot read (and for the one
    // second before 1970, which no server's file was changed in).
    const time_t seconds = curl_getdate(text.c_str(), nullptr);
    if (seconds == -1) return std::nullopt;
    return static_cast<std::int64_t>(seconds);
}

}  // namespace rapello
