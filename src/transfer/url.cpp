// URLs as libcurl reads them. Every judgement of a URL (its scheme above
// all) is made on libcurl's own parse, never on the text: libcurl reads
// "https:/host", "hTTps:/host" and "https:///host" as https, and a check of
// the text would not.
//
// Bytes a URL may not hold (a space above all) are percent-encoded first,
// as browsers, aria2, axel and wget2 do, so that "https://h/my file.iso"
// is requested as "https://h/my%20file.iso" instead of being refused. A
// line break never is: it could end the request line, so such a URL is
// refused.
#include <algorithm>
#include <cctype>
#include <cstring>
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
std::optional<std::string> get_part(CURLU* handle, CURLUPart part, CURLUcode* rc,
                                    unsigned int flags = 0) {
    char* raw = nullptr;
    *rc = curl_url_get(handle, part, &raw, flags);
    std::unique_ptr<char, curl_text_deleter> text(raw);
    if (*rc != CURLUE_OK || !text) return std::nullopt;
    return std::string(text.get());
}

parsed_url failed(CURLUcode rc) {
    parsed_url result;
    result.cause = curl_url_strerror(rc);
    return result;
}

// Bytes that cannot end up in a request line as they are: a line break would
// end it, a NUL would cut the URL short.
bool refused_byte(char c) { return c == '\r' || c == '\n' || c == '\0'; }

// Bytes a URL may not hold as they are (the WHATWG URL standard's path
// percent-encode set, less '#' and '?', which keep their meaning): controls,
// the space, and '"', '<', '>', '\\', '^', '`', '{', '|', '}'; bytes of 0x80
// and above only when high is set. '%' is left alone, so that an existing
// %XX stays what it is (and a lone '%' too, as browsers leave it).
bool needs_encoding(unsigned char c, bool high) {
    if (c >= 0x80) return high;
    if (c <= 0x20 || c == 0x7f) return true;
    return std::strchr("\"<>\\^`{|}", c) != nullptr;
}

std::string encode_bytes(const std::string& text, bool high) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (needs_encoding(c, high)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        } else {
            out += ch;
        }
    }
    return out;
}

// text with bytes of 0x80 and above encoded everywhere but in its host,
// found as libcurl finds it: after the scheme's colon and slashes and after
// the user information's last '@', up to the first '/', '?' or '#'. In the
// host such bytes are an international name, which libcurl converts itself.
// (Parts are not set one by one through libcurl: it would rewrite every
// %XX of the part in lower case.)
std::string encode_high_bytes_but_the_host(const std::string& text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) return text;  // no scheme: libcurl refuses it anyway
    std::size_t start = colon + 1;
    while (start < text.size() && text[start] == '/') ++start;
    const std::size_t end = std::min(text.find_first_of("/?#", start), text.size());
    std::size_t host = start;
    for (std::size_t i = start; i < end; ++i) {
        if (text[i] == '@') host = i + 1;
    }
    return encode_bytes(text.substr(0, host), true) + text.substr(host, end - host) +
           encode_bytes(text.substr(end), true);
}

url_handle set_url(const std::string& text, CURLUcode* rc) {
    url_handle handle(curl_url());
    if (!handle) {
        *rc = CURLUE_OUT_OF_MEMORY;
        return handle;
    }
    *rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0);
    if (*rc != CURLUE_OK) handle.reset();
    return handle;
}

bool same_host(CURLU* a, CURLU* b) {
    CURLUcode rc = CURLUE_OK;
    const std::optional<std::string> host_a = get_part(a, CURLUPART_HOST, &rc);
    const std::optional<std::string> host_b = get_part(b, CURLUPART_HOST, &rc);
    return host_a && host_b && *host_a == *host_b;
}

// Parses url with libcurl's default flags: a scheme is required (none is
// guessed) and must be one this libcurl supports. The URL is encoded on the
// way in: the ASCII bytes a URL may not hold everywhere (none of them can
// be part of a scheme, host or port, so encoding them there only keeps the
// URL refused), and bytes of 0x80 and above everywhere but in the host. The
// caller gets no handle for a URL with a line break or a NUL.
url_handle parse(const std::string& url, CURLUcode* rc) {
    if (std::any_of(url.begin(), url.end(), refused_byte)) {
        *rc = CURLUE_MALFORMED_INPUT;
        return nullptr;
    }
    const std::string ascii = encode_bytes(url, false);
    url_handle handle = set_url(ascii, rc);
    if (!handle) return handle;
    const std::string all = encode_high_bytes_but_the_host(ascii);
    if (all == ascii) return handle;
    // Only if libcurl finds the same host in both: the host is its call.
    CURLUcode all_rc = CURLUE_OK;
    url_handle encoded = set_url(all, &all_rc);
    if (encoded && same_host(handle.get(), encoded.get())) return encoded;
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
    if (std::any_of(url.begin(), url.end(), refused_byte)) {
        parsed_url result;
        result.cause = "a line break or NUL byte in a URL is never sent";
        return result;
    }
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

std::optional<url_user_info> url_login(const std::string& url) {
    CURLUcode rc = CURLUE_OK;
    url_handle handle = parse(url, &rc);
    if (!handle) return std::nullopt;
    std::optional<std::string> user = get_part(handle.get(), CURLUPART_USER, &rc, CURLU_URLDECODE);
    if (!user) return std::nullopt;
    url_user_info info;
    info.given.user = std::move(*user);
    if (std::optional<std::string> password =
            get_part(handle.get(), CURLUPART_PASSWORD, &rc, CURLU_URLDECODE)) {
        info.given.password = std::move(*password);
        info.password_given = true;
    }
    return info;
}

std::string url_host(const std::string& url) {
    CURLUcode rc = CURLUE_OK;
    url_handle handle = parse(url, &rc);
    if (!handle) return {};
    std::string host = get_part(handle.get(), CURLUPART_HOST, &rc).value_or(std::string());
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return host;
}

std::string url_port(const std::string& url) {
    CURLUcode rc = CURLUE_OK;
    url_handle handle = parse(url, &rc);
    if (!handle) return {};
    return get_part(handle.get(), CURLUPART_PORT, &rc, CURLU_DEFAULT_PORT).value_or(std::string());
}

std::string url_origin(const std::string& url) {
    CURLUcode rc = CURLUE_OK;
    url_handle handle = parse(url, &rc);
    if (!handle) return {};
    std::string origin;
    for (const CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
        char* raw = nullptr;
        if (curl_url_get(handle.get(), part, &raw, CURLU_DEFAULT_PORT) != CURLUE_OK) return {};
        std::unique_ptr<char, curl_text_deleter> text(raw);
        for (const char* p = text.get(); *p != '\0'; ++p)
            origin += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
        origin += ' ';
    }
    return origin;
}

bool is_https(const std::string& url) {
    const parsed_url parsed = parse_url(url);
    return parsed.ok && parsed.scheme == "https";
}

}  // namespace rapello
