// Byte-string helpers shared by the header parsing and the range handling.
#include <string>

#include "rapello/paths.h"

namespace rapello {

bool str_find(std::string text, std::string needle, std::uint64_t start) {
    // An index past the end can never hold an occurrence, not even of an empty needle;
    // checking first also keeps a huge start from being narrowed on a 32-bit size_t.
    if (start > text.size()) return false;
    return text.find(needle, static_cast<std::size_t>(start)) != std::string::npos;
}

std::string erase_find(std::string text, std::string needle) {
    const std::size_t p = text.find(needle);
    if (p == std::string::npos) return text;
    // Only the first character of the occurrence goes: for the single "-" of a
    // range text that leaves exactly the end number.
    text.erase(0, p + 1);
    return text;
}

std::string erase_find_found_to_end(std::string text, std::string needle) {
    const std::size_t p = text.find(needle);
    if (p == std::string::npos) return text;
    text.erase(p);
    return text;
}

std::string replace_string_all(std::string text, std::string search, std::string replacement,
                               int restart) {
    // Neither case can make progress: an empty search text matches everywhere, and a
    // replacement holding the search text would be found again after every restart.
    // Restarting is bounded by the text shrinking with every replacement; one that
    // is not shorter than the search text could grow the text without end ("ab" ->
    // "bba" in "aa...ab"), so it makes one pass.
    if (search.empty()) return text;
    if (restart != 0 && replacement.size() >= search.size()) restart = 0;

    std::size_t p = text.find(search);
    while (p != std::string::npos) {
        text.replace(p, search.size(), replacement);
        p = restart == 0 ? text.find(search, p + replacement.size()) : text.find(search);
    }
    return text;
}

std::string lower_case_converter(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return text;
}

}  // namespace rapello
