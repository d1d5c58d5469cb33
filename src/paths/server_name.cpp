// The name a server gives a download. Everything here reads text the server
// controls, so each step assumes the worst of it: a name that climbs out of
// the folder, hides, steers the terminal that shows it, poses as a control
// file or a device, or is too long to create.
#include "rapello/server_name.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rapello/paths.h"
#include "rules.h"

namespace rapello {

namespace {

// The control file's suffix (control_path in output/control_file.cpp, which
// this folder may not use; the test holds the two together).
constexpr char kControlSuffix[] = ".rapello";
// An extension up to this long, its dot included, survives the cut of a long
// name; a longer one is more likely a part of the name than a file type.
constexpr std::size_t kKeptExtension = 16;

bool blank(char c) { return c == ' ' || c == '\t'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The byte of "%XX" at text[i], or -1 when no two hexadecimal digits follow.
int percent_byte(const std::string& text, std::size_t i) {
    if (i + 2 >= text.size()) return -1;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// The length of the UTF-8 sequence at text[i] and its code point, or 0 when
// the bytes there are not one (a stray continuation byte, a sequence cut
// short, an overlong form, a surrogate, a value past U+10FFFF).
std::size_t utf8_sequence(const std::string& text, std::size_t i, std::uint32_t& code_point) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code_point = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code_point = lead & 0x0fu;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code_point = lead & 0x07u;
    } else {
        return 0;
    }
    if (text.size() - i < length) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xc0u) != 0x80u) return 0;
        code_point = (code_point << 6) | (next & 0x3fu);
    }
    if (length == 3 && (code_point < 0x800 || (code_point >= 0xd800 && code_point <= 0xdfff)))
        return 0;
    if (length == 4 && (code_point < 0x10000 || code_point > 0x10ffff)) return 0;
    return length;
}

bool valid_utf8(const std::string& text) {
    std::uint32_t code_point = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_sequence(text, i, code_point);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

bool ends_with_any_case(const std::string& text, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return text.size() >= n && lower_case_converter(text.substr(text.size() - n)) == suffix;
}

// One parameter of a header value; usable is false for a quoted string
// that never closes.
struct parameter {
    std::string name;  // lower case
    std::string value;
    bool usable = true;
};

// A bare value as servers mean it: an apostrophe they quote it with, closed
// or not (filename='a.txt', filename='a.txt), and a double quote left at
// its end (filename=a.txt") are no part of it; curl reads them so too. An
// apostrophe inside or only at the end is kept: names hold them ("it's",
// "Jones'").
std::string without_stray_quotes(std::string value) {
    if (!value.empty() && value.front() == '\'') {
        value.erase(0, 1);
        if (!value.empty() && value.back() == '\'') value.pop_back();
    } else if (!value.empty() && value.back() == '"') {
        value.pop_back();
    }
    return value;
}

// The "name=value" parameters of a header value, in order. The disposition
// type and any other word without '=' are skipped; a value is a quoted
// string (with backslash escapes) or, as servers write it unquoted with
// blanks inside, everything up to the next ';' without the blanks around it.
std::vector<parameter> parameters(const std::string& value) {
    std::vector<parameter> found;
    const std::size_t n = value.size();
    std::size_t i = 0;
    while (i < n) {
        while (i < n && (blank(value[i]) || value[i] == ';')) ++i;
        const std::size_t name_start = i;
        while (i < n && value[i] != '=' && value[i] != ';') ++i;
        std::size_t name_end = i;
        while (name_end > name_start && blank(value[name_end - 1])) --name_end;
        if (i >= n || value[i] == ';') continue;
        parameter p;
        p.name = lower_case_converter(value.substr(name_start, name_end - name_start));
        ++i;
        while (i < n && blank(value[i])) ++i;
        if (i < n && value[i] == '"') {
            p.usable = false;
            for (++i; i < n;) {
                char c = value[i++];
                if (c == '"') {
                    p.usable = true;
                    break;
                }
                if (c == '\\' && i < n) c = value[i++];
                p.value += c;
            }
            // Whatever follows the closing quote before the next ';' is out
            // of form and has no meaning.
            while (i < n && value[i] != ';') ++i;
        } else {
            const std::size_t start = i;
            while (i < n && value[i] != ';') ++i;
            std::size_t end = i;
            while (end > start && blank(value[end - 1])) --end;
            p.value = without_stray_quotes(value.substr(start, end - start));
        }
        found.push_back(std::move(p));
    }
    return found;
}

// The text of an RFC 8187 value: "charset'language'percent-encoded". Empty
// for another charset, a broken %XX or UTF-8 that is not valid.
std::string decode_extended(const std::string& value) {
    const std::size_t first = value.find('\'');
    if (first == std::string::npos) return std::string();
    const std::size_t second = value.find('\'', first + 1);
    if (second == std::string::npos) return std::string();
    const std::string charset = lower_case_converter(value.substr(0, first));
    std::string bytes;
    for (std::size_t i = second + 1; i < value.size(); ++i) {
        if (value[i] != '%') {
            bytes += value[i];
            continue;
        }
        const int byte = percent_byte(value, i);
        if (byte < 0) return std::string();
        bytes += static_cast<char>(byte);
        i += 2;
    }
    if (charset == "utf-8") return valid_utf8(bytes) ? bytes : std::string();
    if (charset != "iso-8859-1") return std::string();
    // Every byte is the code point of the same value.
    std::string utf8;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            utf8 += ch;
        } else {
            utf8 += static_cast<char>(0xc0u | (c >> 6));
            utf8 += static_cast<char>(0x80u | (c & 0x3fu));
        }
    }
    return utf8;
}

bool edge_byte(char c) { return c == ' ' || c == '.'; }

// The first n bytes of text, or fewer, so that no UTF-8 sequence is cut.
std::size_t utf8_boundary(const std::string& text, std::size_t n) {
    while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xc0u) == 0x80u) --n;
    return n;
}

// A name longer than server_name_max, cut to fit.
std::string shortened(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && name.size() - dot <= kKeptExtension) {
        const std::string extension = name.substr(dot);
        return name.substr(0, utf8_boundary(name, server_name_max - extension.size())) + extension;
    }
    std::string cut = name.substr(0, utf8_boundary(name, server_name_max));
    while (edge_byte(cut.back())) cut.pop_back();
    // Cut there by chance, the end still must not pose as a control file.
    if (ends_with_any_case(cut, kControlSuffix)) cut.back() = '_';
    return cut;
}

// A control file's temporary form, "NAME.rapello.tmp.PID.N", made into no
// such name ("NAME.rapello_tmp.PID.N"): a file there would stand where a
// running download writes its record, and a name that reads as a leftover
// of one invites its removal.
void no_temporary_form(std::string& name) {
    static const std::string form = std::string(kControlSuffix) + ".tmp.";
    const std::string lower = lower_case_converter(name);
    for (std::size_t at = lower.find(form); at != std::string::npos; at = lower.find(form, at + 1))
        name[at + std::strlen(kControlSuffix)] = '_';
}

}  // namespace

bool disguising_character(std::uint32_t c) {
    const auto in = [c](std::uint32_t first, std::uint32_t last) {
        return c >= first && c <= last;
    };
    return c == 0x00ad || c == 0x061c || c == 0x180e || c == 0x200b || in(0x200e, 0x200f) ||
           in(0x202a, 0x202e) || in(0x2060, 0x2064) || in(0x2066, 0x206f) || c == 0xfeff ||
           in(0xfff9, 0xfffb) || in(0x1d173, 0x1d17a) || c == 0xe0001 || in(0xe0020, 0xe007f);
}

std::string name_from_content_disposition(const std::string& header_value) {
    const parameter* plain = nullptr;
    const parameter* extended = nullptr;
    const std::vector<parameter> found = parameters(header_value);
    // A parameter given twice is out of form; the first one counts.
    for (const parameter& p : found) {
        if (p.name == "filename" && plain == nullptr) plain = &p;
        if (p.name == "filename*" && extended == nullptr) extended = &p;
    }
    if (extended != nullptr && extended->usable) {
        std::string name = decode_extended(extended->value);
        if (!name.empty()) return name;
    }
    if (plain != nullptr && plain->usable) return plain->value;
    return std::string();
}

std::string name_from_url(const std::string& final_url) {
    const std::size_t scheme = final_url.find("://");
    const std::size_t host = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t end = std::min(final_url.find_first_of("?#", host), final_url.size());
    const std::size_t path = final_url.find('/', host);
    if (path == std::string::npos || path >= end) return std::string();
    const std::size_t last = final_url.rfind('/', end - 1);
    std::string name;
    for (std::size_t i = last + 1; i < end; ++i) {
        const int byte = final_url[i] == '%' ? percent_byte(final_url, i) : -1;
        if (byte < 0) {
            name += final_url[i];
            continue;
        }
        // An encoded separator is a character of this one segment.
        name += byte == '/' || byte == '\\' ? '_' : static_cast<char>(byte);
        i += 2;
    }
    return name;
}

std::string safe_server_name(std::string name) {
    const std::size_t separator = name.find_last_of("/\\");
    if (separator != std::string::npos) name.erase(0, separator + 1);

    // Control characters, bytes that are no UTF-8, and what no Windows name
    // may hold. The colon matters most: behind a drive prefix validate_path
    // keeps every colon, and one in a name would open a stream of a file.
    std::string clean;
    clean.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        std::uint32_t code_point = 0;
        const std::size_t length = utf8_sequence(name, i, code_point);
        const bool control = code_point < 0x20 || (code_point >= 0x7f && code_point <= 0x9f) ||
                             disguising_character(code_point);
        const bool forbidden = length == 1 && std::strchr("\"*:<>?|", name[i]) != nullptr;
        if (length == 0 || control || forbidden) {
            clean += '_';
            i += length == 0 ? 1 : length;
            continue;
        }
        clean.append(name, i, length);
        i += length;
    }

    std::size_t first = 0;
    while (first < clean.size() && edge_byte(clean[first])) ++first;
    std::size_t last = clean.size();
    while (last > first && edge_byte(clean[last - 1])) --last;
    clean = clean.substr(first, last - first);
    if (clean.empty()) return clean;

    // A later download of the name without the suffix would take this file
    // for its control file.
    if (ends_with_any_case(clean, kControlSuffix)) clean += '_';
    if (path_rules::reserved_name(clean)) clean.insert(0, "_");
    if (clean.size() > server_name_max) clean = shortened(clean);
    // Last, as a cut can bring the pieces together; it keeps the length.
    no_temporary_form(clean);
    return clean;
}

std::string server_file_name(const std::string& content_disposition, const std::string& final_url) {
    std::string name = safe_server_name(name_from_content_disposition(content_disposition));
    if (name.empty()) name = safe_server_name(name_from_url(final_url));
    if (name.empty()) name = "index.html";
    return name;
}

}  // namespace rapello
