// Another process removes or replaces the output, or its folder, while the
// download runs: the run never calls a file saved that is not there.
#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

#include "e2e_support.h"

namespace rapello_e2e {
namespace {

using rapello_test::read_file;
using rapello_test::scoped_temp_dir;

// Every answer brings its first 64 KiB, then nothing more until the test
// has done its deed and releases it: the run is sure to be under way, and
// sure not to be over, when the file goes. single: answers of no length
// (one plain transfer) instead of byte ranges.
struct held_server {
    held_server(bool one_stream, std::string bytes) : single(one_stream), body(std::move(bytes)) {}
    const bool single;
    const std::string body;
    std::atomic<bool> released{false};
    rapello_test::fault_server server{[this](const http_request& req, connection& c) {
        std::uint64_t first = 0;
        std::uint64_t last = body.size() - 1;
        const std::string range = req.header("Range");
        std::string head;
        if (single || range.rfind("bytes=", 0) != 0) {
            head = rapello_test::response_head(200, "OK", {{"Connection", "close"}});
        } else {
            first = std::stoull(range.substr(6));
            const std::string end = range.substr(range.find('-') + 1);
            if (!end.empty()) last = std::min<std::uint64_t>(std::stoull(end), last);
            head = rapello_test::response_head(
                206, "Partial Content",
                {{"Accept-Ranges", "bytes"},
                 {"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                       "/" + std::to_string(body.size())},
                 {"Content-Length", std::to_string(last - first + 1)}});
        }
        const std::string_view slice = std::string_view(body).substr(first, last - first + 1);
        const std::size_t now = std::min<std::size_t>(slice.size(), 65536);
        if (!c.send(head) || !c.send(slice.substr(0, now))) return;
        if (!c.wait_until([this] { return released.load(); }, std::chrono::seconds(30))) return;
        c.send(slice.substr(now));
        if (single) c.close();
    }};
};

TEST(lost_output, a_file_removed_or_replaced_during_the_run_is_a_file_error) {
    namespace fs = std::filesystem;
    enum class deed { remove_file, replace_file, remove_folder };
    const struct {
        const char* name;
        deed what;
        bool single;
    } cases[] = {
        {"file removed", deed::remove_file, false},
        {"file replaced", deed::replace_file, false},
        {"folder removed", deed::remove_folder, false},
        {"file removed, one stream", deed::remove_file, true},
        {"file replaced, one stream", deed::replace_file, true},
        {"folder removed, one stream", deed::remove_folder, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        held_server srv(tc.single, rapello_test::make_pattern(4 * 1048576, 5));
        scoped_temp_dir dir;
        const std::string folder = dir.file("job");
        const std::string out = folder + "/out.bin";
        fs::create_directory(folder);
        rapello_test::child_process run;
        ASSERT_TRUE(run.start(
            {rapello_test::rapello_bin(), srv.server.url("/out.bin"), out, "--parts", "4"}))
            << run.error();
        ASSERT_TRUE(eventually([&] { return rapello_test::path_exists(out); })) << run.err_so_far();
        std::string cause;
        switch (tc.what) {
            case deed::remove_file:
                fs::remove(out);
                cause = "'" + out + "' was removed or moved during the download";
                break;
            case deed::replace_file:
                fs::remove(out);
                rapello_test::write_file(out, "theirs");
                cause = "'" + out + "' was replaced by another file during the download";
                break;
            case deed::remove_folder:
                fs::remove_all(folder);
                cause = "the folder '" + folder + "' was removed or moved during the download, '" +
                        out + "' with it";
                break;
        }
        srv.released = true;
        const auto r = run.wait(60);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("File Error..."), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("rapello: " + cause), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("saved '"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Done..."), std::string::npos) << r.out;
        if (tc.what == deed::replace_file) {
            EXPECT_EQ(read_file(out), "theirs");
        }
    }
}

}  // namespace
}  // namespace rapello_e2e
