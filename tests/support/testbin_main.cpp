// The program as the tests run it: identical to rapello except for two seams
// that only this build reads from the environment.
//   RAPELLO_TEST_ROOTS  a PEM file that replaces the built-in roots
//   RAPELLO_TEST_FAST   short time-outs and back-off, so fault cases end fast
//                       (test_settings.h: limits, never a feature turned off)
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "rapello/cli.h"
#include "test_settings.h"

int main(int argc, char** argv) {
    rapello::transfer_settings settings;
    std::string test_roots;
    rapello::root_bundle test_bundle{nullptr, 0};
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
        settings.roots = &test_bundle;
    }
    if (const char* fast = std::getenv("RAPELLO_TEST_FAST"); fast != nullptr && *fast == '1') {
        settings.limits = rapello_test::fast_limits();
    }
    return rapello::rapello_main(argc, argv, settings);
}
