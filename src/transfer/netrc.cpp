// A .netrc read here rather than by libcurl: libcurl looks the login up
// again for each host a redirect leads to (the default entry matching any
// of them), while the program's logins go to the URL's own host only.
#include <cctype>
#include <cstddef>

#include "rapello/transfer.h"

namespace rapello {

namespace {

// The words of a .netrc in order, a quoted one unquoted; a line whose
// first word begins with '#' gives none, and a macro definition (from
// "macdef" to the next empty line) gives only its "macdef".
std::vector<std::string> netrc_words(const std::string& text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    bool line_start = true;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f'; };
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\n') {
            line_start = true;
            ++i;
            continue;
        }
        if (blank(c)) {
            ++i;
            continue;
        }
        if (line_start && c == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
            continue;
        }
        line_start = false;
        std::string word;
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                char ch = text[i];
                if (ch == '\\' && i + 1 < text.size()) {
                    ch = text[++i];
                    if (ch == 'n')
                        ch = '\n';
                    else if (ch == 'r')
                        ch = '\r';
                    else if (ch == 't')
                        ch = '\t';
                }
                word += ch;
            }
            ++i;  // the closing quote
        } else {
            while (i < text.size() && text[i] != '\n' && !blank(text[i])) word += text[i++];
        }
        words.push_back(word);
        if (word == "macdef") {
            // Up to the first empty line.
            const std::size_t end = text.find("\n\n", i);
            i = end == std::string::npos ? text.size() : end + 2;
            line_start = true;
        }
    }
    return words;
}

}  // namespace

std::optional<login> netrc_login(const std::string& text, const std::string& host,
                                 const std::string& user) {
    const std::vector<std::string> words = netrc_words(text);
    const auto same_host = [&](const std::string& name) { return same_ignoring_case(name, host); };
    std::size_t i = 0;
    while (i < words.size()) {
        const std::string& word = words[i++];
        const bool machine = word == "machine" && i < words.size();
        if (!machine && word != "default") continue;
        const bool matches = machine ? same_host(words[i++]) : true;
        login entry;
        bool named = false;
        while (i < words.size() && words[i] != "machine" && words[i] != "default") {
            const std::string& key = words[i++];
            if (i >= words.size()) break;
            if (key == "login") {
                entry.user = words[i++];
                named = true;
            } else if (key == "password") {
                entry.password = words[i++];
            } else if (key == "account") {
                ++i;
            }
        }
        if (!matches || !named) continue;
        if (user.empty() || entry.user == user) return entry;
    }
    return std::nullopt;
}

}  // namespace rapello
