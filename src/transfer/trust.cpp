#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rapello/transfer.h"

namespace rapello {

// Defined in the file generated from the root bundle at build time.
extern const unsigned char builtin_roots_data[];
extern const std::size_t builtin_roots_size;

namespace {

// One root of the bundle. Parsing a certificate whole is the expensive part
// of loading a bundle (OpenSSL decodes its public key on the way), and a
// connection needs one or two of the 140-odd roots: so each root is decoded
// only as far as its subject name when the bundle is first used, and its
// subject and the certificate are parsed only when a chain asks for a name
// that may be theirs.
struct root_entry {
    std::size_t text_at = 0;  // the base64 block within the bundle's text
    std::size_t text_size = 0;
    std::string der;  // its start, or all of it once whole is set
    bool whole = false;
    std::size_t subject_at = 0;  // the subject's DER within der
    std::size_t subject_size = 0;
    // The attribute types of the subject, which OpenSSL's name comparison
    // keeps as they are: names whose keys differ never compare equal.
    std::string key;
    X509_NAME* subject = nullptr;  // parsed when first compared
    X509* cert = nullptr;          // parsed when first asked for
};

// The bundle last read. Every TLS connection gets the same roots, so the
// text is read once; a root parsed for one connection serves every later one.
struct parsed_roots {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    std::string text;  // a copy: the roots outlive the bundle they came from
    std::vector<root_entry> lazy;
    // A bundle with CRLs or certificates with trust settings is read whole
    // by OpenSSL's own PEM reader instead.
    std::vector<X509*> certs;
    std::vector<X509_CRL*> crls;
};

std::mutex roots_mutex;
// Never freed: the roots are used until the process ends.
parsed_roots* roots_cache = new parsed_roots;

// One DER header: the length of the content of the element at p, which
// must be of tag; the content may reach past end.
bool der_header(const unsigned char*& p, const unsigned char* end, unsigned char tag,
                std::size_t& length) {
    if (end - p < 2 || *p != tag) return false;
    ++p;
    const unsigned char first = *p++;
    if (first < 0x80) {
        length = first;
        return true;
    }
    const int bytes = first & 0x7f;
    if (bytes == 0 || bytes > 4 || end - p < bytes) return false;
    length = 0;
    for (int i = 0; i < bytes; ++i) length = (length << 8) | *p++;
    return true;
}

// One DER header whose element's content lies before end.
bool der_element(const unsigned char*& p, const unsigned char* end, unsigned char tag,
                 std::size_t& length) {
    return der_header(p, end, tag, length) && length <= static_cast<std::size_t>(end - p);
}

// Where the subject name of a DER certificate lies, found without parsing
// the rest; der may be the certificate's start. False when that does not
// reach past the subject or the certificate does not have the expected shape.
bool find_subject(const std::string& der, std::size_t& at, std::size_t& size) {
    const auto* start = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* p = start;
    const unsigned char* end = p + der.size();
    // The two outer elements may end past what has been decoded.
    std::size_t length = 0;
    if (!der_header(p, end, 0x30, length)) return false;  // Certificate
    if (!der_header(p, end, 0x30, length)) return false;  // tbsCertificate
    if (length < static_cast<std::size_t>(end - p)) end = p + length;
    const auto skip = [&](unsigned char tag) {
        std::size_t n = 0;
        if (!der_element(p, end, tag, n)) return false;
        p += n;
        return true;
    };
    if (p < end && *p == 0xa0 && !skip(0xa0)) return false;  // version
    // serialNumber, signature, issuer, validity
    if (!skip(0x02) || !skip(0x30) || !skip(0x30) || !skip(0x30)) return false;
    const unsigned char* subject = p;
    if (!skip(0x30)) return false;
    at = static_cast<std::size_t>(subject - start);
    size = static_cast<std::size_t>(p - subject);
    return true;
}

// The attribute types of a DER name, relative name by relative name, each
// one's types sorted (a set's order is the encoder's). OpenSSL's comparison
// of names keeps the types and the grouping and drops empty groups, so two
// names it finds equal have the same key. False when the name does not parse.
bool name_key(const unsigned char* p, std::size_t size, std::string& key) {
    key.clear();
    const unsigned char* end = p + size;
    std::size_t length = 0;
    if (!der_element(p, end, 0x30, length) || p + length != end) return false;
    std::vector<std::string_view> types;
    while (p < end) {
        if (!der_element(p, end, 0x31, length)) return false;
        const unsigned char* set_end = p + length;
        types.clear();
        while (p < set_end) {
            if (!der_element(p, set_end, 0x30, length)) return false;
            const unsigned char* next = p + length;
            const unsigned char* type = p;
            std::size_t n = 0;
            if (!der_element(p, next, 0x06, n)) return false;
            types.emplace_back(reinterpret_cast<const char*>(type),
                               static_cast<std::size_t>(p + n - type));
            p = next;
        }
        if (types.empty()) continue;
        std::sort(types.begin(), types.end());
        key.push_back('{');
        // Each type is a whole DER element, so the key reads back one way.
        for (std::string_view type : types) key.append(type);
        key.push_back('}');
    }
    return true;
}

// The DER bytes of a base64 block, line breaks and blanks between its
// characters allowed, '=' only as its end's padding; or its first bytes,
// some at_most or more, as far as that much is read.
bool decode_base64(std::string_view text, std::string& der,
                   std::size_t at_most = std::string::npos) {
    static const auto table = [] {
        std::array<int, 256> t{};
        t.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
        for (const char blank : {' ', '\t', '\r', '\n'}) t[static_cast<unsigned char>(blank)] = -2;
        t[static_cast<unsigned char>('=')] = -3;
        return t;
    }();
    der.resize(text.size() / 4 * 3 + 3);
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    std::size_t n = 0;
    std::uint32_t group = 0;
    int filled = 0;
    int padding = 0;
    const auto* at = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* const end = at + text.size();
    while (at != end) {
        // A whole group of four at once: the lines of a PEM block hold a
        // whole number of groups, so between line breaks this is the way.
        if (filled == 0 && padding == 0 && end - at >= 4) {
            const int a = table[at[0]];
            const int b = table[at[1]];
            const int c = table[at[2]];
            const int d = table[at[3]];
            if ((a | b | c | d) >= 0) {
                out[n++] = static_cast<unsigned char>(a << 2 | b >> 4);
                out[n++] = static_cast<unsigned char>((b & 0xf) << 4 | c >> 2);
                out[n++] = static_cast<unsigned char>((c & 0x3) << 6 | d);
                at += 4;
                if (n >= at_most) {
                    der.resize(n);
                    return true;
                }
                continue;
            }
        }
        const int v = table[*at++];
        if (v == -2) continue;
        if (v == -1) return false;
        if (v == -3) {
            ++padding;
            continue;
        }
        if (padding > 0) return false;  // nothing may follow the padding
        group = (group << 6) | static_cast<std::uint32_t>(v);
        if (++filled == 4) {
            out[n++] = static_cast<unsigned char>(group >> 16);
            out[n++] = static_cast<unsigned char>(group >> 8);
            out[n++] = static_cast<unsigned char>(group);
            group = 0;
            filled = 0;
            if (n >= at_most) {
                der.resize(n);
                return true;
            }
        }
    }
    // The last group: two characters and "==" give one byte, three and "="
    // two; a group must be padded to four characters or be whole.
    if (filled == 0) {
        if (padding != 0) return false;
    } else if (filled + padding != 4 || filled == 1) {
        return false;
    } else {
        group <<= 6 * (4 - filled);
        out[n++] = static_cast<unsigned char>(group >> 16);
        if (filled == 3) out[n++] = static_cast<unsigned char>(group >> 8);
    }
    der.resize(n);
    return n > 0;
}

void clear(parsed_roots& roots) {
    for (root_entry& entry : roots.lazy) {
        X509_NAME_free(entry.subject);
        X509_free(entry.cert);
    }
    for (X509* cert : roots.certs) X509_free(cert);
    for (X509_CRL* crl : roots.crls) X509_CRL_free(crl);
    roots.lazy.clear();
    roots.text.clear();
    roots.certs.clear();
    roots.crls.clear();
}

// A root's DER bytes, all of them.
bool decode_whole(const parsed_roots& roots, root_entry& entry) {
    if (entry.whole) return true;
    const std::string_view text(roots.text);
    entry.whole = decode_base64(text.substr(entry.text_at, entry.text_size), entry.der);
    return entry.whole;
}

// Every CERTIFICATE block of text, each decoded as far as its subject and
// read as far as its subject's key. False when a block does not read so
// (OpenSSL's reader then decides).
bool read_lazily(parsed_roots& out) {
    static constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
    static constexpr std::string_view end = "-----END CERTIFICATE-----";
    // The subject lies within a certificate's first few hundred bytes.
    static constexpr std::size_t subject_within = 512;
    const std::string_view text(out.text);
    for (std::size_t at = text.find(begin); at != std::string_view::npos;
         at = text.find(begin, at)) {
        const std::size_t body = at + begin.size();
        const std::size_t stop = text.find(end, body);
        if (stop == std::string_view::npos) return false;
        root_entry entry;
        entry.text_at = body;
        entry.text_size = stop - body;
        if (!decode_base64(text.substr(body, stop - body), entry.der, subject_within)) return false;
        if (!find_subject(entry.der, entry.subject_at, entry.subject_size) &&
            (!decode_whole(out, entry) ||
             !find_subject(entry.der, entry.subject_at, entry.subject_size)))
            return false;
        if (!name_key(reinterpret_cast<const unsigned char*>(entry.der.data()) + entry.subject_at,
                      entry.subject_size, entry.key))
            return false;
        out.lazy.push_back(std::move(entry));
        at = stop + end.size();
    }
    return true;
}

// Every certificate and CRL of the bundle, parsed whole now.
bool read_whole(const root_bundle& bundle, parsed_roots& out) {
    BIO* stream = BIO_new_mem_buf(bundle.data, static_cast<int>(bundle.size));
    if (stream == nullptr) return false;
    STACK_OF(X509_INFO)* entries = PEM_X509_INFO_read_bio(stream, nullptr, nullptr, nullptr);
    BIO_free(stream);
    if (entries == nullptr) return false;
    for (int i = 0; i < sk_X509_INFO_num(entries); ++i) {
        X509_INFO* entry = sk_X509_INFO_value(entries, i);
        if (entry->x509 != nullptr && X509_up_ref(entry->x509) == 1)
            out.certs.push_back(entry->x509);
        if (entry->crl != nullptr && X509_CRL_up_ref(entry->crl) == 1)
            out.crls.push_back(entry->crl);
    }
    sk_X509_INFO_pop_free(entries, X509_INFO_free);
    return true;
}

bool parse_bundle(const root_bundle& bundle, parsed_roots& out) {
    clear(out);
    out.data = nullptr;
    const std::string_view text(reinterpret_cast<const char*>(bundle.data), bundle.size);
    const bool plain = text.find("-----BEGIN X509 CRL-----") == std::string_view::npos &&
                       text.find("-----BEGIN TRUSTED CERTIFICATE-----") == std::string_view::npos;
    if (plain) out.text.assign(text);
    if (!plain || !read_lazily(out)) {
        clear(out);
        if (!read_whole(bundle, out)) return false;
    }
    out.data = bundle.data;
    out.size = bundle.size;
    return true;
}

// The subject of a root, parsed the first time it is compared.
const X509_NAME* subject_of(root_entry& entry) {
    if (entry.subject == nullptr) {
        const auto* p = reinterpret_cast<const unsigned char*>(entry.der.data()) + entry.subject_at;
        entry.subject = d2i_X509_NAME(nullptr, &p, static_cast<long>(entry.subject_size));
    }
    return entry.subject;
}

// OpenSSL asks for the roots of a subject when it builds a chain: each
// match is parsed (once) and put into the asking store, where the chain
// builder finds every root of that name, cross-signed variants included.
int roots_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                     X509_OBJECT* found) {
    if (type != X509_LU_X509 || name == nullptr) return 0;
    auto* roots = static_cast<parsed_roots*>(X509_LOOKUP_get_method_data(lookup));
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    if (roots == nullptr || store == nullptr) return 0;
    // A name whose key cannot be read is compared with every root.
    const unsigned char* encoded = nullptr;
    std::size_t encoded_size = 0;
    std::string key;
    const bool keyed = X509_NAME_get0_der(name, &encoded, &encoded_size) == 1 &&
                       name_key(encoded, encoded_size, key);
    std::lock_guard<std::mutex> lock(roots_mutex);
    X509* first = nullptr;
    for (root_entry& entry : roots->lazy) {
        if (keyed && entry.key != key) continue;
        const X509_NAME* subject = subject_of(entry);
        if (subject == nullptr || X509_NAME_cmp(subject, name) != 0) continue;
        if (entry.cert == nullptr) {
            if (!decode_whole(*roots, entry)) continue;
            const auto* p = reinterpret_cast<const unsigned char*>(entry.der.data());
            entry.cert = d2i_X509(nullptr, &p, static_cast<long>(entry.der.size()));
            if (entry.cert == nullptr) continue;
        }
        // The store takes a reference of its own; a root it has is refused
        // as a duplicate, which is no failure.
        X509_STORE_add_cert(store, entry.cert);
        if (first == nullptr) first = entry.cert;
    }
    return first != nullptr && X509_OBJECT_set1_X509(found, first) == 1 ? 1 : 0;
}

X509_LOOKUP_METHOD* roots_lookup_method() {
    static X509_LOOKUP_METHOD* method = [] {
        X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("rapello built-in roots");
        if (m != nullptr) X509_LOOKUP_meth_set_get_by_subject(m, roots_by_subject);
        return m;
    }();
    return method;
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
    // A bundle that yields no certificate would leave the store as libcurl
    // set it up; refusing is the only way to trust nothing else.
    if (!roots.lazy.empty()) {
        X509_LOOKUP_METHOD* method = roots_lookup_method();
        X509_LOOKUP* lookup = method != nullptr ? X509_STORE_add_lookup(store, method) : nullptr;
        if (lookup == nullptr || X509_LOOKUP_set_method_data(lookup, &roots) != 1)
            return CURLE_ABORTED_BY_CALLBACK;
        return CURLE_OK;
    }
    int added = 0;
    for (X509* cert : roots.certs) {
        // A duplicate is refused by the store; the others still count.
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
    }
    for (X509_CRL* crl : roots.crls) X509_STORE_add_crl(store, crl);
    return added > 0 ? CURLE_OK : CURLE_ABORTED_BY_CALLBACK;
}

}  // namespace rapello
