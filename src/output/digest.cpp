// The digest of a file as written, for --checksum.
#include <openssl/evp.h>

#include <cerrno>
#include <memory>

#include "rapello/output.h"

namespace rapello {

namespace {

// Names match exactly, so "SHA-256" or "sha256" gives null, which begin() turns into EINVAL.
const EVP_MD* digest_named(const std::string& algorithm) {
    if (algorithm == "sha-256") return EVP_sha256();
    if (algorithm == "sha-512") return EVP_sha512();
    if (algorithm == "sha-1") return EVP_sha1();
    if (algorithm == "md5") return EVP_md5();
    return nullptr;
}

}  // namespace

struct running_digest::state {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

// Defined here, where state is a complete type, as destroying what state_ holds requires.
running_digest::running_digest() = default;
running_digest::~running_digest() = default;

result<void> running_digest::begin(const std::string& algorithm) {
    const EVP_MD* md = digest_named(algorithm);
    if (md == nullptr) return errno_error(EINVAL);
    auto made = std::make_unique<state>();
    if (!made->ctx || EVP_DigestInit_ex(made->ctx.get(), md, nullptr) != 1)
        return errno_error(ENOMEM);
    // Replaced only after the init succeeded, so a failed begin() leaves an earlier digest as it
    // was.
    state_ = std::move(made);
    return {};
}

result<void> running_digest::add(const char* bytes, std::size_t count) {
    // Without a begin() before it, or after hex(), there is no state and this fails with EIO.
    if (!state_ || EVP_DigestUpdate(state_->ctx.get(), bytes, count) != 1) return errno_error(EIO);
    return {};
}

result<std::string> running_digest::hex() {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!state_ || EVP_DigestFinal_ex(state_->ctx.get(), value, &length) != 1)
        return errno_error(EIO);
    // A finalised context takes no more bytes; with it dropped, add() and hex() fail until the
    // next begin().
    state_.reset();
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // High four bits first: 0xA3 gives digits[10] and digits[3], "a3".
        text += digits[value[i] >> 4];
        text += digits[value[i] & 15];
    }
    return text;
}

result<std::string> file_digest(const std::string& path, const std::string& algorithm) {
    running_digest digest;
    // Comes before the open, so an unknown algorithm is EINVAL even when the file is missing.
    if (result<void> made = digest.begin(algorithm); !made) return made.error();
    unique_fd file(sys::open_existing(path, false));
    if (!file) return errno_error(errno);
    std::unique_ptr<char[]> buffer(new char[1 << 20]);
    for (;;) {
        const std::int64_t got = sys::read_some(file.get(), buffer.get(), 1 << 20);
        // A signal interrupted the read before it took any bytes, so repeating it skips nothing.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno_error(errno);
        // End of file; an empty file gets here at once and yields the digest of no bytes.
        if (got == 0) break;
        if (result<void> added = digest.add(buffer.get(), static_cast<std::size_t>(got)); !added)
            return added.error();
    }
    return digest.hex();
}

}  // namespace rapello
