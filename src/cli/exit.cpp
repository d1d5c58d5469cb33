#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include "rapello/cli.h"
#include "rapello/server_name.h"
#include "rapello/terminal.h"

namespace rapello {

std::atomic<int> interrupted{0};

namespace {

void restore_at_exit() { restore_terminal(); }

// The code point of a valid UTF-8 sequence of length bytes at text[i].
std::uint32_t code_point_at(const std::string& text, std::size_t i, int length) {
    static const unsigned char lead_bits[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
    std::uint32_t c = static_cast<unsigned char>(text[i]) & lead_bits[length];
    for (int k = 1; k < length; ++k)
        c = (c << 6) | (static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) & 0x3fu);
    return c;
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
        // character that disguises text; any other byte at or above 0x80 is what an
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
        // Printed, a bidirectional control reorders what follows it and an
        // invisible one hides in it, so a name could show as something it
        // is not ("exe.txt" for "txt.exe").
        if (valid && disguising_character(code_point_at(text, i, length))) valid = false;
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

void report_note(const request& req, const std::string& note) {
    if (!req.opts.quiet) report_cause(note);
}

int finish(const request& req, const char* message, const std::string& cause, int status) {
    set_transfer_phase(false);
    std::cout << message << std::flush;
    report_cause(cause);
    if (req.cli_args == 1) exiting();
    return status;
}

}  // namespace rapello
