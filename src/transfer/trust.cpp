#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "transfer.h"

namespace rapello {

// Defined in the file generated from the root bundle at build time.
extern const unsigned char builtin_roots_data[];
extern const std::size_t builtin_roots_size;

root_bundle builtin_roots() { return root_bundle{builtin_roots_data, builtin_roots_size}; }

namespace {
const root_bundle builtin = builtin_roots();
}  // namespace

const root_bundle* active_roots = &builtin;

CURLcode sslctx_function(CURL* /*curl*/, void* sslctx, void* parm) {
    const auto* bundle = static_cast<const root_bundle*>(parm);
    if (bundle == nullptr || bundle->data == nullptr) return CURLE_ABORTED_BY_CALLBACK;

    BIO* stream = BIO_new_mem_buf(bundle->data, static_cast<int>(bundle->size));
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
    if (store == nullptr || stream == nullptr) {
        BIO_free(stream);
        return CURLE_ABORTED_BY_CALLBACK;
    }
    STACK_OF(X509_INFO)* entries = PEM_X509_INFO_read_bio(stream, nullptr, nullptr, nullptr);
    if (entries == nullptr) {
        BIO_free(stream);
        return CURLE_ABORTED_BY_CALLBACK;
    }
    int added = 0;
    for (int i = 0; i < sk_X509_INFO_num(entries); ++i) {
        X509_INFO* entry = sk_X509_INFO_value(entries, i);
        // A duplicate is refused by the store; the others still count.
        if (entry->x509 != nullptr && X509_STORE_add_cert(store, entry->x509) == 1) ++added;
        if (entry->crl != nullptr) X509_STORE_add_crl(store, entry->crl);
    }
    sk_X509_INFO_pop_free(entries, X509_INFO_free);
    BIO_free(stream);
    // A bundle that yields no certificate would leave the store as libcurl
    // set it up; refusing is the only way to trust nothing else.
    return added > 0 ? CURLE_OK : CURLE_ABORTED_BY_CALLBACK;
}

}  // namespace rapello
