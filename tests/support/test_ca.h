// Throwaway TLS material for https tests, made by tests/scripts/make_ca.sh.
#pragma once

#include <string>

namespace rapello_test {

struct test_ca {
    std::string dir;         // where everything below lives
    std::string ca_pem;      // the test CA certificate (trust anchor for the client)
    std::string server_pem;  // localhost certificate issued by it, leaf first, then the CA
    std::string server_key;
    std::string other_ca_pem;      // an unrelated CA ...
    std::string other_server_pem;  // ... and a localhost certificate it issued
    std::string other_server_key;
    // Server certificates that must not verify against ca_pem, for the
    // causes a refusal gives; each with its key (same name, .key).
    std::string self_signed_pem;
    std::string expired_pem;
    std::string wrong_name_pem;
    std::string unknown_issuer_pem;
    bool ok = false;  // false: generation failed, `error` says why
    std::string error;
};

// Generated once per test process into a temporary directory that is removed
// at exit. Thread-safe. Tests should check ok (ASSERT_TRUE(ca.ok) << ca.error).
const test_ca& shared_test_ca();

}  // namespace rapello_test
