#include <openssl/ssl.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

#include "rapello/transfer.h"

namespace rapello {

namespace {

// libcurl's global set-up is not thread-safe and must not be undone while
// a handle lives, so holders are counted under one lock.
std::mutex global_mutex;
int global_holders = 0;

// Whether a "Name: value" line (or libcurl's "Name;") is an Accept-Encoding
// line, the name compared without regard to case.
bool names_accept_encoding(const std::string& line) {
    const std::string_view name = "accept-encoding";
    if (line.size() <= name.size() || (line[name.size()] != ':' && line[name.size()] != ';'))
        return false;
    return same_ignoring_case(std::string_view(line).substr(0, name.size()), name);
}

}  // namespace

curl_global::curl_global() {
    std::lock_guard<std::mutex> lock(global_mutex);
    if (global_holders++ == 0) {
        // OpenSSL's configuration file (openssl.cnf, or OPENSSL_CONF) is never
        // read, as on Windows: it could lower the TLS floor or the security
        // level for every connection. OpenSSL reads it at most once per
        // process, on its first initialisation, and libcurl's initialisation
        // asks for it; initialising OpenSSL first without it settles that
        // for the rest of the process.
        OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
        curl_global_init(CURL_GLOBAL_ALL);
    }
}

curl_global::~curl_global() {
    std::lock_guard<std::mutex> lock(global_mutex);
    if (--global_holders == 0) curl_global_cleanup();
}

transfer_session::transfer_session(const transfer_settings& settings)
    : settings_(settings), share_(curl_share_init()), probe_share_(curl_share_init()) {
    if (settings_.roots == nullptr) settings_.roots = &builtin_roots();
    if (settings_.extra_roots != nullptr && settings_.extra_roots->data != nullptr) {
        // One bundle of both, NUL-terminated like the built-in one; the TLS
        // callback parses it once for the whole run.
        const auto text = [](const root_bundle& b) {
            std::string t(reinterpret_cast<const char*>(b.data), b.size);
            while (!t.empty() && t.back() == '\0') t.pop_back();
            return t;
        };
        joined_roots_ = text(*settings_.roots) + "\n" + text(*settings_.extra_roots);
        joined_roots_.push_back('\0');
        joined_ = {reinterpret_cast<const unsigned char*>(joined_roots_.data()),
                   joined_roots_.size()};
        settings_.roots = &joined_;
    }
    // Every request asks for the bytes as they are stored. The line is sent
    // as a header of its own, not through CURLOPT_ACCEPT_ENCODING, which
    // would also make libcurl decode what comes and so hide it: a server
    // that compresses anyway is then seen for what it sent. A user's own
    // Accept-Encoding line (libcurl's "Name:" that removes it included)
    // replaces it, so that one line at most goes out.
    // The line joins the session's own copy of the lines, so that every
    // list made of them (the parts' included) carries it.
    std::vector<std::string>& lines = settings_.headers;
    if (std::none_of(lines.begin(), lines.end(), names_accept_encoding))
        lines.push_back("Accept-Encoding: identity");
    curl_slist* list = nullptr;
    for (const std::string& line : lines) list = curl_slist_append(list, line.c_str());
    headers_.reset(list);
    // All handles run on the main thread, so the shares need no locks.
    for (const share_handle* share : {&share_, &probe_share_}) {
        if (!*share) continue;
        curl_share_setopt(share->get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share->get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    // One cookie jar for the run: what the server sets on the probe's answer
    // goes with the parts, as a browser's next requests would carry it. The
    // jar lives in the parts' share, so the probe asks there too, on a
    // connection of its own.
    if (!settings_.cookie_file.empty() && share_)
        curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    // The probe's connection is shared with the one transfer that follows
    // it, and with no other: in one connection cache shared by all parts,
    // libcurl lets a part wait for a connection another part is using
    // rather than open its own, and the parts would run one after another.
    if (probe_share_)
        curl_share_setopt(probe_share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
}

bool transfer_session::on_run_share() const {
    return settings_.run_share != nullptr && settings_.cookie_file.empty();
}

void transfer_session::ask_on_probe_connection(CURL* handle) const {
    // The run's share holds every connection of the file, the probe's too.
    if (on_run_share()) return;
    if (probe_share_ && settings_.cookie_file.empty())
        curl_easy_setopt(handle, CURLOPT_SHARE, probe_share_.get());
}

namespace {

// The run's count of open sockets follows every socket its handles open
// and close, whichever handle ends up closing it.
curl_socket_t open_counted(void* count, curlsocktype /*purpose*/, curl_sockaddr* address) {
    const curl_socket_t s = socket(address->family, address->socktype, address->protocol);
    if (s != CURL_SOCKET_BAD) static_cast<std::atomic<int>*>(count)->fetch_add(1);
    return s;
}

int close_counted(void* count, curl_socket_t s) {
    static_cast<std::atomic<int>*>(count)->fetch_sub(1);
#ifdef _WIN32
    return closesocket(s);
#else
    return close(s);
#endif
}

}  // namespace

std::size_t ignore_header(char* /*data*/, std::size_t size, std::size_t nmemb, void* /*userdata*/) {
    return size * nmemb;
}

std::string curl_cause(CURLcode rc, const char* errbuf, const std::string& url) {
    std::string cause = errbuf != nullptr && errbuf[0] != '\0'
                            ? std::string(errbuf)
                            : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && is_https(url))
        cause = "a redirect away from https was refused (" + cause + ")";
    return cause;
}

curl_slist* transfer_session::headers_with(const std::string& line) const {
    curl_slist* list = nullptr;
    for (const std::string& header : settings_.headers)
        list = curl_slist_append(list, header.c_str());
    return curl_slist_append(list, line.c_str());
}

void transfer_session::set_common_options(CURL* handle, const std::string& url) const {
    const transfer_limits& limits = settings_.limits;
    // The request asks for libcurl's own serialisation of the URL, so the
    // scheme judged below is the one the request uses. A URL libcurl cannot
    // parse gets no URL at all: the transfer fails (the probe, which always
    // comes first, reports libcurl's reason).
    const parsed_url parsed = parse_url(url);
    if (parsed.ok) curl_easy_setopt(handle, CURLOPT_URL, parsed.url.c_str());
    curl_easy_setopt(handle, CURLOPT_HEADER, 0L);
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_USERAGENT,
                     settings_.user_agent.empty() ? user_agent : settings_.user_agent.c_str());
    if (headers_) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers_.get());
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE,
                     settings_.limit_rate > 0 ? capped_receive_buffer_size : receive_buffer_size);
    note_sockets(handle);
    // One stream per connection: over HTTP/2, libcurl would put parts on a
    // connection another part already uses, where they share its window
    // and its bandwidth, and every byte pays for HTTP/2's framing.
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // A run of several files shares its connections between them (only one
    // file uses that share at a time); its cookie jar would not be theirs.
    if (on_run_share()) {
        curl_easy_setopt(handle, CURLOPT_SHARE, settings_.run_share);
        if (settings_.run_sockets != nullptr) {
            curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, open_counted);
            curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, settings_.run_sockets);
            curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, close_counted);
            curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, settings_.run_sockets);
        }
    } else if (share_)
        curl_easy_setopt(handle, CURLOPT_SHARE, share_.get());

    // Only web addresses, also after a redirect: a Location header must not
    // be able to turn a download into a read of a local file or another
    // protocol. A redirect loop ends instead of running forever.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // A download that starts verified stays verified: from https, redirects
    // lead to https only, never to cleartext. Only a URL libcurl reads as
    // http may be redirected to http.
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR,
                     parsed.ok && parsed.scheme == "http" ? "http,https" : "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, limits.max_redirects);

    // The session's roots are the only trust anchors, for servers and for an
    // https proxy alike: libcurl's default CA file and directory are
    // switched off for both. The TLS context callback (which also sets the
    // floor below) is libcurl's one for every TLS connection of the handle,
    // the proxy's included.
    curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(handle, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(handle, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, sslctx_function);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, settings_.roots);
    // TLS 1.2 at least, to servers and proxies (the callback sets it on the
    // context again, with security level 2 at least).
    curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(handle, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));

    set_network_options(handle, url);

    // A server that never answers, or drips, must not hang the program.
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, limits.connect_timeout_s);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_limit);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, limits.low_speed_time_s);
}

void transfer_session::keep_login_for(const std::string& url) {
    login_origin_ = url_origin(url);
    // A URL whose origin cannot be told is refused before any request.
    if (login_origin_.empty()) login_origin_ = " ";
    // Credentials given otherwise (--user, the URL's) come first; a user
    // name alone in the URL takes its password from the entry of that login.
    netrc_login_.reset();
    const std::optional<url_user_info> in_url = url_login(url);
    if (settings_.netrc && !settings_.credentials && !(in_url && in_url->password_given))
        netrc_login_ =
            netrc_login(*settings_.netrc, url_host(url), in_url ? in_url->given.user : "");
}

void transfer_session::learn_login(long server_schemes, long proxy_schemes) {
    // Digest (or both offered) still needs each connection's own challenge.
    const auto basic_alone = [](long schemes) {
        return static_cast<unsigned long>(schemes) == CURLAUTH_BASIC ? CURLAUTH_BASIC : 0UL;
    };
    server_auth_ = basic_alone(server_schemes);
    proxy_auth_ = basic_alone(proxy_schemes);
}

bool transfer_session::login_goes_to(const std::string& url) const {
    return login_origin_.empty() || url_origin(url) == login_origin_;
}

void transfer_session::set_network_options(CURL* handle, const std::string& url) const {
    // Without a proxy of the user's, libcurl reads the environment itself,
    // as curl does (choose_proxy tells which proxy that gives); "" switches
    // every proxy off, the environment's too.
    if (settings_.proxy) curl_easy_setopt(handle, CURLOPT_PROXY, settings_.proxy->c_str());
    if (settings_.no_proxy) curl_easy_setopt(handle, CURLOPT_NOPROXY, settings_.no_proxy->c_str());
    // A proxy's login (user:password@ in its URL) goes in the strongest form
    // the proxy asks for: the first request asks without it, unless the
    // probe found that the proxy takes basic alone.
    curl_easy_setopt(handle, CURLOPT_PROXYAUTH,
                     proxy_auth_ != 0 ? proxy_auth_ : CURLAUTH_BASIC | CURLAUTH_DIGEST);
    // Credentials are sent once the server asks for them, in the strongest
    // form it offers of the two (at once when the probe found it takes
    // basic alone), and only to the origin of the URL given. libcurl drops
    // them on a redirect to another host, port or scheme
    // (CURLOPT_UNRESTRICTED_AUTH stays off), but a handle made for where a
    // redirect led (the parts ask there) would take that for their origin:
    // such a handle carries none. A redirect from https never leads to http
    // (above), so they cross the network in clear text only when the URL
    // itself is http.
    const std::optional<login>& given =
        settings_.credentials ? settings_.credentials : netrc_login_;
    const bool any = given || url_login(url);
    if (!login_goes_to(url)) {
        // Options set on this handle before (a part that asked elsewhere)
        // are undone.
        curl_easy_setopt(handle, CURLOPT_USERNAME, nullptr);
        curl_easy_setopt(handle, CURLOPT_PASSWORD, nullptr);
        curl_easy_setopt(handle, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    } else if (any) {
        curl_easy_setopt(handle, CURLOPT_HTTPAUTH,
                         server_auth_ != 0 ? server_auth_ : CURLAUTH_BASIC | CURLAUTH_DIGEST);
        if (given) {
            curl_easy_setopt(handle, CURLOPT_USERNAME, given->user.c_str());
            curl_easy_setopt(handle, CURLOPT_PASSWORD, given->password.c_str());
        }
    }
    // libcurl reads the file into the session's shared jar when the
    // transfer starts.
    if (!settings_.cookie_file.empty())
        curl_easy_setopt(handle, CURLOPT_COOKIEFILE, settings_.cookie_file.c_str());
    if (!settings_.referer.empty())
        curl_easy_setopt(handle, CURLOPT_REFERER, settings_.referer.c_str());
}

// A connection that sends a request soon after an answer counts as
// interactive to Linux, which then holds its acknowledgements back for a
// while (tens of milliseconds) to carry them on the next request. A server
// that writes a small file as one segment and then waits for room in its
// send buffer (nginx with sendfile and tcp_nopush) holds the file's tail
// that long: a list of small files would spend most of its time there.
// Acknowledging at once from the head of each answer on keeps the tail
// coming; a long transfer acknowledges promptly anyway.
#if defined(TCP_QUICKACK)
namespace {

// libcurl names no transfer's socket while it runs (CURLINFO_ACTIVESOCKET
// knows only a finished one), so the sockets it makes are noted here and
// a transfer's is told apart by its two ports. A number closed since (and
// perhaps reused for a file) is no socket and is dropped when met.
std::mutex known_sockets_mutex;
std::vector<curl_socket_t> known_sockets;

int note_socket(void* /*clientp*/, curl_socket_t s, curlsocktype /*purpose*/) {
    const std::lock_guard<std::mutex> lock(known_sockets_mutex);
    if (std::find(known_sockets.begin(), known_sockets.end(), s) == known_sockets.end())
        known_sockets.push_back(s);
    return CURL_SOCKOPT_OK;
}

long port_of(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
}

}  // namespace
#endif

void note_sockets(CURL* handle) {
#if defined(TCP_QUICKACK)
    curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, note_socket);
#else
    static_cast<void>(handle);
#endif
}

void ack_promptly(CURL* handle) {
#if defined(TCP_QUICKACK)
    long local = 0;
    long peer = 0;
    if (curl_easy_getinfo(handle, CURLINFO_LOCAL_PORT, &local) != CURLE_OK ||
        curl_easy_getinfo(handle, CURLINFO_PRIMARY_PORT, &peer) != CURLE_OK || local <= 0 ||
        peer <= 0)
        return;
    const std::lock_guard<std::mutex> lock(known_sockets_mutex);
    for (auto it = known_sockets.begin(); it != known_sockets.end();) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getsockname(*it, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            it = known_sockets.erase(it);
            continue;
        }
        if (port_of(address) == local) {
            length = sizeof address;
            if (::getpeername(*it, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
                port_of(address) == peer) {
                const int on = 1;
                // Only ever a hint: a socket that refuses it still transfers.
                static_cast<void>(::setsockopt(*it, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on));
                return;
            }
        }
        ++it;
    }
#else
    static_cast<void>(handle);
#endif
}

}  // namespace rapello
