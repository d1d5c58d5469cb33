// The console calls the rest of the program draws through, and the pure
// pieces of the terminal layer that every platform shares.
#include "rapello/terminal.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "rapello/legacy_names.h"

namespace rapello {
namespace {

bool ends_with(const std::string& text, const char* tail) {
    const std::size_t n = std::strlen(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

}  // namespace

bool monochrome_term(const std::string& term) {
    if (term == "dumb" || ends_with(term, "-mono") || ends_with(term, "-m")) {
        return true;
    }
    if (term.size() > 2 && term.compare(0, 2, "vt") == 0) {
        return std::all_of(term.begin() + 2, term.end(),
                           [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    }
    return false;
}

terminal_style decide_style(bool tty, const char* term, const char* no_color) {
    terminal_style style;
    style.tty = tty;
    const std::string name = term != nullptr ? term : "";
    style.cursor = tty && !name.empty() && name != "dumb";
    style.colour =
        style.cursor && (no_color == nullptr || *no_color == '\0') && !monochrome_term(name);
    return style;
}

// Made here, as the program starts and before any prompt is shown: the
// terminal takes the console's state to put back at exit then.
terminal* hstdout = &stdout_terminal();

std::string sgr_for_attribute(std::uint16_t attribute) {
    if (attribute == 7) {
        return "\x1b[0m";
    }
    // Console attributes order the colour bits blue, green, red; ANSI colour
    // indexes order them red, green, blue.
    const int index =
        ((attribute & 4) ? 1 : 0) | ((attribute & 2) ? 2 : 0) | ((attribute & 1) ? 4 : 0);
    const int base = (attribute & 8) ? 90 : 30;
    return "\x1b[" + std::to_string(base + index) + "m";
}

std::string relative_move_sequence(int rows_down, int col) {
    std::string out;
    if (rows_down > 0) {
        // Line ends rather than "cursor down": at the bottom they scroll the
        // screen, where cursor down would stop.
        out.append(static_cast<std::size_t>(rows_down), '\n');
    } else if (rows_down < 0) {
        out += "\x1b[" + std::to_string(-static_cast<long>(rows_down)) + "A";
    }
    // The column from the left edge every time: whatever moved the cursor
    // along the line meanwhile (a line end without a carriage return on a
    // raw terminal, a wrapped line) no longer matters.
    out += '\r';
    if (col > 0) {
        out += "\x1b[" + std::to_string(col) + "C";
    }
    return out;
}

void follow_text(const std::string& text, int& row, int& col, int columns) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            ++row;
            col = 0;
        } else if (c == '\r') {
            col = 0;
        } else if (c == '\t') {
            int next = (col / 8 + 1) * 8;
            if (columns > 0) {
                next = std::min(next, columns - 1);
            }
            col = std::max(col, next);
        } else if (c == '\b') {
            if (columns > 0 && col >= columns) {
                col = columns - 1;  // the last column, with the wrap pending
            }
            if (col > 0) {
                --col;
            }
        } else if (byte < 0x20 || byte == 0x7f || (byte & 0xc0) == 0x80) {
            // Other controls do not move the cursor, nor do the continuation
            // bytes of a character.
        } else {
            // A character written in the last column leaves the cursor there
            // (col == columns) until the next one wraps to the next row.
            if (columns > 0 && col >= columns) {
                ++row;
                col = 0;
            }
            ++col;
        }
    }
}

cell cursor_cell(terminal& term) {
    cell at;
    if (!term.read_cursor(at)) {
        return cell{};
    }
    return cell{static_cast<std::int16_t>(at.row), static_cast<std::int16_t>(at.col)};
}

bool move_cursor(terminal& term, cell to) {
    return term.move(cell{static_cast<std::int16_t>(to.row), static_cast<std::int16_t>(to.col)});
}

void draw_figure(terminal& term, cell at, const std::string& figure) {
    move_cursor(term, at);
    term.color(11);
    term.write(figure);
    term.color(7);
}

}  // namespace rapello
