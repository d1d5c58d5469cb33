// The digest of a file as written, for --checksum.
#include <openssl/evp.h>

#include <cerrno>
#include <memory>

#include "rapello/output.h"

namespace rapello {

namespace {

// Turns a file's bytes into a lowercase hex digest: the exact, case-sensitive algorithm name picks
// an OpenSSL digest, then one context takes in the file piece by piece until its end.
const EVP_MD* digest_named(const std::string& algorithm) {
    if (algorithm == "sha-256") return EVP_sha256();
    if (algorithm == "sha-512") return EVP_sha512();
    if (algorithm == "sha-1") return EVP_sha1();
    if (algorithm == "md5") return EVP_md5();
    return nullptr;
}

}  // namespace

result<std::string> file_digest(const std::string& path, const std::string& algorithm) {
    const EVP_MD* md = digest_named(algorithm);
    // Checked before the open, so an unknown name gives EINVAL even when the path does not exist.
    if (md == nullptr) return errno_error(EINVAL);
    // A path whose last component is a symbolic link fails here instead of being followed.
    unique_fd file(sys::open_existing(path, false));
    if (!file) return errno_error(errno);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return errno_error(ENOMEM);
    std::unique_ptr<char[]> buffer(new char[1 << 20]);
    for (;;) {
        // A read may return less than asked; only zero means the end.
        const std::int64_t got = sys::read_some(file.get(), buffer.get(), 1 << 20);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno_error(errno);
        if (got == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<std::size_t>(got)) != 1)
            return errno_error(EIO);
    }
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), value, &length) != 1) return errno_error(EIO);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // Two digits per byte, high half first, keep leading zeros: 0x0a gives "0a", and SHA-256's
        // 32 bytes give 64 digits.
        hex += digits[value[i] >> 4];
        hex += digits[value[i] & 15];
    }
    return hex;
}

}  // namespace rapello
