// Causes a user can act on: what went wrong said in the terms of the URL
// the user gave (its host and port, the certificate it presented), instead
// of libcurl's wording, which names its own internals.
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "rapello/transfer.h"

namespace rapello {
namespace {

// "HOST:PORT" of what libcurl last tried to reach (a proxy, when it goes
// through one); else the URL's host.
std::string reached(CURL* handle, const std::string& url) {
    // An IPv6 address in brackets, so that its port stands apart.
    const auto host_port = [](const std::string& host, const std::string& port) {
        const bool v6 = host.find(':') != std::string::npos;
        return (v6 ? "[" + host + "]" : host) + (port.empty() ? "" : ":" + port);
    };
    char* ip = nullptr;
    long port = 0;
    if (handle != nullptr && curl_easy_getinfo(handle, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK &&
        ip != nullptr && *ip != '\0' &&
        curl_easy_getinfo(handle, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK && port > 0)
        return host_port(ip, std::to_string(port));
    // libcurl 7.88 leaves both unset when no connection was made: the
    // URL's own host and port are what was tried, unless a proxy was.
    return host_port(url_host(url), url_port(url));
}

bool refused_errno(long err) {
#ifdef _WIN32
    // WSAECONNREFUSED: winsock's errors are not errno values.
    if (err == 10061) return true;
#endif
    return err == ECONNREFUSED;
}

// What was wrong with a certificate that did not verify, from OpenSSL's
// verify result (X509_V_OK when libcurl's own host name check refused it).
std::string certificate_fault(long verify_result, const char* errbuf, const std::string& host) {
    // libcurl checks the name itself, after OpenSSL accepted the chain, and
    // leaves no code of its own for a mismatch, only its words.
    if ((verify_result == X509_V_OK || verify_result == X509_V_ERR_UNSPECIFIED) &&
        errbuf != nullptr && std::strstr(errbuf, "host name") != nullptr)
        return "it was issued for another name than " + host;
    switch (verify_result) {
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            return "it is self-signed";
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            return "it was issued by a self-signed CA that is not among the trusted ones";
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return "it has expired";
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return "it is not valid yet (or this computer's clock is wrong)";
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return "its issuer is unknown";
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return "it was issued for another name than " + host;
        case X509_V_ERR_CERT_REVOKED:
            return "it has been revoked";
        default:
            return errbuf != nullptr && *errbuf != '\0'
                       ? std::string(errbuf)
                       : X509_verify_cert_error_string(verify_result);
    }
}

}  // namespace

const char* const ca_certificate_hint =
    "a private or company CA can be added with --ca-certificate FILE";

const char* reason_phrase(long status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 421:
            return "Misdirected Request";
        case 429:
            return "Too Many Requests";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "";
    }
}

std::string transfer_session::failure_cause(CURL* handle, CURLcode rc, const char* errbuf,
                                            const std::string& url) const {
    const std::string host = url_host(url);
    long os_errno = 0;
    if (handle != nullptr) curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_errno);
    switch (rc) {
        case CURLE_COULDNT_CONNECT:
            if (refused_errno(os_errno)) return "connection refused by " + reached(handle, url);
            break;
        case CURLE_COULDNT_RESOLVE_HOST:
            return "the name " + host + " could not be resolved (no such host, or no DNS)";
        case CURLE_OPERATION_TIMEDOUT: {
            if (handle == nullptr) break;
            curl_off_t connected = 0;
            curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connected);
            long status = 0;
            curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
            const transfer_limits& limits = settings_.limits;
            if (connected == 0)
                return host + " did not answer within " + std::to_string(limits.connect_timeout_s) +
                       " s (no connection)";
            if (status == 0)
                return host + " did not answer within " + std::to_string(limits.low_speed_time_s) +
                       " s";
            // --timeout: a floor of one byte a second is "nothing" to a user.
            if (limits.low_speed_limit <= 1)
                return host + " sent nothing for " + std::to_string(limits.low_speed_time_s) + " s";
            return host + " sent less than " + std::to_string(limits.low_speed_limit) +
                   " bytes a second for " + std::to_string(limits.low_speed_time_s) + " s";
        }
        case CURLE_RECV_ERROR: {
            // libcurl's "Too large response headers: N > LIMIT".
            const char* sizes =
                errbuf != nullptr ? std::strstr(errbuf, "Too large response headers: ") : nullptr;
            if (sizes == nullptr) break;
            return "the response head from " + host + " is too large (" +
                   std::string(sizes + std::strlen("Too large response headers: ")) + " bytes)";
        }
        case CURLE_SSL_CONNECT_ERROR: {
            // OpenSSL's reason without its error number and library name:
            // "tlsv1 alert protocol version" is what the user can look up.
            const char* reason = errbuf != nullptr ? std::strstr(errbuf, "routines::") : nullptr;
            if (reason == nullptr) break;
            return "the TLS handshake with " + reached(handle, url) +
                   " failed: " + std::string(reason + std::strlen("routines::"));
        }
        case CURLE_PEER_FAILED_VERIFICATION: {
            long verify = X509_V_OK;
            if (handle != nullptr) curl_easy_getinfo(handle, CURLINFO_SSL_VERIFYRESULT, &verify);
            return "the certificate of " + host +
                   " is not trusted: " + certificate_fault(verify, errbuf, host);
        }
        default:
            break;
    }
    return curl_cause(rc, errbuf, url);
}

bool untrusted_certificate_cause(const std::string& cause) {
    return cause.find(" is not trusted: ") != std::string::npos;
}

}  // namespace rapello
