// Case tables of the output tests that each platform fills in part: the
// rows that hold everywhere live in the common test files, the rows about
// links and FIFOs in the POSIX one.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "files.h"
#include "rapello/atomic_file.h"
#include "rapello/result.h"

namespace rapello::output_cases {

// The errno of a call that returns nothing, 0 when it worked.
inline int code_of(const result<void>& done) { return done ? 0 : done.error().code; }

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
        const result<std::string> got = read_small_file(dir.file(c.name), c.max);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().code, c.err);
    }
}

}  // namespace rapello::output_cases
