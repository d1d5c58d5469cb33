/*
 * Turns a server's answer into values the program can check or show. response_content_range takes
 * the header's text from libcurl and gives it to parse_content_range, which moves one cursor
 * through it, partly by read_number, and yields a range only when the whole text fits.
 * status_cause words an HTTP failure, passing the URL through url_without_credentials first.
 */
#include <cctype>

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

}  // namespace rapello
