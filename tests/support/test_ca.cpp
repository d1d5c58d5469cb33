#include "test_ca.h"

#include <memory>

#include "process.h"

namespace rapello_test {

namespace {

struct ca_holder {
    scoped_temp_dir dir;
    test_ca ca;
};

void fill(ca_holder& h) {
    test_ca& ca = h.ca;
    ca.dir = h.dir.path();
    ca.ca_pem = ca.dir + "/ca.pem";
    ca.server_pem = ca.dir + "/server.pem";
    ca.server_key = ca.dir + "/server.key";
    ca.other_ca_pem = ca.dir + "/other_ca.pem";
    ca.other_server_pem = ca.dir + "/other_server.pem";
    ca.other_server_key = ca.dir + "/other_server.key";
    ca.self_signed_pem = ca.dir + "/self_signed.pem";
    ca.expired_pem = ca.dir + "/expired.pem";
    ca.wrong_name_pem = ca.dir + "/wrong_name.pem";
    ca.unknown_issuer_pem = ca.dir + "/unknown_issuer.pem";
    run_options opts;
    opts.timeout_s = 60;
    run_result r =
        run_program({"bash", std::string(RAPELLO_TEST_SCRIPTS) + "/make_ca.sh", ca.dir}, opts);
    ca.ok = r.status == 0 && !r.timed_out;
    if (!ca.ok) {
        ca.error = "make_ca.sh failed (status " + std::to_string(r.status) +
                   (r.timed_out ? ", timed out" : "") + "): " + r.err;
    }
}

}  // namespace

const test_ca& shared_test_ca() {
    // Built on first use; the directory goes away with the static at exit.
    static const std::unique_ptr<ca_holder> holder = [] {
        auto h = std::make_unique<ca_holder>();
        fill(*h);
        return h;
    }();
    return holder->ca;
}

}  // namespace rapello_test
