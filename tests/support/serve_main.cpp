// The fault server as a program of its own, for the checks in a real
// terminal: one file served on loopback the way serve_resource serves it,
// every answer's body throttled, with the faults a check asks for on the
// planned request of one part each. Prints its port on a line of its own,
// then serves until it is killed or its lifetime has passed.
//
//   fault_serve FILE --parts N [--chunk-delay MS] [--fail PART --fail-times K]
//               [--stall PART --stall-ms MS] [--lifetime S]
//
//   --fail   the first K requests for that part's planned range are answered
//            500 without a body
//   --stall  the first request for that part's planned range gets its first
//            chunk, then nothing for MS milliseconds, then the rest
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "fault_server.h"
#include "rapello/transfer.h"

namespace {

struct settings {
    std::string file;
    int parts = 0;
    long chunk_delay_ms = 0;
    int fail_part = -1;
    int fail_times = 0;
    int stall_part = -1;
    long stall_ms = 0;
    long lifetime_s = 120;
};

bool parse(int argc, char** argv, settings& s) {
    if (argc < 2) return false;
    s.file = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const long value = std::stol(argv[i + 1]);
        if (name == "--parts") {
            s.parts = static_cast<int>(value);
        } else if (name == "--chunk-delay") {
            s.chunk_delay_ms = value;
        } else if (name == "--fail") {
            s.fail_part = static_cast<int>(value);
        } else if (name == "--fail-times") {
            s.fail_times = static_cast<int>(value);
        } else if (name == "--stall") {
            s.stall_part = static_cast<int>(value);
        } else if (name == "--stall-ms") {
            s.stall_ms = value;
        } else if (name == "--lifetime") {
            s.lifetime_s = value;
        } else {
            return false;
        }
    }
    return s.parts > 0 && argc % 2 == 0;
}

// The Range header of part index's planned request.
std::string planned_range(int index, int count, std::uint64_t size) {
    const rapello::byte_range r = rapello::part_range(index, count, size);
    return "bytes=" + std::to_string(r.first) + "-" + std::to_string(r.last);
}

// The part's bytes, its first chunk at once, then nothing for a while, then
// the rest at the throttled pace.
void serve_stalled(rapello_test::connection& c, const std::string& body, const std::string& range,
                   std::chrono::milliseconds stall, std::chrono::milliseconds delay) {
    constexpr std::size_t chunk = 16384;
    const std::uint64_t first = std::stoull(range.substr(6));
    const std::uint64_t last = std::stoull(range.substr(range.find('-') + 1));
    const std::string_view piece = std::string_view(body).substr(first, last - first + 1);
    if (!c.send(rapello_test::response_head(
            206, "Partial Content",
            {{"Content-Range", "bytes " + range.substr(6) + "/" + std::to_string(body.size())},
             {"Content-Length", std::to_string(piece.size())}})))
        return;
    for (std::size_t at = 0; at < piece.size(); at += chunk) {
        if (at > 0 && !c.wait_for(at == chunk ? stall : delay)) return;
        if (!c.send(piece.substr(at, chunk))) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    settings s;
    if (!parse(argc, argv, s)) {
        std::cerr << "usage: fault_serve FILE --parts N [--chunk-delay MS] [--fail PART "
                     "--fail-times K] [--stall PART --stall-ms MS] [--lifetime S]\n";
        return 2;
    }
    std::ifstream in(s.file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) {
        std::cerr << "fault_serve: cannot read " << s.file << "\n";
        return 1;
    }
    // Fixed before the server starts: its threads only read them.
    const std::string body = text.str();
    const std::string fail_range =
        s.fail_part >= 0 ? planned_range(s.fail_part, s.parts, body.size()) : std::string();
    const std::string stall_range =
        s.stall_part >= 0 ? planned_range(s.stall_part, s.parts, body.size()) : std::string();
    rapello_test::resource_options options;
    options.chunk_delay = std::chrono::milliseconds(s.chunk_delay_ms);
    const std::chrono::milliseconds stall(s.stall_ms);
    std::atomic<int> failed{0};
    std::atomic<bool> stalled{false};

    rapello_test::fault_server server(
        [&](const rapello_test::http_request& req, rapello_test::connection& c) {
            const std::string range = req.header("Range");
            if (req.method == "GET" && !fail_range.empty() && range == fail_range &&
                failed.fetch_add(1) < s.fail_times) {
                c.send(rapello_test::response_head(500, "Internal Server Error",
                                                   {{"Content-Length", "0"}}));
                return;
            }
            if (req.method == "GET" && !stall_range.empty() && range == stall_range &&
                !stalled.exchange(true)) {
                serve_stalled(c, body, range, stall, options.chunk_delay);
                return;
            }
            rapello_test::serve_resource(req, c, body, options);
        });
    std::cout << server.port() << std::endl;
    std::this_thread::sleep_for(std::chrono::seconds(s.lifetime_s));
    return 0;
}
