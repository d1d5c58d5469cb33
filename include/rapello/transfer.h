// libcurl for the rest of the program: owned handles, the options every
// handle carries, the size probe, the segment handle, response checks and
// the built-in trust store.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rapello/trace.h"

namespace rapello {

class pool_grant;  // pool.h

inline constexpr const char* user_agent =
    "Mozilla/5.0 (Windows NT 6.1; Win64; x64; rv:84.0) Gecko/20100101 Firefox/84.0";

// --- URLs ---------------------------------------------------------------------------

// A URL as libcurl reads it (curl_url_set with libcurl's default flags: a
// scheme is required, none is guessed). Every decision about a URL's scheme
// is made on this parse, and requests ask for the form it serialises to:
// libcurl reads "https:/host/f" and "hTTps:/host/f" as https too.
//
// Bytes a URL may not hold are percent-encoded before libcurl reads it, as
// browsers do: controls, the space, '"', '<', '>', '\\', '^', '`', '{', '|',
// '}' anywhere, and bytes of 0x80 and above after the host (an
// international host name stays as it is). An existing %XX, a lone '%' and
// the reserved characters are left alone. A URL holding a CR, an LF or a
// NUL is refused: nothing of it reaches a request line.
struct parsed_url {
    bool ok = false;
    std::string url;     // libcurl's serialisation (CURLUPART_URL)
    std::string scheme;  // in lower case, e.g. "https"
    std::string cause;   // libcurl's reason when !ok
};
parsed_url parse_url(const std::string& url);

// Scheme, host and port of url as libcurl reads them (the port filled in
// from the scheme), for telling whether two URLs reach the same server;
// empty when libcurl cannot parse url.
std::string url_origin(const std::string& url);

// The host of url as libcurl reads it, an IPv6 address without its
// brackets; empty when libcurl cannot parse url.
std::string url_host(const std::string& url);
// The port of url as libcurl reads it, the scheme's own when none is given;
// empty when libcurl cannot parse url.
std::string url_port(const std::string& url);

// url without its user information (user, password, login options), the
// rest as libcurl's parse serialises it; url itself when libcurl cannot
// parse it. What is stored or shown of a URL goes through this.
std::string url_without_credentials(const std::string& url);

// --- proxies -------------------------------------------------------------------------

// The proxy a request of url goes through, decided as libcurl decides it:
// the proxy asked for, else (when none was asked for) the environment's
// <scheme>_proxy in lower case, then in upper case (never HTTP_PROXY, which
// a CGI program's caller can set through a "Proxy:" header), then all_proxy
// and ALL_PROXY; none when url's host is in the no-proxy list (the one asked
// for, else no_proxy or NO_PROXY, which also apply to a proxy asked for).
// Empty variables count as unset.
struct proxy_choice {
    std::string proxy;   // the proxy's URL as given, credentials included; empty: none
    std::string source;  // "--proxy" or the variable's name; empty when none applies
};
using environment_reader = std::function<std::string(const char* name)>;
proxy_choice choose_proxy(const std::string& url, const std::optional<std::string>& proxy,
                          const std::optional<std::string>& no_proxy,
                          const environment_reader& environment);
// Whether host (as a URL names it; an IPv6 address in brackets or not) is
// in list, libcurl's NO_PROXY: "*" for every host, else names separated by
// commas or blanks, each matching itself and its subdomains, and IPv4
// addresses with an optional /bits. libcurl 7.88 compares an IPv6 address
// as text, and so does this.
bool no_proxy_matches(const std::string& host, const std::string& list);
// proxy without the user information of its URL, for showing it.
std::string proxy_without_credentials(const std::string& proxy);
// The proxy schemes the program accepts: http, https, socks5, socks5h.
bool known_proxy_scheme(const std::string& proxy);

// --- trust store --------------------------------------------------------------------

// A PEM bundle followed by one NUL byte.
struct root_bundle {
    const unsigned char* data;
    std::size_t size;  // NUL included
};
// The roots compiled into the program.
const root_bundle& builtin_roots();

// libcurl's TLS context callback, for servers and https proxies alike: sets
// the floor (TLS 1.2 at least, OpenSSL security level 2 at least) and makes
// the certificates of the bundle that parm points at (a root_bundle) the
// context's trust anchors: each root reaches the store when a chain asks for
// its subject, parsed once per process (a bundle with CRLs or trust
// settings is added whole). CURLE_OK, or CURLE_ABORTED_BY_CALLBACK when the
// bundle yields nothing.
CURLcode sslctx_function(CURL* curl, void* sslctx, void* parm);

// --- limits -------------------------------------------------------------------------

// Bytes libcurl reads from a connection per call, and so the most one write
// callback receives. Larger reads mean fewer system calls and callbacks per
// byte, and fewer bytes copied, as a delivery that reaches the flush
// threshold is written from where it lies: 512 KiB costs about a tenth less
// CPU than 128 KiB at 8 parts. Under a cap on the rate a paused connection
// holds one read back, so there reads stay small and the pace even.
inline constexpr long receive_buffer_size = 512 * 1024;
inline constexpr long capped_receive_buffer_size = 128 * 1024;

// Time-outs and retry pacing. The program uses the defaults; the test
// programs shorten them so that fault cases finish quickly.
struct transfer_limits {
    long connect_timeout_s = 30;
    long low_speed_limit = 1000;  // bytes per second ...
    long low_speed_time_s = 30;   // ... for this long counts as stalled
    // A running connection that has brought no byte for this long is shown
    // as stalled, long before libcurl gives up on it. Below it lie what a
    // living transfer takes between two deliveries: a loaded server's first
    // answer and TCP's first retransmissions (1 s, then 2 s more); 5 s is
    // past those and still a sixth of the time a stall takes to fail.
    double stalled_after_s = 5;
    int max_attempts = 5;
    double backoff_s[4] = {1, 2, 4, 8};
    double retry_after_cap_s = 30;
    long max_redirects = 20;
    // The first part's transfer, the probe's answer from byte 0, reads on
    // into the next regions while their own answers have not come. On
    // loopback whether it comes to a region first is a race, so the tests
    // of exact request patterns have their server decide it.
    bool first_part_reads_on = true;
    // While the probe's answer is awaited, the other parts' connections are
    // set up (a GET of the first byte each) when the probe's own connection
    // (TCP, and TLS over https: libcurl counts it made when both are) is not
    // made within this many seconds: a link with latency, where each part
    // would otherwise pay that set-up once the length is known. A near
    // server's connection is made sooner (TLS on loopback takes a few
    // milliseconds of computing), and nothing is opened in vain. 0: at
    // once, whatever the connection; negative: never.
    double warm_up_after_s = 0.010;
};

// A user name and its password, for the host of the URL only.
struct login {
    std::string user;
    std::string password;
};

// The user information of url, decoded: nullopt when it names no user;
// password_given tells a password in it (an empty one too) from none.
struct url_user_info {
    login given;
    bool password_given = false;
};
std::optional<url_user_info> url_login(const std::string& url);

// The login the text of a .netrc gives for host: the first "machine" entry
// of that host (its name compared without regard to case), or failing that
// the "default" entry, whose "login" is user when user is not empty; nullopt
// when there is none. Values may be quoted ("a b", with \" \\ \n \r \t);
// "macdef" definitions and lines whose first word begins with '#' are
// skipped, as libcurl skips them.
std::optional<login> netrc_login(const std::string& text, const std::string& host,
                                 const std::string& user = {});

struct transfer_settings {
    transfer_limits limits;
    // The only trust anchors; null means the roots compiled into the program.
    const root_bundle* roots = nullptr;
    // Anchors the user added for this run (a PEM bundle), besides the roots.
    const root_bundle* extra_roots = nullptr;
    std::vector<std::string> headers;  // "Name: value" lines on every request
    std::string user_agent;            // empty: the program's own
    std::uint64_t limit_rate = 0;      // bytes per second of all transfers together; 0: none
    // The proxy asked for: nullopt leaves it to the environment, read by
    // libcurl as curl reads it; "" means none, whatever the environment says.
    std::optional<std::string> proxy;
    // Hosts reached without the proxy (NO_PROXY's form); nullopt: the
    // environment's no_proxy or NO_PROXY.
    std::optional<std::string> no_proxy;
    // User and password for the server, basic or digest as it asks.
    std::optional<login> credentials;
    // The text of a .netrc: the login for the host of the URL (given to
    // transfer_session::keep_login_for) from it, unless given otherwise.
    std::optional<std::string> netrc;
    std::string cookie_file;  // non-empty: a Netscape cookies.txt sent with every request
    std::string referer;      // empty: no Referer line
    // Where the requests of the run and the engine's decisions are told,
    // one line each (--verbose); null: nowhere, and nothing is formatted.
    trace_sink* trace = nullptr;
    // A run of several files (pool.h, set by pool_grant::attach): every
    // handle uses this share (connections, DNS answers, TLS sessions) in
    // place of the session's own, so that one file's kept-alive connections
    // serve the next; a cookie file keeps the session's own. Null: the
    // session's own shares.
    CURLSH* run_share = nullptr;
    // With run_share: the sockets its connections hold open, kept-alive
    // idle ones too, counted as they open and close, so that the pool can
    // hold a host's cap on what the server sees.
    std::atomic<int>* run_sockets = nullptr;
    // How many connections the download may have open, which the engine
    // obeys and reports to; null: as many as its parts.
    pool_grant* grant = nullptr;
};

// --- owned handles --------------------------------------------------------------------

struct easy_deleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct multi_deleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct share_deleter {
    void operator()(CURLSH* handle) const { curl_share_cleanup(handle); }
};
using easy_handle = std::unique_ptr<CURL, easy_deleter>;
using multi_handle = std::unique_ptr<CURLM, multi_deleter>;
using share_handle = std::unique_ptr<CURLSH, share_deleter>;

// libcurl's process-wide set-up, held for as long as any handle lives. The
// first holder initialises OpenSSL (without its configuration file) and
// libcurl, the last one cleans libcurl up.
class curl_global {
public:
    curl_global();
    ~curl_global();
    curl_global(const curl_global&) = delete;
    curl_global& operator=(const curl_global&) = delete;
};

// What every handle of one download shares: libcurl's set-up, the settings,
// and the TLS sessions and name lookups, so that a part asked again resumes
// its TLS session instead of a full handshake; the probe's connection goes
// on to the first transfer after it.
class transfer_session {
public:
    explicit transfer_session(const transfer_settings& settings);
    transfer_session(const transfer_session&) = delete;
    transfer_session& operator=(const transfer_session&) = delete;

    const transfer_limits& limits() const { return settings_.limits; }
    // The settings as the session uses them: settings().headers, the lines
    // every request sends, ends with "Accept-Encoding: identity" unless the
    // lines given hold an Accept-Encoding line of their own.
    const transfer_settings& settings() const { return settings_; }
    // The session's header lines followed by line; the caller owns the list.
    curl_slist* headers_with(const std::string& line) const;

    // Options every handle carries: the URL as libcurl's parse serialises
    // it, user agent, redirects (http and https only, bounded; from
    // anything but http to https only), TLS 1.2 at least and verification
    // against the session's roots only, for servers and https proxies, no
    // CA file or directory of libcurl's own, the proxy, credentials,
    // cookies and Referer of the settings, time-outs.
    void set_common_options(CURL* handle, const std::string& url) const;
    // After set_common_options: the handle asks on the probe's connection
    // while that is open and idle (the probe, and the first transfer after
    // it), saving the TCP and TLS set-up, two round trips on a slow link.
    void ask_on_probe_connection(CURL* handle) const;

    // The user's credentials (--user, the .netrc, the URL's own) are for
    // url's origin (scheme, host and port): from now on a handle made for
    // any other URL carries none, wherever a redirect led the probe. Until
    // it is called, every handle carries them, and the .netrc is not read:
    // its login is looked up here, for url's host alone, so that libcurl
    // never looks one up for another host a redirect leads to.
    void keep_login_for(const std::string& url);
    // What the probe learned of the logins asked for (probe_result's
    // login_schemes): a server or proxy that asked for basic alone is sent
    // it on the first request of every later handle, without a refusal
    // first.
    void learn_login(long server_schemes, long proxy_schemes);

    // The cause of a failed transfer of url on handle (null: only rc and
    // errbuf are known), in terms a user can act on: the host and port that
    // refused the connection, the time a server left unanswered, what was
    // wrong with a certificate; else curl_cause.
    std::string failure_cause(CURL* handle, CURLcode rc, const char* errbuf,
                              const std::string& url) const;

private:
    // Proxy, credentials, cookies and Referer of the settings, for url.
    void set_network_options(CURL* handle, const std::string& url) const;
    // Whether url is of the origin the credentials are for.
    bool login_goes_to(const std::string& url) const;
    // The handles use the run's share (transfer_settings::run_share).
    bool on_run_share() const;

    curl_global global_;
    transfer_settings settings_;
    share_handle share_;
    share_handle probe_share_;          // the same, and the probe's connection
    std::string login_origin_;          // url_origin of keep_login_for; empty: any
    std::optional<login> netrc_login_;  // what the .netrc gives for that URL
    unsigned long server_auth_ = 0;     // CURLOPT_HTTPAUTH of the handles; 0: basic or digest
    unsigned long proxy_auth_ = 0;      // CURLOPT_PROXYAUTH likewise
    // The roots and the user's anchors in one bundle, when there are both.
    std::string joined_roots_;
    root_bundle joined_{nullptr, 0};
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers_{nullptr, curl_slist_free_all};
};

// Whether url names an https resource as libcurl reads it (parse_url).
bool is_https(const std::string& url);
// The cause of a failed transfer of url: libcurl's error buffer when it says
// something, else the text of the result code; a refused redirect away from
// https says so.
std::string curl_cause(CURLcode rc, const char* errbuf, const std::string& url = {});
// Whether a cause says a server's certificate is not trusted: the user may
// have the CA that vouches for it (ca_certificate_hint says how).
bool untrusted_certificate_cause(const std::string& cause);
extern const char* const ca_certificate_hint;

// --- responses --------------------------------------------------------------------------

// "bytes first-last/total", blanks allowed around it; total is a number.
struct content_range {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t total = 0;
};
std::optional<content_range> parse_content_range(const std::string& value);
// The Content-Range of the handle's last response, if it has a valid one.
std::optional<content_range> response_content_range(CURL* handle);
// The first instance of the last response's header name, or empty.
std::string response_header(CURL* handle, const char* name);
// Why the body of the handle's last response has no end the server vouches
// for, in words; empty when it has. Without Transfer-Encoding, each
// Content-Length must be digits only that libcurl can hold, and all of them
// (several lines, or a list in one) the same value; and a Content-Range
// repeated must repeat the same value. libcurl keeps the last of several
// lengths and reads to the close past one it cannot hold: such an answer
// is refused, never saved (RFC 9112, 6.3).
std::string framing_fault(CURL* handle);

// A head that began and whose blank line never came: the connection closed
// inside it (libcurl then ends the transfer as if the answer were whole).
// note_head_line keeps open true from a head's first line until the blank
// line that ends it; watch_head is a header callback doing so for the bool
// userdata points at.
void note_head_line(bool& open, const char* data, std::size_t n);
std::size_t watch_head(char* data, std::size_t size, std::size_t nmemb, void* userdata);
// The status line of an answer ("HTTP/1.1 206 Partial Content") when the
// header line data is one, without its line end; empty for any other line.
std::string status_line(const char* data, std::size_t n);
// The cause of an attempt whose head did not end: a dropped connection.
extern const char* const head_cut_cause;

// An HTTP date (Last-Modified's "Sun, 06 Nov 1994 08:49:37 GMT", and the
// older forms libcurl reads) in seconds since 1970; nullopt when it is none.
std::optional<std::int64_t> http_date_seconds(const std::string& text);

// ASCII letters compared without regard to case, as header names and
// tokens are.
bool same_ignoring_case(std::string_view a, std::string_view b);

// --- size probe -----------------------------------------------------------------------

// A growable buffer holding the probe's response headers.
struct MemoryStruct {
    MemoryStruct();
    ~MemoryStruct();
    MemoryStruct(const MemoryStruct&) = delete;
    MemoryStruct& operator=(const MemoryStruct&) = delete;
    char* data;
    std::uint64_t length = 0;
    bool exhausted = false;  // a line could not be stored
};

// What the probe learned.
struct probe_result {
    enum class status { ok, failed, out_of_memory, interrupted };
    status what = status::ok;
    std::string cause;  // why it failed
    std::uint64_t size = 0;
    // Ranges proved by a 206 answer to the probe's GET; otherwise the
    // Accept-Ranges line of `headers` decides.
    bool ranges_proven = false;
    // The probe's GET was answered 200, or 206 with other bytes than the
    // first: ranges cannot be relied on, one part only.
    bool ranges_refused = false;
    // Every header line of the probe's answer (its last attempt),
    // redirects included.
    std::string headers;
    std::string effective_url;  // after redirects, of the answer believed
    std::string etag;           // of the final response, if any
    std::string last_modified;  // of the final response, if any
    // Content-Disposition of the final response (never of a redirect), if any.
    std::string content_disposition;
    // The schemes (CURLAUTH_*) the server of the URL probed offered when it
    // asked for a login, 0 when it asked for none or the answer came from
    // another origin; and those the proxy offered.
    long login_schemes = 0;
    long proxy_login_schemes = 0;
};

// Connections set up on the probe's multi handle while its answer is
// awaited, one GET of the first byte each: a finished one leaves its
// connection idle in that multi handle's cache, where the parts that follow
// find it once the length is known, set up and with TLS done.
class warm_connections {
public:
    using clock = std::chrono::steady_clock;
    warm_connections() = default;
    warm_connections(warm_connections&& other) noexcept { *this = std::move(other); }
    warm_connections& operator=(warm_connections&& other) noexcept {
        end();
        multi_ = std::exchange(other.multi_, nullptr);
        warm_ = std::move(other.warm_);
        other.warm_.clear();
        until = other.until;
        trace_ = other.trace_;
        return *this;
    }
    warm_connections(const warm_connections&) = delete;
    warm_connections& operator=(const warm_connections&) = delete;
    ~warm_connections() { end(); }

    // Adds count requests of url to multi, which must outlive them.
    void start(CURLM* multi, const transfer_session& session, const std::string& url, int count);
    bool started() const { return multi_ != nullptr; }
    std::size_t size() const;
    // A finished transfer of multi's: true when it was one of these.
    bool finished(CURL* handle);
    bool pending() const;
    // Takes every handle off its multi handle: a finished one's connection
    // stays in the cache, one still asking is closed.
    void end();
    // The same for all but count of them, finished ones kept first: those
    // a file too small for so many parts cannot use.
    void keep(int count);
    // Past this, one not finished is of no more use than a new connection.
    clock::time_point until;

private:
    struct warm {
        easy_handle handle;
        std::uint64_t bytes = 0;  // of the answer
        bool done = false;
    };
    CURLM* multi_ = nullptr;
    std::vector<warm> warm_;
    trace_sink* trace_ = nullptr;  // the session's
};

// The answer to a download's first request, held open at its first body
// byte: the GET from byte 0 that told the length goes on as the first
// part's transfer, which so saves a request and its round trip. libcurl
// keeps the first delivery and gives it again to whichever write callback
// the handle has once it goes on (curl_easy_pause). The transfer runs on
// its own multi handle, and only there. A 200 of no body (a resource of
// length 0) has ended already: its handle, on no multi handle, is kept
// for what its answer said, and nothing is left to read.
class held_answer {
public:
    held_answer() = default;
    // warm: connections set up beside the probe on multi. ended: the
    // answer is complete, and the handle is on no multi handle.
    // last: the last byte its answer brings (a bounded first answer ends
    // before the resource does).
    held_answer(multi_handle multi, easy_handle handle, bool ranged, warm_connections warm = {},
                bool ended = false, std::uint64_t last = every_byte)
        : multi_(std::move(multi)),
          on_(ended ? nullptr : multi_.get()),
          handle_(std::move(handle)),
          ranged_(ranged),
          ended_(ended),
          last_(last),
          warm_(std::move(warm)) {}
    held_answer(held_answer&& other) noexcept { *this = std::move(other); }
    held_answer& operator=(held_answer&& other) noexcept {
        drop();
        multi_ = std::move(other.multi_);
        on_ = std::exchange(other.on_, nullptr);
        handle_ = std::move(other.handle_);
        ranged_ = other.ranged_;
        ended_ = other.ended_;
        last_ = other.last_;
        warm_ = std::move(other.warm_);
        return *this;
    }
    held_answer(const held_answer&) = delete;
    held_answer& operator=(const held_answer&) = delete;
    ~held_answer() { drop(); }

    explicit operator bool() const { return handle_ != nullptr; }
    // The largest offset: an answer that brings every byte to the end.
    static constexpr std::uint64_t every_byte = ~std::uint64_t{0};

    // A 206 from the first byte (of every byte, or of the first ones asked
    // for); otherwise a 200 of the whole resource to the same request.
    bool ranged() const { return ranged_; }
    // The last byte the answer brings: every_byte for one that goes on to
    // the resource's end.
    std::uint64_t last() const { return last_; }
    // The answer came whole with no body: there is no transfer to go on.
    bool ended() const { return ended_; }
    // The connections set up beside the probe, which stay on the multi
    // handle and must leave it before it ends; then the multi handle, which
    // must outlive the transfer on it; then the transfer's handle, which
    // stays on it.
    warm_connections take_warm() { return std::move(warm_); }
    multi_handle take_multi() { return std::move(multi_); }
    easy_handle take_handle() {
        on_ = nullptr;
        return std::move(handle_);
    }
    // Ends the transfer and closes its connection, whose answer is unread.
    // Removed from its multi handle first: a handle cleaned up while on one
    // leaves its connection behind in the cache as if idle, and the next
    // request there would read this answer's bytes.
    void drop() {
        if (handle_ && on_ != nullptr) curl_multi_remove_handle(on_, handle_.get());
        handle_.reset();
        warm_.end();
        multi_.reset();
        on_ = nullptr;
    }

private:
    multi_handle multi_;
    CURLM* on_ = nullptr;  // the multi handle the transfer is on, wherever it went
    easy_handle handle_;
    bool ranged_ = false;
    bool ended_ = false;
    std::uint64_t last_ = every_byte;
    warm_connections warm_;  // on multi_, while it is here
};

// Asks for the resource's length with a GET of its first byte, whose answer
// tells the length, the final URL and the validators, and whether ranges
// work, from the very request the parts will make (a body-less HEAD is
// answered by some servers with another page, another length or no ranges,
// and refused by others and by links signed for GET only). With hold, the
// GET asks for every byte from the first ("bytes=0-"), or for the first
// first_bytes of them when that is not 0, and an answer that brings them
// (a 206 of all of them, or a 200, of whatever length) is kept there, held
// at its first byte (a 200 of no body, whole); without, the GET asks for
// one byte
// and the connection stays open for the next request. Each request is
// made again like a part on a 408, 429 or 5xx answer or a passing transfer
// error (transfer_limits: attempts, back-off, Retry-After up to the cap).
// A size of 0 means 0 or not known. stop, when set to a signal number,
// ends the probe at once, its pauses included. With hold and warm, on a
// link with latency (transfer_limits::warm_up_after_s) warm connections
// more are set up while the answer is awaited, and held with it; none once
// the host has answered (a request asked again after a 429 or 503).
// on_answer, when set, is called once, on this thread, when the host first
// answers (a status of its own: a proxy's answer to CONNECT is none).
probe_result get_download_size(const std::string& url, const transfer_session& session,
                               const std::atomic<int>* stop, held_answer* hold = nullptr,
                               int warm = 0, const std::function<void()>& on_answer = {},
                               std::uint64_t first_bytes = 0);

// The validator that If-Range can carry: a strong ETag, else Last-Modified;
// empty when the server gave neither (a weak ETag does not count).
std::string if_range_validator(const std::string& etag, const std::string& last_modified);

// --- segment handle ------------------------------------------------------------------

// Byte range of part index of count parts of size bytes.
struct byte_range {
    std::uint64_t first;
    std::uint64_t last;
};
byte_range part_range(int index, int count, std::uint64_t size);
std::string range_text(std::uint64_t first, std::uint64_t last);

// The callbacks and their data of one segment handle.
struct segment_callbacks {
    curl_write_callback write = nullptr;
    void* write_data = nullptr;
    // Every header line of the answers; null: ignored.
    curl_write_callback header = nullptr;
    void* header_data = nullptr;
    curl_xferinfo_callback progress = nullptr;
    void* progress_data = nullptr;
};

// A new handle asking for bytes first to last of url; null when libcurl
// cannot make one.
CURL* set_curl_opt(const transfer_session& session, const std::string& url, std::uint64_t first,
                   std::uint64_t last, const segment_callbacks& callbacks);

// --- retries ---------------------------------------------------------------------------

// "HTTP <status> <reason phrase>" and " for <url>" (without credentials)
// when url is given, with a word on what to do for the statuses that ask
// for credentials: 401 (the server's: none given, or refused, or no longer
// valid) and 407 (the proxy's).
std::string status_cause(long status, const std::string& url = {});
// The standard reason phrase of an HTTP status ("Not Found"); "" for one
// without. The server's own phrase is never shown: it is the server's text.
const char* reason_phrase(long status);
// Statuses worth another attempt: 408, 429 and 5xx.
bool status_is_transient(long status);
// libcurl results worth another attempt: connection drops, time-outs,
// stalls. Never what another attempt meets again: a name that does not
// resolve, a TLS handshake the server refuses (an alert), a head larger
// than libcurl takes (errbuf, libcurl's words, tells these apart from a
// drop), nor a refused connection while the host has not answered this run.
bool error_is_transient(CURLcode rc, const char* errbuf = nullptr, bool host_answered = true);
// Pause before the next attempt of a part that has made attempts attempts:
// a Retry-After of the server (seconds, -1 when absent) up to the cap, else
// the back-off step.
double retry_delay_s(const transfer_limits& limits, int attempts, long long retry_after);
// What a retry asks for: the part's bytes not yet received.
std::string retry_range_text(std::uint64_t start, std::uint64_t received, std::uint64_t last);

// Asks the handle's connection to acknowledge what it receives at once,
// from the answer's head on (where the system knows how; else nothing).
// ack_promptly finds the connection among the sockets the handle's
// libcurl makes once note_sockets has been called for it.
void ack_promptly(CURL* handle);
void note_sockets(CURL* handle);

// Header callback that accepts and ignores every line.
std::size_t ignore_header(char* data, std::size_t size, std::size_t nmemb, void* userdata);

}  // namespace rapello
