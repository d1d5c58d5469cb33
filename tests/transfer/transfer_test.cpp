#include "rapello/transfer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <map>
#include <string>
#include <utility>

namespace rapello {
namespace {

TEST(part_range, examples) {
    struct range_case {
        std::uint64_t size;
        int count;
        std::vector<std::string> texts;
    };
    const range_case cases[] = {
        {10, 3, {"0-2", "3-5", "6-9"}},
        {11, 3, {"0-2", "3-6", "7-10"}},
        {12, 5, {"0-1", "2-3", "4-6", "7-8", "9-11"}},
        {10485760,
         5,
         {"0-2097151", "2097152-4194303", "4194304-6291455", "6291456-8388607",
          "8388608-10485759"}},
        {1, 1, {"0-0"}},
        {52428800, 1, {"0-52428799"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        for (int i = 0; i < c.count; ++i) {
            const byte_range r = part_range(i, c.count, c.size);
            EXPECT_EQ(range_text(r.first, r.last), c.texts[static_cast<std::size_t>(i)]);
        }
    }
}

// Wide enough for i * size with any 64-bit size.
__extension__ typedef unsigned __int128 wide;

TEST(part_range, every_count_tiles_the_resource) {
    const std::uint64_t sizes[] = {
        20, 21, 1048576, 52428800, 52428801, 7777777777ULL, (1ULL << 40) + 13,
        // Where i * size overflows 64 bits.
        9223372036854775807ULL, (1ULL << 63) + 12345, 18446744073709551615ULL};
    for (std::uint64_t size : sizes) {
        for (int n = 1; n <= 20; ++n) {
            SCOPED_TRACE(testing::Message() << size << " in " << n);
            std::uint64_t next = 0;
            std::uint64_t shortest = ~0ULL, longest = 0;
            for (int i = 0; i < n; ++i) {
                const byte_range r = part_range(i, n, size);
                ASSERT_EQ(r.first, next);
                const auto exact =
                    static_cast<std::uint64_t>(static_cast<wide>(i) * size / static_cast<wide>(n));
                ASSERT_EQ(r.first, exact);
                ASSERT_LE(r.first, r.last);
                shortest = std::min(shortest, r.last - r.first + 1);
                longest = std::max(longest, r.last - r.first + 1);
                next = r.last + 1;
            }
            EXPECT_EQ(next, size);
            EXPECT_LE(longest - shortest, 1u);
        }
    }
}

TEST(retry, transient_statuses) {
    const std::pair<long, bool> cases[] = {{200, false}, {206, false}, {301, false}, {400, false},
                                           {403, false}, {404, false}, {408, true},  {416, false},
                                           {429, true},  {500, true},  {502, true},  {503, true},
                                           {504, true},  {599, true},  {600, false}};
    for (const auto& [status, transient] : cases) {
        SCOPED_TRACE(status);
        EXPECT_EQ(status_is_transient(status), transient);
    }
}

TEST(retry, transient_errors) {
    const std::pair<CURLcode, bool> cases[] = {
        {CURLE_COULDNT_CONNECT, true},
        {CURLE_PARTIAL_FILE, true},
        {CURLE_OPERATION_TIMEDOUT, true},
        {CURLE_RECV_ERROR, true},
        {CURLE_SEND_ERROR, true},
        {CURLE_GOT_NOTHING, true},
        {CURLE_HTTP2_STREAM, true},
        {CURLE_PEER_FAILED_VERIFICATION, false},
        {CURLE_WRITE_ERROR, false},
        {CURLE_UNSUPPORTED_PROTOCOL, false},
        {CURLE_TOO_MANY_REDIRECTS, false},
        {CURLE_ABORTED_BY_CALLBACK, false},
        {CURLE_COULDNT_RESOLVE_HOST, false},
    };
    for (const auto& [rc, transient] : cases) {
        SCOPED_TRACE(rc);
        EXPECT_EQ(error_is_transient(rc), transient);
    }
}

// What another attempt would meet again, told by libcurl's words and by
// whether the host has answered yet.
TEST(retry, failures_that_another_attempt_meets_again) {
    const struct {
        CURLcode rc;
        const char* errbuf;
        bool host_answered;
        bool transient;
    } cases[] = {
        {CURLE_COULDNT_CONNECT, "Failed to connect to 127.0.0.1 port 9: Connection refused", false,
         false},
        {CURLE_COULDNT_CONNECT, "Failed to connect to 127.0.0.1 port 9: Connection refused", true,
         true},
        {CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: nothing.invalid", false, false},
        {CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: nothing.invalid", true, false},
        {CURLE_SSL_CONNECT_ERROR,
         "OpenSSL/3.0.19: error:0A00042E:SSL routines::tlsv1 alert protocol version", false, false},
        {CURLE_SSL_CONNECT_ERROR, "Recv failure: Connection reset by peer", false, true},
        {CURLE_SSL_CONNECT_ERROR,
         "OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to 127.0.0.1:443 ", false, true},
        {CURLE_RECV_ERROR, "Too large response headers: 307859 > 307200", true, false},
        {CURLE_RECV_ERROR, "Recv failure: Connection reset by peer", true, true},
        {CURLE_OPERATION_TIMEDOUT, "Connection timed out after 3001 milliseconds", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.errbuf);
        EXPECT_EQ(error_is_transient(c.rc, c.errbuf, c.host_answered), c.transient);
    }
}

TEST(retry, delays_and_ranges) {
    const transfer_limits limits;
    const struct {
        int attempts;
        long long retry_after;
        double delay;
    } cases[] = {{1, -1, 1}, {2, -1, 2},  {3, -1, 4},    {4, -1, 8}, {9, -1, 8},
                 {1, 5, 5},  {3, 30, 30}, {1, 3600, 30}, {2, 0, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.attempts << " " << c.retry_after);
        EXPECT_DOUBLE_EQ(retry_delay_s(limits, c.attempts, c.retry_after), c.delay);
    }
    // A retry asks for the bytes after those already received, to the end.
    EXPECT_EQ(retry_range_text(1000, 0, 1999), "1000-1999");
    EXPECT_EQ(retry_range_text(1000, 250, 1999), "1250-1999");
    EXPECT_EQ(retry_range_text((1ULL << 32), 1, (1ULL << 33)), "4294967297-8589934592");
}

TEST(content_range, exact_form_only) {
    const struct {
        const char* value;
        bool ok;
        std::uint64_t first, last, total;
    } cases[] = {
        {"bytes 0-0/12345", true, 0, 0, 12345},
        {"bytes 100-199/1000", true, 100, 199, 1000},
        {"  bytes 5-9/10 \t", true, 5, 9, 10},
        {"bytes 4294967296-8589934591/8589934592", true, 4294967296ULL, 8589934591ULL,
         8589934592ULL},
        {"bytes 0-18446744073709551614/18446744073709551615", true, 0, 18446744073709551614ULL,
         18446744073709551615ULL},
        {"bytes 0-0/18446744073709551616", false, 0, 0, 0},
        {"bytes */1000", false, 0, 0, 0},
        {"bytes 0-9/*", false, 0, 0, 0},
        {"bytes 9-0/10", false, 0, 0, 0},
        {"bytes 0-10/10", false, 0, 0, 0},
        {"bytes -1-9/10", false, 0, 0, 0},
        {"bytes 0-9/10x", false, 0, 0, 0},
        {"bytes 0 -9/10", false, 0, 0, 0},
        {"Bytes 0-9/10", false, 0, 0, 0},
        {"0-9/10", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto range = parse_content_range(c.value);
        ASSERT_EQ(range.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(range->first, c.first);
        EXPECT_EQ(range->last, c.last);
        EXPECT_EQ(range->total, c.total);
    }
}

int certificates_in(const root_bundle& bundle) {
    const std::string text(reinterpret_cast<const char*>(bundle.data), bundle.size);
    int count = 0;
    for (std::size_t at = 0;
         (at = text.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos; ++at)
        ++count;
    return count;
}

// Each root reaches the store when a chain asks for its subject: every
// root of the bundle is found as its own issuer, and nothing else is there.
TEST(trust_store, every_built_in_root_can_anchor_a_chain) {
    const root_bundle& bundle = builtin_roots();
    ASSERT_GT(bundle.size, 1u);
    EXPECT_EQ(bundle.data[bundle.size - 1], '\0');
    const int expected = certificates_in(bundle);
    EXPECT_GT(expected, 100);

    BIO* stream = BIO_new_mem_buf(bundle.data, static_cast<int>(bundle.size));
    STACK_OF(X509_INFO)* entries = PEM_X509_INFO_read_bio(stream, nullptr, nullptr, nullptr);
    BIO_free(stream);
    ASSERT_NE(entries, nullptr);
    ASSERT_EQ(sk_X509_INFO_num(entries), expected);

    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(sslctx_function(nullptr, ctx, const_cast<root_bundle*>(&bundle)), CURLE_OK);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 0);
    // Asking for each root's issuer (itself) brings every root of that
    // subject into the store, and no other certificate.
    for (int i = 0; i < expected; ++i) {
        X509* root = sk_X509_INFO_value(entries, i)->x509;
        X509_STORE_CTX* chain = X509_STORE_CTX_new();
        ASSERT_TRUE(X509_STORE_CTX_init(chain, store, root, nullptr) == 1);
        X509* issuer = nullptr;
        EXPECT_EQ(X509_STORE_CTX_get1_issuer(&issuer, chain, root), 1) << i;
        X509_free(issuer);
        X509_STORE_CTX_free(chain);
    }
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    int certs = 0;
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509* held = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        if (held == nullptr) continue;
        ++certs;
        bool in_bundle = false;
        for (int j = 0; j < expected && !in_bundle; ++j)
            in_bundle = X509_cmp(held, sk_X509_INFO_value(entries, j)->x509) == 0;
        EXPECT_TRUE(in_bundle);
    }
    EXPECT_EQ(certs, expected);
    sk_X509_INFO_pop_free(entries, X509_INFO_free);
    SSL_CTX_free(ctx);
}

// A certificate of name subject signed by key (its own when issuer is null).
X509* make_certificate(EVP_PKEY* key, X509_NAME* subject, X509_NAME* issuer) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_subject_name(cert, subject);
    X509_set_issuer_name(cert, issuer != nullptr ? issuer : subject);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    return cert;
}

X509_NAME* make_name(int type, const char* org, const char* unit, const char* common) {
    X509_NAME* name = X509_NAME_new();
    const std::pair<const char*, const char*> entries[] = {
        {"O", org}, {"OU", unit}, {"CN", common}};
    for (const auto& [field, value] : entries) {
        if (value == nullptr) continue;
        X509_NAME_add_entry_by_txt(name, field, type, reinterpret_cast<const unsigned char*>(value),
                                   -1, -1, 0);
    }
    return name;
}

// OpenSSL matches an issuer to a root by the canonical form of their names
// (letter case, runs of blanks and string types aside): a chain whose
// issuer name is written differently from the root's subject still finds
// it, and only names that compare equal do.
TEST(trust_store, a_root_is_found_by_any_spelling_of_its_name) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    ASSERT_NE(key, nullptr);
    X509_NAME* subject = make_name(MBSTRING_UTF8, "Example  Trust", nullptr, "Test Root");
    X509* root = make_certificate(key, subject, nullptr);
    // Another root in the bundle, its name of other attribute types.
    X509_NAME* other_subject = make_name(MBSTRING_UTF8, "Example Trust", "Unit", "Test Root");
    X509* other = make_certificate(key, other_subject, nullptr);
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, other);
    PEM_write_bio_X509(out, root);
    BUF_MEM* pem = nullptr;
    BIO_get_mem_ptr(out, &pem);
    std::string text(pem->data, pem->length);
    text.push_back('\0');
    BIO_free(out);
    const root_bundle bundle{reinterpret_cast<const unsigned char*>(text.data()), text.size()};

    const struct {
        const char* name;
        X509_NAME* issuer;
        X509* expected;
    } rows[] = {
        {"the same bytes", make_name(MBSTRING_UTF8, "Example  Trust", nullptr, "Test Root"), root},
        {"other case, blanks and string type",
         make_name(MBSTRING_ASC, " example trust ", nullptr, "TEST   ROOT"), root},
        {"the other root's attribute types",
         make_name(MBSTRING_ASC, "EXAMPLE TRUST", "unit", "test root"), other},
        {"another name", make_name(MBSTRING_UTF8, "Example Trust", nullptr, "Test Root 2"),
         nullptr},
        {"the same values, other types",
         make_name(MBSTRING_UTF8, "Example Trust", "Test Root", nullptr), nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(sslctx_function(nullptr, ctx, const_cast<root_bundle*>(&bundle)), CURLE_OK);
        X509_NAME* leaf_name = make_name(MBSTRING_UTF8, nullptr, nullptr, "leaf");
        X509* leaf = make_certificate(key, leaf_name, row.issuer);
        X509_STORE_CTX* chain = X509_STORE_CTX_new();
        ASSERT_EQ(X509_STORE_CTX_init(chain, SSL_CTX_get_cert_store(ctx), leaf, nullptr), 1);
        X509* issuer = nullptr;
        EXPECT_EQ(X509_STORE_CTX_get1_issuer(&issuer, chain, leaf),
                  row.expected != nullptr ? 1 : 0);
        if (row.expected != nullptr) {
            ASSERT_NE(issuer, nullptr);
            EXPECT_EQ(X509_cmp(issuer, row.expected), 0);
        }
        X509_free(issuer);
        X509_STORE_CTX_free(chain);
        X509_free(leaf);
        X509_NAME_free(leaf_name);
        X509_NAME_free(row.issuer);
        SSL_CTX_free(ctx);
    }
    X509_free(root);
    X509_free(other);
    X509_NAME_free(subject);
    X509_NAME_free(other_subject);
    EVP_PKEY_free(key);
}

TEST(trust_store, a_bundle_without_certificates_is_refused) {
    static const unsigned char junk[] = "not a certificate\n";
    const root_bundle bundles[] = {{junk, sizeof junk}, {nullptr, 0}};
    for (const root_bundle& bundle : bundles) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        EXPECT_EQ(sslctx_function(nullptr, ctx, const_cast<root_bundle*>(&bundle)),
                  CURLE_ABORTED_BY_CALLBACK);
        SSL_CTX_free(ctx);
    }
    EXPECT_EQ(sslctx_function(nullptr, nullptr, nullptr), CURLE_ABORTED_BY_CALLBACK);
}

TEST(trust_store, the_context_gets_the_tls_floor) {
    struct row {
        const char* name;
        long min_before;  // 0: no minimum
        int level_before;
        long min_after;
        int level_after;
    };
    const row rows[] = {
        {"nothing set, level 0", 0, 0, TLS1_2_VERSION, 2},
        {"TLS 1.0, level 1", TLS1_VERSION, 1, TLS1_2_VERSION, 2},
        {"TLS 1.1, level 2", TLS1_1_VERSION, 2, TLS1_2_VERSION, 2},
        {"TLS 1.2 kept", TLS1_2_VERSION, 0, TLS1_2_VERSION, 2},
        {"stricter settings kept", TLS1_3_VERSION, 3, TLS1_3_VERSION, 3},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(SSL_CTX_set_min_proto_version(ctx, r.min_before), 1);
        SSL_CTX_set_security_level(ctx, r.level_before);
        EXPECT_EQ(sslctx_function(nullptr, ctx, const_cast<root_bundle*>(&builtin_roots())),
                  CURLE_OK);
        EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), r.min_after);
        EXPECT_EQ(SSL_CTX_get_security_level(ctx), r.level_after);
        SSL_CTX_free(ctx);
    }
}

// Every judgement of a URL is libcurl's: the forms libcurl reads as https
// are https, whatever their slashes or letter case.
TEST(url, parsed_as_libcurl_reads_it) {
    struct row {
        const char* in;
        bool ok;
        const char* url;     // serialised; the cause's start when !ok
        const char* scheme;  // when ok
        const char* without_credentials;
    };
    const row rows[] = {
        {"https://h/f", true, "https://h/f", "https", "https://h/f"},
        {"https:/127.0.0.1:8443/redir?to=http://x/f", true,
         "https://127.0.0.1:8443/redir?to=http://x/f", "https",
         "https://127.0.0.1:8443/redir?to=http://x/f"},
        {"hTTps:/h/f", true, "https://h/f", "https", "https://h/f"},
        {"HTTPS://h/f", true, "https://h/f", "https", "https://h/f"},
        {"https:///h/f", true, "https://h/f", "https", "https://h/f"},
        {"Http:/h/f", true, "http://h/f", "http", "http://h/f"},
        {"http://h:8080/a/../f", true, "http://h:8080/f", "http", "http://h:8080/f"},
        {"https://user:secret@h/f", true, "https://user:secret@h/f", "https", "https://h/f"},
        {"https:/user:secret@h/f", true, "https://user:secret@h/f", "https", "https://h/f"},
        {"http://user@h/f", true, "http://user@h/f", "http", "http://h/f"},
        {"http://:secret@h/f", true, "http://:secret@h/f", "http", "http://h/f"},
        {"https://u%40x:p%3Aw@h/f", true, "https://u%40x:p%3Aw@h/f", "https", "https://h/f"},
        {"https://u;opt:p@h/f", true, "https://u;opt:p@h/f", "https", "https://h/f"},
        // Query tokens are no user information: they stay as they are.
        {"https://u:p@h/f?token=abc%2Fdef&sig=x#frag", true,
         "https://u:p@h/f?token=abc%2Fdef&sig=x#frag", "https",
         "https://h/f?token=abc%2Fdef&sig=x#frag"},
        {"https://[::1]:8443/f?X-Amz-Signature=00ff", true,
         "https://[::1]:8443/f?X-Amz-Signature=00ff", "https",
         "https://[::1]:8443/f?X-Amz-Signature=00ff"},
        // Schemes libcurl knows parse; the transfer options refuse them later.
        {"ftp://u:p@h/f", true, "ftp://u:p@h/f", "ftp", "ftp://h/f"},
        {"file:///etc/passwd", true, "file:///etc/passwd", "file", "file:///etc/passwd"},
        // Failures keep the input as it is.
        {"h/f", false, "Bad scheme", "", "h/f"},
        {"", false, "Bad scheme", "", ""},
        {"https:h/f", false, "Unsupported number of slashes", "", "https:h/f"},
        {"nosuch://u:p@h/f", false, "Unsupported URL scheme", "", "nosuch://u:p@h/f"},
        {"https://u:p@h/a b", true, "https://u:p@h/a%20b", "https", "https://h/a%20b"},
        // A space in the host stays refused, encoded or not.
        {"https://h x/f", false, "Bad hostname", "", "https://h x/f"},
        {"https://h:70000/f", false, "Port number", "", "https://h:70000/f"},
    };
    // A libcurl built for http alone (the Windows build) does not know ftp or
    // file: those rows say nothing there.
    const auto supported = [](const std::string& scheme) {
        for (const char* const* p = curl_version_info(CURLVERSION_NOW)->protocols; *p; ++p)
            if (scheme == *p) return true;
        return false;
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.in);
        if (r.ok && !supported(r.scheme)) continue;
        const parsed_url parsed = parse_url(r.in);
        EXPECT_EQ(parsed.ok, r.ok) << parsed.cause;
        if (r.ok) {
            EXPECT_EQ(parsed.url, r.url);
            EXPECT_EQ(parsed.scheme, r.scheme);
            EXPECT_EQ(parsed.cause, "");
        } else {
            EXPECT_EQ(parsed.cause.rfind(r.url, 0), 0u) << parsed.cause;
            EXPECT_EQ(parsed.url, "");
            EXPECT_EQ(parsed.scheme, "");
        }
        EXPECT_EQ(is_https(r.in), r.ok && std::string(r.scheme) == "https");
        EXPECT_EQ(url_without_credentials(r.in), r.without_credentials);
    }
}

// Bytes a URL may not hold are encoded as browsers encode them before
// libcurl reads the URL; what is encoded already, and the reserved
// characters, stay as they are.
TEST(url, bytes_a_url_may_not_hold_are_encoded) {
    struct row {
        const char* in;
        const char* url;
    };
    const row rows[] = {
        {"http://h/my file.iso", "http://h/my%20file.iso"},
        {"http://h/ lead and trail ", "http://h/%20lead%20and%20trail%20"},
        {"http://h/a%20b c", "http://h/a%20b%20c"},
        {"http://h/100%.txt", "http://h/100%.txt"},
        {"http://h/%zz%4", "http://h/%zz%4"},
        {"http://h/a\"b<c>d\\e^f`g{h|i}j", "http://h/a%22b%3Cc%3Ed%5Ce%5Ef%60g%7Bh%7Ci%7Dj"},
        {"http://h/t\tc\001d\037e\177", "http://h/t%09c%01d%1Fe%7F"},
        {"http://h/caf\xc3\xa9.txt", "http://h/caf%C3%A9.txt"},
        {"http://h/\xff\x80", "http://h/%FF%80"},
        {"http://h/p q?x=a b&y=\xc3\xa4#f g", "http://h/p%20q?x=a%20b&y=%C3%A4#f%20g"},
        // An international host name is libcurl's to convert, not encoded.
        {"http://b\303\274cher.example/\303\274", "http://b\303\274cher.example/%C3%BC"},
        {"http://u\303\244@b\303\274cher.example/", "http://u%C3%A4@b\303\274cher.example/"},
        {"http://b\303\274cher.example?\303\274", "http://b\303\274cher.example/?%C3%BC"},
        {"http://h/%2F\xc3\xa9", "http://h/%2F%C3%A9"},
        // User information is encoded too; libcurl decodes it for the login.
        {"http://u s:p\xc3\xa4@h/f", "http://u%20s:p%C3%A4@h/f"},
        // Reserved characters keep their meaning.
        {"http://h/a;b=c/d:e@f!$&'()*+,?x=[y]&z=/?#/?",
         "http://h/a;b=c/d:e@f!$&'()*+,?x=[y]&z=/?#/?"},
        {"http://[::1]:8080/f?a=b", "http://[::1]:8080/f?a=b"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.in);
        const parsed_url parsed = parse_url(r.in);
        ASSERT_TRUE(parsed.ok) << parsed.cause;
        EXPECT_EQ(parsed.url, r.url);
        // Encoding twice changes nothing.
        EXPECT_EQ(parse_url(parsed.url).url, r.url);
        EXPECT_EQ(url_without_credentials(r.in), url_without_credentials(r.url));
    }
}

// A line break or a NUL could end or cut the request line: such a URL is
// refused, never encoded.
TEST(url, a_line_break_or_nul_is_refused) {
    const std::string rows[] = {
        "http://h/f\r\nX-Evil: 1",
        "http://h/f\nX",
        "http://h/f\rX",
        "http://h\r\n/f",
        "http://h/f?q=\n",
        "http://h/f#\r",
        std::string("http://h/f\0.evil", 16),
    };
    for (const std::string& in : rows) {
        SCOPED_TRACE(testing::PrintToString(in));
        const parsed_url parsed = parse_url(in);
        EXPECT_FALSE(parsed.ok);
        EXPECT_EQ(parsed.url, "");
        EXPECT_NE(parsed.cause.find("line break"), std::string::npos) << parsed.cause;
        EXPECT_FALSE(is_https(in));
        EXPECT_EQ(url_without_credentials(in), in);
    }
    // A handle gets no URL at all.
    transfer_session session(transfer_settings{});
    easy_handle handle(curl_easy_init());
    ASSERT_TRUE(handle);
    session.set_common_options(handle.get(), "http://127.0.0.1:1/f\r\nX: y");
    EXPECT_EQ(curl_easy_perform(handle.get()), CURLE_URL_MALFORMAT);
}

// Every request asks for the bytes as stored with one line of its own; a
// user's Accept-Encoding line, in any letter case, replaces it.
TEST(session, accept_encoding_identity_unless_the_user_says_otherwise) {
    struct row {
        std::vector<std::string> user;
        std::vector<std::string> sent;
    };
    const row rows[] = {
        {{}, {"Accept-Encoding: identity"}},
        {{"X-Token: abc"}, {"X-Token: abc", "Accept-Encoding: identity"}},
        {{"accept-encoding: gzip"}, {"accept-encoding: gzip"}},
        {{"ACCEPT-ENCODING:br", "X: y"}, {"ACCEPT-ENCODING:br", "X: y"}},
        // libcurl's "Name:" removes the header: no Accept-Encoding at all.
        {{"Accept-Encoding:"}, {"Accept-Encoding:"}},
        {{"Accept-Encodings: x"}, {"Accept-Encodings: x", "Accept-Encoding: identity"}},
        {{"X-Accept-Encoding: x"}, {"X-Accept-Encoding: x", "Accept-Encoding: identity"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.user));
        transfer_settings settings;
        settings.headers = r.user;
        transfer_session session(settings);
        EXPECT_EQ(session.settings().headers, r.sent);
        curl_slist* list = session.headers_with("If-Range: \"v\"");
        std::vector<std::string> with;
        for (const curl_slist* item = list; item != nullptr; item = item->next)
            with.push_back(item->data);
        curl_slist_free_all(list);
        std::vector<std::string> expected = r.sent;
        expected.push_back("If-Range: \"v\"");
        EXPECT_EQ(with, expected);
    }
}

// A redirect refused because it left https is named so, for every form of
// https libcurl reads; other refusals keep libcurl's words.
TEST(url, refused_redirects_are_named_by_the_parsed_scheme) {
    const char* why = "Protocol \"http\" not supported";
    for (const char* https : {"https://h/f", "https:/h/f", "hTTps:/h/f", "HTTPS:///h/f"}) {
        SCOPED_TRACE(https);
        EXPECT_EQ(curl_cause(CURLE_UNSUPPORTED_PROTOCOL, why, https),
                  std::string("a redirect away from https was refused (") + why + ")");
    }
    for (const char* other : {"http://h/f", "Http:/h/f", "h/f", ""}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(curl_cause(CURLE_UNSUPPORTED_PROTOCOL, why, other), why);
    }
}

// A handle gets only a URL that libcurl's parse (default flags) accepts: a
// URL without a scheme, which libcurl alone would guess to be http, is not
// requested at all.
TEST(url, a_handle_gets_only_a_parsed_url) {
    transfer_session session(transfer_settings{});
    struct row {
        const char* in;
        CURLcode rc;
        const char* effective;  // null: none
    };
    // Port 1 on loopback: nothing listens, the connection is refused at once.
    const row rows[] = {
        {"hTTps:/127.0.0.1:1/f", CURLE_COULDNT_CONNECT, "https://127.0.0.1:1/f"},
        {"http://127.0.0.1:1/a/../f", CURLE_COULDNT_CONNECT, "http://127.0.0.1:1/f"},
        {"127.0.0.1:1/f", CURLE_URL_MALFORMAT, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.in);
        easy_handle handle(curl_easy_init());
        ASSERT_TRUE(handle);
        session.set_common_options(handle.get(), r.in);
        curl_easy_setopt(handle.get(), CURLOPT_NOBODY, 1L);
        EXPECT_EQ(curl_easy_perform(handle.get()), r.rc);
        char* url = nullptr;
        curl_easy_getinfo(handle.get(), CURLINFO_EFFECTIVE_URL, &url);
        if (r.effective == nullptr) {
            EXPECT_TRUE(url == nullptr || *url == '\0') << url;
        } else {
            ASSERT_NE(url, nullptr);
            EXPECT_STREQ(url, r.effective);
        }
    }
}

// The proxy libcurl 7.88 takes (url.c, detect_proxy and
// create_conn_helper_init_proxy), for a fake environment.
TEST(proxy, chosen_as_libcurl_chooses_it) {
    using env = std::map<std::string, std::string>;
    const std::optional<std::string> none;
    const struct {
        const char* name;
        std::string url;
        std::optional<std::string> option;
        std::optional<std::string> no_proxy;
        env environment;
        std::string proxy;
        std::string source;
    } cases[] = {
        {"nothing set", "http://h/f", none, none, {}, "", ""},
        {"http_proxy", "http://h/f", none, none, {{"http_proxy", "p:1"}}, "p:1", "http_proxy"},
        {"HTTP_PROXY is never read", "http://h/f", none, none, {{"HTTP_PROXY", "p:1"}}, "", ""},
        {"HTTPS_PROXY is",
         "https://h/f",
         none,
         none,
         {{"HTTPS_PROXY", "p:2"}, {"http_proxy", "p:1"}},
         "p:2",
         "HTTPS_PROXY"},
        {"lower case first",
         "https://h/f",
         none,
         none,
         {{"HTTPS_PROXY", "p:2"}, {"https_proxy", "p:3"}},
         "p:3",
         "https_proxy"},
        {"all_proxy after the scheme's",
         "https://h/f",
         none,
         none,
         {{"ALL_PROXY", "p:4"}, {"http_proxy", "p:1"}},
         "p:4",
         "ALL_PROXY"},
        {"empty counts as unset",
         "http://h/f",
         none,
         none,
         {{"http_proxy", ""}, {"all_proxy", "p:5"}},
         "p:5",
         "all_proxy"},
        {"the option wins",
         "http://h/f",
         "socks5://p:6",
         none,
         {{"http_proxy", "p:1"}},
         "socks5://p:6",
         "--proxy"},
        {"an empty option turns every proxy off",
         "http://h/f",
         "",
         none,
         {{"http_proxy", "p:1"}},
         "",
         ""},
        {"NO_PROXY applies to the option too",
         "http://h.corp/f",
         "http://p:6",
         none,
         {{"NO_PROXY", "corp"}},
         "",
         ""},
        {"no_proxy before NO_PROXY",
         "http://h.corp/f",
         none,
         none,
         {{"http_proxy", "p:1"}, {"no_proxy", "other"}, {"NO_PROXY", "corp"}},
         "p:1",
         "http_proxy"},
        {"--no-proxy replaces the environment's",
         "http://h.corp/f",
         none,
         "",
         {{"http_proxy", "p:1"}, {"no_proxy", "*"}},
         "p:1",
         "http_proxy"},
        {"--no-proxy", "http://10.1.2.3:8080/f", "http://p:6", "a, 10.0.0.0/8", {}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const environment_reader reader = [&c](const char* name) {
            const auto it = c.environment.find(name);
            return it == c.environment.end() ? std::string() : it->second;
        };
        const proxy_choice choice = choose_proxy(c.url, c.option, c.no_proxy, reader);
        EXPECT_EQ(choice.proxy, c.proxy);
        EXPECT_EQ(choice.source, c.source);
    }
}

TEST(proxy, no_proxy_lists) {
    const struct {
        const char* host;
        const char* list;
        bool matches;
    } cases[] = {
        {"example.com", "*", true},
        {"example.com", "*,x", false},  // only a lone "*" means every host
        {"example.com", "example.com", true},
        {"www.Example.com", ".example.COM", true},
        {"www.example.com.", "example.com.", true},
        {"nonexample.com", "example.com", false},
        {"example.com", "www.example.com", false},
        {"b.com", "a.com, b.com", true},
        {"b.com", "a.com b.com", true},
        {"b.com", ",,a.com,,", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.0/8", true},
        {"128.0.0.1", "127.0.0.0/8", false},
        {"127.0.0.1", "127.0.0.2/32", false},
        {"127.0.0.1", "127.0.0.01", false},
        {"127.0.0.1", "127.0.0", false},
        {"::1", "::1", true},
        {"[::1]", "::1", true},
        {"::1", "::/0", false},  // libcurl 7.88 compares IPv6 as text
        {"", "*", false},
        {"h", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " in '" + c.list + "'");
        EXPECT_EQ(no_proxy_matches(c.host, c.list), c.matches);
    }
}

TEST(proxy, shown_without_credentials) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://u:secret@p:3128", "http://p:3128"},
        {"socks5h://u:secret@127.0.0.1:1080", "socks5h://127.0.0.1:1080"},
        {"u:secret@p:3128", "http://p:3128"},
        {"https://p:8443/", "https://p:8443/"},
        {"socks5://p", "socks5://p"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(proxy_without_credentials(c.first), c.second);
    }
}

// A .netrc's login for one host: its machine entry (of that login when the
// URL names one), else the default entry; quoted values, comments and
// macro definitions as libcurl reads them.
TEST(netrc, the_login_of_one_host) {
    const std::string text =
        "# comment line machine h login no password no\n"
        "machine other.example login o password op\n"
        "macdef init\nmachine h login macro password m\n\n"
        "machine H login first password \"a b\\\"c\"\n"
        "machine h login second password 2 account x\n"
        "default login d password dp\n";
    const struct {
        const char* host;
        const char* user;
        const char* want_user;  // nullptr: none
        const char* want_password;
    } cases[] = {
        {"h", "", "first", "a b\"c"},     {"h", "second", "second", "2"},
        {"other.example", "", "o", "op"}, {"elsewhere", "", "d", "dp"},
        {"h", "nobody", nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + c.user);
        const std::optional<login> got = netrc_login(text, c.host, c.user);
        ASSERT_EQ(got.has_value(), c.want_user != nullptr);
        if (!got) continue;
        EXPECT_EQ(got->user, c.want_user);
        EXPECT_EQ(got->password, c.want_password);
    }
    EXPECT_FALSE(netrc_login("machine h login a password b\n", "g"));
}

}  // namespace
}  // namespace rapello
