#include <cstdlib>
#include <iostream>
#include <string>

#include "rapello/cli.h"
#include "rapello/terminal.h"

namespace rapello {

std::atomic<int> interrupted{0};

namespace {

void restore_at_exit() { restore_terminal(); }

// The Unicode bidirectional controls (U+061C, U+200E, U+200F, U+202A to
// U+202E, U+2066 to U+2069): printed, they reorder what follows them, so a
// name could show as something it is not ("exe.txt" for "txt.exe").
bool is_bidi_control(const std::string& text, std::size_t i, int length) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    if (length == 2) return at(0) == 0xd8 && at(1) == 0x9c;
    if (length != 3 || at(0) != 0xe2) return false;
    const unsigned char second = at(1), third = at(2);
    return (second == 0x80 &&
            (third == 0x8e || third == 0x8f || (third >= 0xaa && third <= 0xae))) ||
           (second == 0x81 && third >= 0xa6 && third <= 0xa9);
}

}  // namespace

void register_restorers() {
    static bool registered = false;
    if (registered) return;
    registered = true;
    // The colour, the cursor and the echo of input, whichever drawing
    // changed.
    std::atexit(restore_at_exit);
}

void exiting() {
    std::cout << "\n\tPress Enter to exit..." << std::flush;
    // Whatever comes up to the line end, an endless line up to the limit.
    std::cin.ignore(static_cast<std::streamsize>(prompt_line_limit), '\n');
    std::cout << "\n" << std::flush;
}

std::string printable(const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    const auto escape = [&](unsigned char byte) {
        out += "\\x";
        out += hex[byte >> 4];
        out += hex[byte & 15];
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f) {
            escape(byte);
            ++i;
            continue;
        }
        if (byte < 0x80) {
            out += text[i++];
            continue;
        }
        // A UTF-8 sequence is kept unless it encodes a C1 control or a
        // bidirectional control; any other byte at or above 0x80 is what an
        // 8-bit terminal reads as C1 or worse, so it is escaped.
        const int length = byte >= 0xf0 && byte <= 0xf4   ? 4
                           : byte >= 0xe0 && byte <= 0xef ? 3
                           : byte >= 0xc2 && byte <= 0xdf ? 2
                                                          : 0;
        bool valid = length > 0 && i + static_cast<std::size_t>(length) <= text.size();
        for (int k = 1; valid && k < length; ++k)
            valid =
                (static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) & 0xc0) == 0x80;
        if (valid) {
            // Only the shortest form of a scalar value: overlong forms (an
            // ESC or CSI in disguise), surrogates and values past U+10FFFF are
            // bytes, not text; U+0080 to U+009F are the C1 controls.
            const auto second = static_cast<unsigned char>(text[i + 1]);
            if ((byte == 0xc2 && second < 0xa0) || (byte == 0xe0 && second < 0xa0) ||
                (byte == 0xed && second > 0x9f) || (byte == 0xf0 && second < 0x90) ||
                (byte == 0xf4 && second > 0x8f))
                valid = false;
        }
        if (valid && is_bidi_control(text, i, length)) valid = false;
        if (!valid) {
            escape(byte);
            ++i;
            continue;
        }
        out.append(text, i, static_cast<std::size_t>(length));
        i += static_cast<std::size_t>(length);
    }
    return out;
}

void report_cause(const std::string& cause) {
    // Causes carry text from servers (libcurl's error buffer names
    // certificate subjects, say) and names the user typed: never let them
    // steer the terminal.
    if (!cause.empty()) std::cerr << "rapello: " << printable(cause) << "\n" << std::flush;
}

int finish(const request& req, const char* message, const std::string& cause, int status) {
    set_transfer_phase(false);
    std::cout << message << std::flush;
    report_cause(cause);
    if (req.cli_args == 1) exiting();
    return status;
}

}  // namespace rapello
