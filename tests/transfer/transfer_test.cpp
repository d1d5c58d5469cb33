#include "rapello/transfer.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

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
        {CURLE_COULDNT_CONNECT, true},     {CURLE_PARTIAL_FILE, true},
        {CURLE_OPERATION_TIMEDOUT, true},  {CURLE_RECV_ERROR, true},
        {CURLE_SEND_ERROR, true},          {CURLE_GOT_NOTHING, true},
        {CURLE_HTTP2_STREAM, true},        {CURLE_PEER_FAILED_VERIFICATION, false},
        {CURLE_WRITE_ERROR, false},        {CURLE_UNSUPPORTED_PROTOCOL, false},
        {CURLE_TOO_MANY_REDIRECTS, false}, {CURLE_ABORTED_BY_CALLBACK, false},
    };
    for (const auto& [rc, transient] : cases) {
        SCOPED_TRACE(rc);
        EXPECT_EQ(error_is_transient(rc), transient);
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

TEST(trust_store, every_built_in_root_reaches_the_store) {
    const root_bundle& bundle = builtin_roots();
    ASSERT_GT(bundle.size, 1u);
    EXPECT_EQ(bundle.data[bundle.size - 1], '\0');
    const int expected = certificates_in(bundle);
    EXPECT_GT(expected, 100);

    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(sslctx_function(nullptr, ctx, const_cast<root_bundle*>(&bundle)), CURLE_OK);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    int certs = 0;
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++certs;
    }
    EXPECT_EQ(certs, expected);
    SSL_CTX_free(ctx);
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

}  // namespace
}  // namespace rapello
