// The program as the tests run it: identical to rapello except for two seams
// that only this build reads from the environment.
//   RAPELLO_TEST_ROOTS  a PEM file that replaces the built-in roots
//   RAPELLO_TEST_FAST   short time-outs and back-off, so fault cases end fast
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "cli.h"
#include "transfer.h"

namespace {

std::string test_roots;
rapello::root_bundle test_bundle{nullptr, 0};

}  // namespace

int main(int argc, char** argv) {
    if (const char* path = std::getenv("RAPELLO_TEST_ROOTS")) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            std::cerr << "rapello_testbin: cannot read " << path << "\n";
            return 99;
        }
        std::ostringstream text;
        text << in.rdbuf();
        test_roots = text.str();
        test_roots.push_back('\0');
        test_bundle = {reinterpret_cast<const unsigned char*>(test_roots.data()),
                       test_roots.size()};
        rapello::active_roots = &test_bundle;
    }
    if (const char* fast = std::getenv("RAPELLO_TEST_FAST"); fast != nullptr && *fast == '1') {
        auto& l = rapello::limits;
        l.connect_timeout_s = 3;
        l.low_speed_time_s = 2;
        l.backoff_s[0] = 0.05;
        l.backoff_s[1] = 0.1;
        l.backoff_s[2] = 0.15;
        l.backoff_s[3] = 0.2;
        l.retry_after_cap_s = 0.5;
    }
    return rapello::rapello_main(argc, argv);
}
