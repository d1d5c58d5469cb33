// URLs as libcurl reads them. Every judgement of a URL (its scheme above
// all) is made on libcurl's own parse, never on the text: libcurl reads
// "https:/host", "hTTps:/host" and "https:///host" as https, and a check of
// the text would not.
#include <memory>

#include "rapello/transfer.h"

namespace rapello {

namespace {

struct url_deleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using url_handle = std::unique_ptr<CURLU, url_deleter>;

struct curl_text_deleter {
    void operator()(char* text) const { curl_free(text); }
};

// One part of a parsed URL, or nullopt when libcurl has none to give.
std::optional<std::string> get_part(CURLU* handle, CURLUPart part, CURLUcode* rc) {
    char* raw = nullptr;
    *rc = curl_url_get(handle, part, &raw, 0);
    std::unique_ptr<char, curl_text_deleter> text(raw);
    if (*rc != CURLUE_OK || !text) return std::nullopt;
    return std::string(text.get());
}

parsed_url failed(CURLUcode rc) {
    parsed_url result;
    result.cause = curl_url_strerror(rc);
    return result;
}

// Parses url with libcurl's default flags: a scheme is required (none is
// guessed) and must be one this libcurl supports.
url_handle parse(const std::string& url, CURLUcode* rc) {
    url_handle handle(curl_url());
    if (!handle) {
        *rc = CURLUE_OUT_OF_MEMORY;
        return handle;
    }
    *rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0);
    if (*rc != CURLUE_OK) handle.reset();
    return handle;
}

parsed_url serialise(CURLU* handle) {
    CURLUcode rc = CURLUE_OK;
    std::optional<std::string> whole = get_part(handle, CURLUPART_URL, &rc);
    if (!whole) return failed(rc);
    std::optional<std::string> scheme = get_part(handle, CURLUPART_SCHEME, &rc);
    if (!scheme) return failed(rc);
    parsed_url result;
    result.ok = true;
    result.url = std::move(*whole);
    result.scheme = std::move(*scheme);
    return result;
}

}  // namespace

parsed_url parse_url(const std::string& url) {
    CURLUcode rc = CURLUE_OK;
    url_handle handle = parse(url, &rc);
    if (!handle) return failed(rc);
    return serialise(handle.get());
}

std::string url_without_credentials(const std::string& url) {
    CURLUcode rc = CURLUE_OK;
    url_handle handle = parse(url, &rc);
    if (!handle) return url;
    // Clearing a part that is absent is not an error either. The login
    // options (";opt" of some schemes) are part of the user information too.
    curl_url_set(handle.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(handle.get(), CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(handle.get(), CURLUPART_OPTIONS, nullptr, 0);
    const parsed_url cleared = serialise(handle.get());
    return cleared.ok ? cleared.url : url;
}

bool is_https(const std::string& url) {
    const parsed_url parsed = parse_url(url);
    return parsed.ok && parsed.scheme == "https";
}

}  // namespace rapello
