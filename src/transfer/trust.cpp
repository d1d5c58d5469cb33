#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "rapello/transfer.h"

namespace rapello {

// Defined in the file generated from the root bundle at build time.
extern const unsigned char builtin_roots_data[];
extern const std::size_t builtin_roots_size;

namespace {

// The certificates of the bundle last parsed. Every TLS connection gets the
// same roots, so the PEM text is parsed once and each new store takes
// references to the same certificates instead of parsing 100+ blocks again.
struct parsed_roots {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    std::vector<X509*> certs;
    std::vector<X509_CRL*> crls;
};

std::mutex roots_mutex;
// Never freed: the roots are used until the process ends.
parsed_roots* roots_cache = new parsed_roots;

bool parse_bundle(const root_bundle& bundle, parsed_roots& out) {
    BIO* stream = BIO_new_mem_buf(bundle.data, static_cast<int>(bundle.size));
    if (stream == nullptr) return false;
    STACK_OF(X509_INFO)* entries = PEM_X509_INFO_read_bio(stream, nullptr, nullptr, nullptr);
    if (entries == nullptr) {
        BIO_free(stream);
        return false;
    }
    for (X509* cert : out.certs) X509_free(cert);
    for (X509_CRL* crl : out.crls) X509_CRL_free(crl);
    out.certs.clear();
    out.crls.clear();
    for (int i = 0; i < sk_X509_INFO_num(entries); ++i) {
        X509_INFO* entry = sk_X509_INFO_value(entries, i);
        if (entry->x509 != nullptr && X509_up_ref(entry->x509) == 1)
            out.certs.push_back(entry->x509);
        if (entry->crl != nullptr && X509_CRL_up_ref(entry->crl) == 1)
            out.crls.push_back(entry->crl);
    }
    sk_X509_INFO_pop_free(entries, X509_INFO_free);
    BIO_free(stream);
    out.data = bundle.data;
    out.size = bundle.size;
    return true;
}

}  // namespace

const root_bundle& builtin_roots() {
    static const root_bundle bundle{builtin_roots_data, builtin_roots_size};
    return bundle;
}

CURLcode sslctx_function(CURL* /*curl*/, void* sslctx, void* parm) {
    auto* ctx = static_cast<SSL_CTX*>(sslctx);
    if (ctx == nullptr) return CURLE_ABORTED_BY_CALLBACK;
    // The floor, whatever libcurl or an OpenSSL configuration set before:
    // TLS 1.2 at least (a minimum of 0 means none), security level 2 at
    // least (keys of 112 bits of strength or more, no SHA-1 signatures).
    if (SSL_CTX_get_min_proto_version(ctx) < TLS1_2_VERSION &&
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
        return CURLE_SSL_CONNECT_ERROR;
    SSL_CTX_set_security_level(ctx, std::max(2, SSL_CTX_get_security_level(ctx)));

    const auto* bundle = static_cast<const root_bundle*>(parm);
    if (bundle == nullptr || bundle->data == nullptr) return CURLE_ABORTED_BY_CALLBACK;
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (store == nullptr) return CURLE_ABORTED_BY_CALLBACK;

    std::lock_guard<std::mutex> lock(roots_mutex);
    parsed_roots& roots = *roots_cache;
    if (roots.data != bundle->data || roots.size != bundle->size) {
        if (!parse_bundle(*bundle, roots)) return CURLE_ABORTED_BY_CALLBACK;
    }
    int added = 0;
    for (X509* cert : roots.certs) {
        // A duplicate is refused by the store; the others still count.
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
    }
    for (X509_CRL* crl : roots.crls) X509_STORE_add_crl(store, crl);
    // A bundle that yields no certificate would leave the store as libcurl
    // set it up; refusing is the only way to trust nothing else.
    return added > 0 ? CURLE_OK : CURLE_ABORTED_BY_CALLBACK;
}

}  // namespace rapello
