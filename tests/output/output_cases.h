// Case tables of the output tests that each platform fills in part: the
// rows that hold everywhere live in the common test files, the rows about
// links and FIFOs in the POSIX one.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "files.h"
#include "rapello/control.h"

namespace rapello::output_cases {

struct unreadable {
    const char* name;  // in the folder
    std::size_t max;
    int err;
};

// read_small_file refuses each name in dir with its errno.
inline void expect_unreadable(const rapello_test::scoped_temp_dir& dir,
                              const std::vector<unreadable>& cases) {
    for (const unreadable& c : cases) {
        SCOPED_TRACE(c.name);
        int err = 0;
        EXPECT_FALSE(read_small_file(dir.file(c.name), c.max, &err).has_value());
        EXPECT_EQ(err, c.err);
    }
}

}  // namespace rapello::output_cases
