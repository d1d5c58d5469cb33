// Which proxy a request goes through. libcurl makes the decision itself on
// every connection; this is the same decision made once more, from the same
// variables, so that the program can say which proxy it uses. It follows
// libcurl 7.88 (url.c, detect_proxy; noproxy.c) and must stay in step with it.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "rapello/transfer.h"

namespace rapello {

namespace {

// A dotted IPv4 address as inet_pton reads it: four decimal parts of
// 0..255, no leading zeros.
bool parse_ipv4(std::string_view text, std::uint32_t& out) {
    std::uint32_t address = 0;
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
        const std::size_t start = i;
        unsigned value = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            if (value > 255 || (i > start && text[start] == '0')) return false;
            ++i;
        }
        if (i == start) return false;
        address = (address << 8) | value;
        ++parts;
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
    }
    if (i != text.size()) return false;
    out = address;
    return true;
}

// "a.b.c.d" or "a.b.c.d/bits" against an IPv4 host; bits 0 (or none) means
// the whole address, as in libcurl.
bool ipv4_pattern_matches(std::uint32_t host, std::string_view pattern) {
    unsigned bits = 0;
    const std::size_t slash = pattern.find('/');
    if (slash != std::string_view::npos) {
        // atoi: the leading digits, 0 when there are none.
        for (std::size_t i = slash + 1;
             i < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[i])) != 0 &&
             bits <= 32;
             ++i)
            bits = bits * 10 + static_cast<unsigned>(pattern[i] - '0');
        pattern = pattern.substr(0, slash);
    }
    std::uint32_t network = 0;
    if (bits > 32 || !parse_ipv4(pattern, network)) return false;
    if (bits == 0 || bits == 32) return host == network;
    const std::uint32_t mask = 0xffffffffU << (32 - bits);
    return ((host ^ network) & mask) == 0;
}

bool host_pattern_matches(std::string_view name, std::string_view token) {
    if (!token.empty() && token.back() == '.') token.remove_suffix(1);
    if (!token.empty() && token.front() == '.') token.remove_prefix(1);
    if (token.size() == name.size()) return same_ignoring_case(token, name);
    return token.size() < name.size() && name[name.size() - token.size() - 1] == '.' &&
           same_ignoring_case(token, name.substr(name.size() - token.size()));
}

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The scheme of a proxy's URL in lower case; libcurl takes a proxy without
// one for http.
std::string proxy_scheme(const std::string& proxy) {
    const std::size_t end = proxy.find("://");
    return end == std::string::npos ? "http" : lower(proxy.substr(0, end));
}

struct url_deleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct text_deleter {
    void operator()(char* text) const { curl_free(text); }
};

}  // namespace

bool no_proxy_matches(const std::string& host, const std::string& list) {
    if (host.empty() || list.empty()) return false;
    if (list == "*") return true;
    std::string_view name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    std::uint32_t address = 0;
    const bool ipv4 = parse_ipv4(name, address);
    if (!ipv4 && name.back() == '.') name.remove_suffix(1);
    std::size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && blank(list[i])) ++i;
        const std::size_t start = i;
        while (i < list.size() && !blank(list[i]) && list[i] != ',') ++i;
        const std::string_view token = std::string_view(list).substr(start, i - start);
        if (!token.empty() &&
            (ipv4 ? ipv4_pattern_matches(address, token) : host_pattern_matches(name, token)))
            return true;
        while (i < list.size() && (blank(list[i]) || list[i] == ',')) ++i;
    }
    return false;
}

proxy_choice choose_proxy(const std::string& url, const std::optional<std::string>& proxy,
                          const std::optional<std::string>& no_proxy,
                          const environment_reader& environment) {
    std::string list;
    if (no_proxy) {
        list = *no_proxy;
    } else {
        list = environment("no_proxy");
        if (list.empty()) list = environment("NO_PROXY");
    }
    if (no_proxy_matches(url_host(url), list)) return {};
    if (proxy) {
        if (proxy->empty()) return {};
        return {*proxy, "--proxy"};
    }
    const parsed_url parsed = parse_url(url);
    if (!parsed.ok) return {};
    // HTTP_PROXY is never read: in a CGI program it is the "Proxy:" header
    // of whoever sent the request.
    std::vector<std::string> names = {parsed.scheme + "_proxy"};
    if (parsed.scheme != "http") names.push_back(upper(parsed.scheme) + "_PROXY");
    names.emplace_back("all_proxy");
    names.emplace_back("ALL_PROXY");
    for (const std::string& name : names) {
        std::string value = environment(name.c_str());
        if (!value.empty()) return {std::move(value), name};
    }
    return {};
}

bool known_proxy_scheme(const std::string& proxy) {
    if (proxy.find("://") == std::string::npos) return false;
    const std::string scheme = proxy_scheme(proxy);
    return scheme == "http" || scheme == "https" || scheme == "socks5" || scheme == "socks5h";
}

std::string proxy_without_credentials(const std::string& proxy) {
    // libcurl reads a proxy without a scheme as http.
    const bool has_scheme = proxy.find("://") != std::string::npos;
    std::unique_ptr<CURLU, url_deleter> handle(curl_url());
    if (handle &&
        curl_url_set(handle.get(), CURLUPART_URL, (has_scheme ? proxy : "http://" + proxy).c_str(),
                     CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        curl_url_set(handle.get(), CURLUPART_USER, nullptr, 0);
        curl_url_set(handle.get(), CURLUPART_PASSWORD, nullptr, 0);
        curl_url_set(handle.get(), CURLUPART_OPTIONS, nullptr, 0);
        char* raw = nullptr;
        if (curl_url_get(handle.get(), CURLUPART_URL, &raw, 0) == CURLUE_OK) {
            std::unique_ptr<char, text_deleter> text(raw);
            std::string shown = text.get();
            // No path was given; libcurl's serialisation adds one.
            if (!shown.empty() && shown.back() == '/' && proxy.back() != '/') shown.pop_back();
            return shown;
        }
    }
    // Unparsable: whatever stands before the last '@' of the authority goes.
    const std::size_t start = has_scheme ? proxy.find("://") + 3 : 0;
    const std::size_t end = std::min(proxy.find_first_of("/?#", start), proxy.size());
    const std::size_t at = proxy.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start) return proxy;
    return proxy.substr(0, start) + proxy.substr(at + 1);
}

}  // namespace rapello
