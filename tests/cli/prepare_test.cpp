// What tells a run that the file it wrote is no longer at its name.
#include "../../src/cli/prepare.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "files.h"
#include "rapello/file_system.h"

namespace rapello {
namespace {

namespace fs = std::filesystem;

// Each case opens an output in a new folder, writes the 4 bytes "data" through its descriptor,
// changes things on disk while that descriptor stays open, and then asks output_lost for the
// verdict.
TEST(output_lost, says_what_became_of_the_file) {
    enum class deed { none, remove_file, replace_file, move_folder, grow };
    const struct {
        const char* name;
        deed what;
        // Without a value there is no length to compare, so the last case grows the file and still
        // expects no complaint.
        std::optional<std::uint64_t> size;
        const char* cause;  // after the folder of the test; "" for none
    } cases[] = {
        {"intact", deed::none, 4, ""},
        {"intact, no size to hold", deed::none, std::nullopt, ""},
        {"removed", deed::remove_file, 4, "/job/out.bin' was removed or moved during the download"},
        {"replaced", deed::replace_file, 4,
         "/job/out.bin' was replaced by another file during the download: it does not hold what "
         "was downloaded"},
        {"folder moved", deed::move_folder, std::nullopt,
         "/job' was removed or moved during the download, '"},
        {"grown", deed::grow, 4,
         "/job/out.bin' holds 6 bytes, not the 4 downloaded: another process changed it"},
        {"grown, no size to hold", deed::grow, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rapello_test::scoped_temp_dir dir;
        fs::create_directory(dir.file("job"));
        const std::string out_name = dir.file("job/out.bin");
        prepared_output out = prepare_output(out_name, "http://127.0.0.1/out.bin", false);
        ASSERT_TRUE(out.fd) << out.cause;
        ASSERT_EQ(sys::write_some(out.fd.get(), "data", 4), 4);
        switch (c.what) {
            case deed::none:
                break;
            case deed::remove_file:
                fs::remove(out_name);
                break;
            case deed::replace_file:
                // The new file has the same name, length and bytes, so neither size nor content
                // can give it away; only its identity can.
                fs::remove(out_name);
                rapello_test::write_file(out_name, "data");
                break;
            case deed::move_folder:
                // The open file moves along with its folder, and the message is expected to name
                // the folder, not just the file.
                fs::rename(dir.file("job"), dir.file("elsewhere"));
                break;
            case deed::grow:
                // 4 + 2 gives the 6 bytes named in the expected cause.
                ASSERT_EQ(sys::write_some(out.fd.get(), "++", 2), 2);
                break;
        }
        const std::string lost = output_lost(out, c.size);
        if (*c.cause == '\0') {
            EXPECT_EQ(lost, "");
        } else {
            // The cause continues the temporary folder's path, so the two joined form the full
            // name in the message.
            EXPECT_NE(lost.find(dir.path() + c.cause), std::string::npos) << lost;
        }
    }
}

}  // namespace
}  // namespace rapello
