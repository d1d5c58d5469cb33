#include <algorithm>
#include <cstring>

#include "rapello/transfer.h"

namespace rapello {

bool status_is_transient(long status) {
    return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

bool error_is_transient(CURLcode rc, const char* errbuf, bool host_answered) {
    const auto says = [errbuf](const char* words) {
        return errbuf != nullptr && std::strstr(errbuf, words) != nullptr;
    };
    switch (rc) {
        case CURLE_COULDNT_CONNECT:
            // Refused (or unreachable) before the host ever answered: no one
            // listens there, and asking again in a second changes nothing.
            // Once it has answered, a refusal is a server restarting.
            return host_answered;
        case CURLE_SSL_CONNECT_ERROR:
            // An alert or a handshake OpenSSL refused is the server's TLS
            // set-up, the same on every attempt; a connection reset or
            // closed inside the handshake is a drop like any other.
            return !says("alert") && !says("routines::");
        case CURLE_RECV_ERROR:
            // libcurl's limit on a head, which the same answer passes again.
            return !says("Too large response headers");
        case CURLE_PARTIAL_FILE:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_AGAIN:
            return true;
        default:
            // A name that does not resolve among them: the resolver has
            // answered, or there is none.
            return false;
    }
}

double retry_delay_s(const transfer_limits& limits, int attempts, long long retry_after) {
    // A positive retry_after replaces the backoff, up to the cap.
    if (retry_after > 0)
        return std::min(static_cast<double>(retry_after), limits.retry_after_cap_s);
    // Attempts 1 to 4 use entries 0 to 3; 0 uses entry 0 and 9 uses entry 3.
    const int step = std::clamp(attempts, 1, 4) - 1;
    return limits.backoff_s[step];
}

// With start 100, received 50 and last 199 the text is "150-199".
std::string retry_range_text(std::uint64_t start, std::uint64_t received, std::uint64_t last) {
    return range_text(start + received, last);
}

}  // namespace rapello
