// A list of files in one run, end to end: the queue, failures that leave
// the others alone, names that never collide, the record of saved files
// and an interruption taken up by the same command.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "files.h"

namespace rapello_e2e {
namespace {

using rapello_test::path_exists;
using rapello_test::read_file;
using rapello_test::run_program;
using rapello_test::scoped_temp_dir;
using rapello_test::serve_resource;

constexpr std::uint64_t mib = 1048576;

// Bodies by path; a path it does not hold is a 404. Each GET is counted
// by path, and paths listed in slow send their body in small, paced
// chunks.
class catalogue {
    // Before the server: its threads use them from its start to its end.
    std::mutex mu_;
    std::map<std::string, std::string> bodies_;
    std::set<std::string> slow_;
    std::map<std::string, int> gets_;

public:
    std::chrono::milliseconds slow_delay{40};
    rapello_test::fault_server server;
    catalogue()
        : server([this](const http_request& req, connection& c) {
              std::string body;
              bool found = false;
              bool paced = false;
              {
                  // The test fills the catalogue on its own thread while the
                  // server's threads already wait: every look goes through mu_.
                  std::lock_guard<std::mutex> lock(mu_);
                  ++gets_[req.target];
                  const auto at = bodies_.find(req.target);
                  found = at != bodies_.end();
                  if (found) body = at->second;
                  paced = slow_.count(req.target) != 0;
              }
              if (!found) {
                  c.send(rapello_test::response_head(404, "Not Found", {{"Content-Length", "0"}}));
                  return;
              }
              rapello_test::resource_options opts;
              opts.etag = "\"" + std::to_string(body.size()) + "\"";
              if (paced) {
                  opts.chunk = 4096;
                  opts.chunk_delay = slow_delay;
              }
              serve_resource(req, c, body, opts);
          }) {}
    void put(const std::string& path, std::string body) {
        std::lock_guard<std::mutex> lock(mu_);
        bodies_[path] = std::move(body);
    }
    std::string body(const std::string& path) {
        std::lock_guard<std::mutex> lock(mu_);
        return bodies_[path];
    }
    void set_slow(const std::string& path) {
        std::lock_guard<std::mutex> lock(mu_);
        slow_.insert(path);
    }
    void clear_slow() {
        std::lock_guard<std::mutex> lock(mu_);
        slow_.clear();
    }
    int gets_of(const std::string& path) {
        std::lock_guard<std::mutex> lock(mu_);
        return gets_[path];
    }
    int all_gets() {
        std::lock_guard<std::mutex> lock(mu_);
        int n = 0;
        for (const auto& [path, count] : gets_) n += count;
        return n;
    }
};

// A port nothing listens on: a server's, once it is gone.
int closed_port() {
    rapello_test::fault_server gone([](const http_request&, connection&) {});
    const int port = gone.port();
    gone.stop();
    return port;
}

std::vector<std::string> list_args(const std::string& list_file,
                                   std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {rapello_test::rapello_bin(), "-i", list_file};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

TEST(batch, a_failed_file_leaves_the_others_saved_exact) {
    catalogue c;
    c.put("/a.bin", rapello_test::make_pattern(3 * mib + 5, 61));
    c.put("/b.bin", rapello_test::make_pattern(70000, 62));
    c.put("/slow.bin", rapello_test::make_pattern(64 * 1024, 63));
    c.set_slow("/slow.bin");
    const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/r.bin";
    scoped_temp_dir dir;
    rapello_test::write_file(dir.file("list"), c.server.url("/a.bin") + "\n" +
                                                   c.server.url("/missing.bin") + "\n# a note\n\n" +
                                                   refused + "\n" + c.server.url("/slow.bin") +
                                                   "\n" + c.server.url("/b.bin") + "\n");
    const auto r = run_program(list_args(dir.file("list")), release_options(dir.path()));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << r.err;
    for (const char* name : {"a.bin", "b.bin", "slow.bin"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(read_file(dir.file(name)), c.body("/" + std::string(name)));
        EXPECT_FALSE(path_exists(dir.file(std::string(name) + ".rapello")));
    }
    // A failure before the first byte leaves nothing behind.
    EXPECT_FALSE(path_exists(dir.file("missing.bin")));
    EXPECT_FALSE(path_exists(dir.file("r.bin")));
    EXPECT_NE(r.out.find("5 files: 3 saved, 2 failed, 0 skipped\n"), std::string::npos) << r.out;
    // Each failure by its line, its URL and its cause.
    EXPECT_NE(r.out.find("failed: " + c.server.url("/missing.bin") + " (line 2): "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("404"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("failed: " + refused + " (line 5): "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("refused"), std::string::npos) << r.out;
}

TEST(batch, a_bad_line_stops_the_list_before_any_request) {
    catalogue c;
    c.put("/a.bin", "abc");
    scoped_temp_dir dir;
    const struct {
        const char* name;
        std::string text;
        const char* cause;
    } cases[] = {
        {"not a URL", c.server.url("/a.bin") + "\nftp://h/f\n", ":2: "},
        {"an unknown option", c.server.url("/a.bin") + "\n  colour=red\n", ":2: "},
        {"an option above every URL", "  out=x\n" + c.server.url("/a.bin") + "\n", ":1: "},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        rapello_test::write_file(dir.file("list"), t.text);
        const auto r = run_program(list_args(dir.file("list")), release_options(dir.path()));
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.out, "\n\tArgument Error...\n");
        EXPECT_NE(r.err.find(dir.file("list") + t.cause), std::string::npos) << r.err;
        EXPECT_FALSE(path_exists(dir.file("a.bin")));
    }
    EXPECT_EQ(c.all_gets(), 0);
}

TEST(batch, two_lines_of_one_name_get_two_names_and_the_first_keeps_it) {
    catalogue c;
    // The first line's file comes last: its name is still its own.
    c.put("/one/f.bin", rapello_test::make_pattern(64 * 1024, 64));
    c.set_slow("/one/f.bin");
    c.put("/two/f.bin", rapello_test::make_pattern(100000, 65));
    c.put("/three/g.bin", rapello_test::make_pattern(2000, 66));
    scoped_temp_dir dir;
    rapello_test::write_file(dir.file("list"), c.server.url("/one/f.bin") + "\n" +
                                                   c.server.url("/two/f.bin") + "\n" +
                                                   c.server.url("/three/g.bin") + " f.bin\n");
    const auto r = run_program(list_args(dir.file("list")), release_options(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("f.bin")), c.body("/one/f.bin"));
    std::set<std::string> others = {read_file(dir.file("f_1.bin")), read_file(dir.file("f_2.bin"))};
    EXPECT_EQ(others, (std::set<std::string>{c.body("/two/f.bin"), c.body("/three/g.bin")}));
    EXPECT_NE(r.out.find("3 files: 3 saved, 0 failed, 0 skipped\n"), std::string::npos) << r.out;
}

TEST(batch, jobs_files_run_at_once) {
    // Each file's answer waits until every file of the list has been asked
    // for: only files that run at once all come.
    std::mutex mu;
    std::set<std::string> asked;
    const auto all_asked = [&] {
        std::lock_guard<std::mutex> lock(mu);
        return asked.size() >= 3;
    };
    const std::string body = rapello_test::make_pattern(20000, 67);
    rapello_test::fault_server server([&](const http_request& req, connection& c) {
        {
            std::lock_guard<std::mutex> lock(mu);
            asked.insert(req.target);
        }
        if (!c.wait_until(all_asked, std::chrono::seconds(2))) {
            c.close();
            return;
        }
        serve_resource(req, c, body);
    });
    scoped_temp_dir dir;
    const auto r = run_program({rapello_test::rapello_bin(), "--jobs", "3", server.url("/x.bin"),
                                server.url("/y.bin"), server.url("/z.bin")},
                               release_options(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* name : {"x.bin", "y.bin", "z.bin"}) EXPECT_EQ(read_file(dir.file(name)), body);
    // One at a time, the first two wait for the others in vain; the last
    // comes once all were asked for.
    {
        std::lock_guard<std::mutex> lock(mu);
        asked.clear();
    }
    scoped_temp_dir one_by_one;
    const auto serial =
        run_program({rapello_test::rapello_bin(), "-j", "1", "--retries", "0", server.url("/x.bin"),
                     server.url("/y.bin"), server.url("/z.bin")},
                    release_options(one_by_one.path()));
    EXPECT_EQ(serial.status, 1) << serial.err;
    EXPECT_NE(serial.out.find("3 files: 1 saved, 2 failed, 0 skipped\n"), std::string::npos)
        << serial.out;
}

// The program's connections to port open now, as the kernel tells them:
// established sockets whose far end is port.
int open_to(int port) {
    const auto all = established_connections();
    return static_cast<int>(std::count_if(all.begin(), all.end(),
                                          [port](const auto& c) { return c.remote_port == port; }));
}

TEST(batch, kept_alive_connections_serve_file_after_file) {
    const std::string body = rapello_test::make_pattern(3 * mib, 73);
    rapello_test::fault_server server([&](const http_request& req, connection& c) {
        rapello_test::resource_options opts;
        opts.chunk = 65536;
        opts.chunk_delay = std::chrono::milliseconds(2);
        serve_resource(req, c, body, opts);
    });
    scoped_temp_dir dir;
    std::string list;
    for (int n = 1; n <= 12; ++n) list += server.url("/f" + std::to_string(n) + ".bin") + "\n";
    rapello_test::write_file(dir.file("list"), list);
    // The most the program had open at once, looked at every millisecond.
    std::atomic<bool> over{false};
    int most = 0;
    std::thread watch([&] {
        while (!over.load()) {
            most = std::max(most, open_to(server.port()));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const auto r = run_program(
        list_args(dir.file("list"), {"--jobs", "4", "--max-per-host", "3", "--parts", "4"}),
        release_options(dir.path()));
    over = true;
    watch.join();
    ASSERT_EQ(r.status, 0) << r.err;
    for (int n = 1; n <= 12; ++n)
        EXPECT_EQ(read_file(dir.file("f" + std::to_string(n) + ".bin")), body) << n;
    EXPECT_GE(most, 2);  // the files ran at once
    // Never more than the host's cap open, idle kept-alive ones counted: as
    // the program's sockets show it, and as the server saw it.
    EXPECT_LE(most, 3);
    EXPECT_LE(server.most_open(), 3);
    // Twelve files of several parts each: connections kept alive serve the
    // files after them.
    const auto requests = server.requests();
    EXPECT_GE(requests.size(), 24u);
    EXPECT_LT(server.connections_accepted(), requests.size() / 2);
}

TEST(batch, the_same_command_skips_the_saved_and_takes_up_the_rest) {
    catalogue c;
    c.put("/a.bin", rapello_test::make_pattern(2 * mib, 68));
    c.put("/b.bin", rapello_test::make_pattern(30000, 69));
    c.put("/slow.bin", rapello_test::make_pattern(400 * 1024, 70));
    c.set_slow("/slow.bin");
    scoped_temp_dir dir;
    rapello_test::write_file(dir.file("list"), c.server.url("/a.bin") + "\n" +
                                                   c.server.url("/b.bin") + "\n" +
                                                   c.server.url("/slow.bin") + "\n");
    rapello_test::child_process child;
    ASSERT_TRUE(child.start(list_args(dir.file("list")), release_options(dir.path())))
        << child.error();
    // Stopped while the slow file runs, the other two saved.
    ASSERT_TRUE(eventually([&] {
        return path_exists(dir.file("a.bin")) && !path_exists(dir.file("a.bin.rapello")) &&
               path_exists(dir.file("b.bin")) && !path_exists(dir.file("b.bin.rapello")) &&
               path_exists(dir.file("slow.bin.rapello"));
    }));
    ASSERT_TRUE(child.send_signal(SIGINT));
    const auto stopped = child.wait(20);
    EXPECT_EQ(stopped.status, 130) << stopped.err;
    EXPECT_TRUE(path_exists(dir.file("slow.bin.rapello")));
    EXPECT_NE(stopped.out.find("3 files: 2 saved, 0 failed, 0 skipped, 1 stopped\n"),
              std::string::npos)
        << stopped.out;
    const int a_gets = c.gets_of("/a.bin");
    const int b_gets = c.gets_of("/b.bin");

    c.clear_slow();
    const auto again = run_program(list_args(dir.file("list")), release_options(dir.path()));
    ASSERT_EQ(again.status, 0) << again.err;
    for (const char* name : {"a.bin", "b.bin", "slow.bin"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(read_file(dir.file(name)), c.body("/" + std::string(name)));
        EXPECT_FALSE(path_exists(dir.file(std::string(name) + ".rapello")));
    }
    // The saved ones were not asked for again, under no other name either.
    EXPECT_EQ(c.gets_of("/a.bin"), a_gets);
    EXPECT_EQ(c.gets_of("/b.bin"), b_gets);
    EXPECT_FALSE(path_exists(dir.file("a_2.bin")));
    EXPECT_NE(again.out.find("3 files: 1 saved, 0 failed, 2 skipped\n"), std::string::npos)
        << again.out;
}

TEST(batch, standard_output_takes_the_files_in_list_order) {
    catalogue c;
    c.put("/a.bin", rapello_test::make_pattern(64 * 1024, 71));
    c.set_slow("/a.bin");
    c.put("/b.bin", rapello_test::make_pattern(2 * mib + 1, 72));
    scoped_temp_dir dir;
    const auto r = run_program({rapello_test::rapello_bin(), "--jobs", "4", c.server.url("/a.bin"),
                                c.server.url("/b.bin"), "-"},
                               release_options(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == c.body("/a.bin") + c.body("/b.bin")) << r.out.size();
}

TEST(batch, quiet_says_nothing_when_every_file_is_saved) {
    catalogue c;
    c.put("/a.bin", "first");
    c.put("/b.bin", "second");
    scoped_temp_dir dir;
    const auto r = run_program(
        {rapello_test::rapello_bin(), "-q", c.server.url("/a.bin"), c.server.url("/b.bin")},
        release_options(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir.file("b.bin")), "second");
}

}  // namespace
}  // namespace rapello_e2e
