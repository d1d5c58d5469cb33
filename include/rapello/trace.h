// The --verbose trace: one line per request and per decision of a run (who
// asked for which bytes, what the server answered, why work moved), so that
// a user or a test can see why a run went as it did. The engine and the
// transfer layer hand the lines to a sink; only the command line's code
// prints them. Without a sink nothing is formatted.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace rapello {

class trace_sink {
public:
    virtual ~trace_sink() = default;
    // One line, without its end. It may carry a server's words as they came
    // (a status line, a Server header): the sink makes them printable.
    virtual void line(std::string_view text) = 0;
};

// Hands sink the line that words() makes, when there is a sink: the words
// cost nothing otherwise.
template <class Words>
void trace(trace_sink* sink, Words&& words) {
    if (sink != nullptr) sink->line(words());
}

// A pause or a duration as the trace writes it: "1.25 s".
inline std::string trace_seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", seconds);
    return text;
}

}  // namespace rapello
