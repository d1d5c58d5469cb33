// The same command again finishes an interrupted download, and never mixes
// two versions of the resource.
#include <signal.h>

#include <atomic>
#include <filesystem>

#include "e2e_support.h"

namespace rapello_e2e {
namespace {

using rapello_test::read_file;
using rapello_test::run_program;
using rapello_test::scoped_temp_dir;
using rapello_test::serve_resource;

constexpr std::uint64_t mib = 1048576;

// The resource as the server has it now; tests swap it between runs.
struct resource {
    std::mutex mu;
    std::string body;
    rapello_test::resource_options opts;
    // While set, a GET sends this many bytes of its range and then holds.
    std::uint64_t hold_after = 0;
    std::atomic<int> holding{0};
    // While set, the answers go through it.
    std::atomic<rapello_test::lead_gate*> gate{nullptr};

    void set(std::string b, std::string etag, std::string last_modified) {
        std::lock_guard<std::mutex> lock(mu);
        body = std::move(b);
        opts.etag = std::move(etag);
        opts.last_modified = std::move(last_modified);
    }
    void serve(const http_request& req, connection& c) {
        std::string b;
        rapello_test::resource_options o;
        std::uint64_t hold = 0;
        {
            std::lock_guard<std::mutex> lock(mu);
            b = body;
            o = opts;
            hold = hold_after;
        }
        // A connection set up beside the probe (its GET of the first byte,
        // when the machine is slow to make the probe's) is no part: it is
        // answered, and the part that asks on it is held.
        if (req.method == "GET" && hold > 0 && req.header("Range") != "bytes=0-0") {
            // Sends the head and hold bytes, then keeps the connection open.
            // The probe asks for the first bytes ("bytes=0-1048575"), and
            // is the first part's start.
            const std::string range = req.header("Range");
            const std::uint64_t first = std::stoull(range.substr(6));
            const std::string to = range.substr(range.find('-') + 1);
            const std::uint64_t last = to.empty() ? b.size() - 1 : std::stoull(to);
            std::vector<std::pair<std::string, std::string>> head = {
                {"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                      "/" + std::to_string(b.size())},
                {"Content-Length", std::to_string(last - first + 1)}};
            if (!o.etag.empty()) head.emplace_back("ETag", o.etag);
            if (!o.last_modified.empty()) head.emplace_back("Last-Modified", o.last_modified);
            if (!c.send(rapello_test::response_head(206, "Partial Content", head))) return;
            if (!c.send(std::string_view(b).substr(first, hold))) return;
            ++holding;
            c.wait_for(std::chrono::seconds(60));
            return;
        }
        rapello_test::lead_gate* g = gate.load();
        serve_resource(req, c, b, g != nullptr ? g->options(o) : o);
    }
};

// For a run whose connections the server holds on purpose: without the test
// build's short time-outs, so that a slow machine cannot turn a hold into a
// stall, a retry and more bytes in the file while the test looks at it.
rapello_test::run_options held_run_options(const std::string& cwd) { return release_options(cwd); }

// One download path and one server, for several runs of the same command.
struct resume_case {
    resource& res;
    rapello_test::fault_server server;
    scoped_temp_dir dir;
    explicit resume_case(resource& r)
        : res(r), server([&r](const http_request& req, connection& c) { r.serve(req, c); }) {}
    // No PATH: the file takes the server's name in dir.
    bool named_by_server = false;
    std::string bin = rapello_test::rapello_testbin();
    std::vector<std::string> extra;  // options after the rest
    std::vector<std::string> args(int parts = 4) const {
        auto args = download_args(bin, server.url("/f.bin"), dir.file("f.bin"), parts);
        if (named_by_server) args.erase(args.begin() + 2);
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    std::string out() const { return read_file(dir.file("f.bin")); }
    std::string control() const { return dir.file("f.bin.rapello"); }
    rapello_test::run_result run(int parts = 4) const {
        return run_program(args(parts), fast_options(dir.path()));
    }

    // Starts child on args with every range held after `hold` bytes, and
    // waits until the server holds all `parts` of them.
    bool start_held(rapello_test::child_process& child, const std::vector<std::string>& run_args,
                    std::uint64_t hold, int parts) {
        {
            std::lock_guard<std::mutex> lock(res.mu);
            res.hold_after = hold;
        }
        res.holding = 0;
        if (!child.start(run_args, held_run_options(dir.path()))) {
            ADD_FAILURE() << child.error();
            return false;
        }
        return eventually([&] { return res.holding.load() == parts; });
    }

    // Starts a run whose every range is held after `hold` bytes, waits until
    // the client has read them all (and, for SIGKILL unless at_once, until
    // the control file has caught up), then stops it with sig.
    rapello_test::run_result held_then(int sig, std::uint64_t hold, int parts = 4,
                                       bool at_once = false) {
        {
            std::lock_guard<std::mutex> lock(res.mu);
            res.hold_after = hold;
        }
        res.holding = 0;
        rapello_test::child_process child;
        EXPECT_TRUE(child.start(args(parts), held_run_options(dir.path()))) << child.error();
        EXPECT_TRUE(eventually([&] { return res.holding.load() == parts; }));
        EXPECT_TRUE(eventually([&] { return loopback_drained(server.port()); }));
        if (sig == SIGKILL && !at_once)
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        EXPECT_TRUE(child.send_signal(sig));
        auto r = child.wait(20);
        std::lock_guard<std::mutex> lock(res.mu);
        res.hold_after = 0;
        return r;
    }
};

// Range requests and their If-Range, after the first `skip` requests.
std::vector<std::pair<std::string, std::string>> ranges_after(
    const rapello_test::fault_server& server, std::size_t skip) {
    std::vector<std::pair<std::string, std::string>> out;
    const auto all = server.requests();
    for (std::size_t i = skip; i < all.size(); ++i)
        if (all[i].method == "GET" && !all[i].header("Range").empty())
            out.emplace_back(all[i].header("Range"), all[i].header("If-Range"));
    return out;
}

// The range requests of a run in `parts` parts that resumes, after the
// first `skip` requests, its probe aside: that GET of the first bytes comes
// first, and its answer is left unread when the first part has bytes
// already.
std::vector<std::pair<std::string, std::string>> resumed_ranges_after(
    const rapello_test::fault_server& server, std::size_t skip, int parts = 4) {
    auto ranges = ranges_after(server, skip);
    EXPECT_FALSE(ranges.empty());
    if (ranges.empty()) return ranges;
    EXPECT_EQ(ranges.front().first, first_request_range(parts));
    ranges.erase(ranges.begin());
    return ranges;
}

std::uint64_t first_of(const std::string& range) { return std::stoull(range.substr(6)); }
std::uint64_t last_of(const std::string& range) {
    return std::stoull(range.substr(range.find('-') + 1));
}

TEST(resume, after_an_interruption_only_the_missing_bytes_are_fetched) {
    const std::uint64_t size = 8 * mib;
    // What each region still lacks afterwards is too little to split, so the
    // requests are exactly the holes.
    const std::uint64_t hold = 1000000;
    resource res;
    res.set(rapello_test::make_pattern(size, 41), "\"v1\"", "");
    resume_case c(res);
    const auto stopped = c.held_then(SIGINT, hold);
    EXPECT_EQ(stopped.status, 130) << stopped.err;
    EXPECT_NE(stopped.err.find("the same command resumes the download into"), std::string::npos)
        << stopped.err;
    ASSERT_TRUE(rapello_test::path_exists(c.control()));

    const std::size_t before = c.server.requests().size();
    const auto r = c.run();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(c.out(), res.body);
    EXPECT_FALSE(rapello_test::path_exists(c.control()));
    // Exactly the bytes after what each range had received, each asked for
    // only if the resource is still the one of the first run.
    const auto ranges = resumed_ranges_after(c.server, before);
    ASSERT_EQ(ranges.size(), 4u);
    std::vector<std::string> expected, seen;
    for (int i = 0; i < 4; ++i) {
        const std::string planned = range_header(i, 4, size);
        expected.push_back("bytes=" + std::to_string(first_of(planned) + hold) + "-" +
                           std::to_string(last_of(planned)));
    }
    for (const auto& [range, if_range] : ranges) {
        seen.push_back(range);
        EXPECT_EQ(if_range, "\"v1\"");
    }
    std::sort(seen.begin(), seen.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
}

TEST(resume, a_name_from_the_server_is_found_again) {
    resource res;
    res.set(rapello_test::make_pattern(4 * mib, 43), "\"v1\"", "");
    resume_case c(res);
    c.named_by_server = true;
    rapello_test::write_file(c.dir.file("f.bin"), "mine");
    const auto stopped = c.held_then(SIGINT, 300000);
    EXPECT_EQ(stopped.status, 130) << stopped.err;
    EXPECT_NE(stopped.err.find("saving as 'f_1.bin' ('f.bin' exists)"), std::string::npos)
        << stopped.err;
    ASSERT_TRUE(rapello_test::path_exists(c.dir.file("f_1.bin.rapello")));

    const auto r = c.run();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(c.dir.file("f.bin")), "mine");
    EXPECT_TRUE(read_file(c.dir.file("f_1.bin")) == res.body);
    EXPECT_FALSE(rapello_test::path_exists(c.dir.file("f_2.bin")));
    EXPECT_NE(r.err.find("from an earlier run"), std::string::npos) << r.err;
}

TEST(resume, after_a_kill_the_file_ends_exact) {
    const std::uint64_t size = 8 * mib;
    const std::uint64_t hold = 900000;
    resource res;
    res.set(rapello_test::make_pattern(size, 42), "", "Tue, 15 Dec 2026 10:00:00 GMT");
    resume_case c(res);
    const auto killed = c.held_then(SIGKILL, hold);
    EXPECT_EQ(killed.status, 128 + SIGKILL);
    ASSERT_TRUE(rapello_test::path_exists(c.control()));

    const std::size_t before = c.server.requests().size();
    const auto r = c.run();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(c.out(), res.body);
    EXPECT_FALSE(rapello_test::path_exists(c.control()));
    EXPECT_NE(r.err.find("from an earlier run"), std::string::npos) << r.err;
    // Every request lies inside one region, and what is asked for again is
    // at most what had not reached the control file.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> asked_ranges;
    for (const auto& [range, if_range] : resumed_ranges_after(c.server, before)) {
        SCOPED_TRACE(range);
        EXPECT_EQ(if_range, "Tue, 15 Dec 2026 10:00:00 GMT");
        int regions = 0;
        for (int i = 0; i < 4; ++i) {
            const std::string planned = range_header(i, 4, size);
            if (first_of(range) >= first_of(planned) && last_of(range) <= last_of(planned))
                ++regions;
        }
        EXPECT_EQ(regions, 1);
        asked_ranges.emplace_back(first_of(range), last_of(range));
    }
    // The bytes asked for at all (a piece taken over is asked twice).
    std::sort(asked_ranges.begin(), asked_ranges.end());
    std::uint64_t asked = 0, covered_to = 0;
    for (const auto& [first, last] : asked_ranges) {
        const std::uint64_t from = std::max(first, covered_to);
        if (last + 1 > from) asked += last + 1 - from;
        covered_to = std::max(covered_to, last + 1);
    }
    EXPECT_GE(asked, size - 4 * hold);
    EXPECT_LT(asked, size);
}

// Killed as soon as every part's request was answered, before any byte
// reached the file (each part holds one byte in its buffer) and long before
// the first periodic save: the control file names the download already, so
// the same command takes it up under the same name instead of choosing
// another.
TEST(resume, a_download_killed_before_its_first_byte_is_taken_up_again) {
    const std::uint64_t size = 4 * mib;
    resource res;
    res.set(rapello_test::make_pattern(size, 44), "\"v1\"", "");
    resume_case c(res);
    const auto killed = c.held_then(SIGKILL, 1, 4, true);
    EXPECT_EQ(killed.status, 128 + SIGKILL);
    ASSERT_TRUE(rapello_test::path_exists(c.control()));
    EXPECT_NE(read_file(c.control()), "");

    const auto r = c.run();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(c.out(), res.body);
    EXPECT_EQ(r.err.find("saving as"), std::string::npos) << r.err;
    EXPECT_FALSE(rapello_test::path_exists(c.dir.file("f_1.bin")));
    EXPECT_FALSE(rapello_test::path_exists(c.control()));
}

TEST(resume, a_changed_resource_is_downloaded_afresh) {
    const std::uint64_t size = 6 * mib;
    const struct {
        const char* name;
        std::string etag1, lm1, etag2, lm2;
        const char* why;
    } cases[] = {
        {"another ETag", "\"a\"", "", "\"b\"", "", "the resource changed"},
        {"another Last-Modified", "", "Mon, 14 Dec 2026 10:00:00 GMT", "",
         "Tue, 15 Dec 2026 10:00:00 GMT", "the resource changed"},
        {"no validator at all", "", "", "", "", "gives no ETag or Last-Modified"},
        {"a weak ETag only", "W/\"a\"", "", "W/\"a\"", "", "gives no ETag or Last-Modified"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        resource res;
        res.set(rapello_test::make_pattern(size, 43), tc.etag1, tc.lm1);
        // For the second run; it lasts as long as the server.
        rapello_test::lead_gate gate(2, program_has_read);
        resume_case c(res);
        const auto stopped = c.held_then(SIGINT, 500000, 3);
        EXPECT_EQ(stopped.status, 130);
        // Same size, other bytes.
        const std::string changed = rapello_test::make_pattern(size, 44);
        res.set(changed, tc.etag2, tc.lm2);
        res.gate = &gate;
        const std::size_t before = c.server.requests().size();
        const auto r = c.run(3);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(c.out(), changed);
        EXPECT_NE(r.err.find(tc.why), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("downloading it afresh"), std::string::npos) << r.err;
        std::vector<std::string> seen, planned;
        for (const auto& [range, if_range] : ranges_after(c.server, before)) seen.push_back(range);
        // Every part asked anew, the first with the probe's request and
        // the rest of its region after it.
        planned = first_part_ranges(3, 3, size);
        for (int i = 1; i < 3; ++i) planned.push_back(range_header(i, 3, size));
        std::sort(seen.begin(), seen.end());
        std::sort(planned.begin(), planned.end());
        EXPECT_EQ(seen, planned);
    }
}

// What an interrupted run says the same command will do is what it does,
// said once: without a validator (and no digest to check the file by) it
// downloads the file afresh, with no "resuming" line before that.
TEST(resume, what_the_next_run_will_do_is_said_once_and_true) {
    const std::uint64_t size = 4 * mib;
    const std::string body = rapello_test::make_pattern(size, 49);
    const std::string unprovable =
        "the server gives no ETag or Last-Modified to prove the resource unchanged";
    const struct {
        const char* name;
        std::string etag;
        bool checksum;
        bool resumes;
    } cases[] = {
        {"no validator", "", false, false},
        {"a weak ETag only", "W/\"w\"", false, false},
        {"no validator, but a digest to check", "", true, true},
        {"an ETag", "\"v\"", false, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        resource res;
        res.set(body, tc.etag, "");
        resume_case c(res);
        c.bin = rapello_test::rapello_bin();
        if (tc.checksum) c.extra = {"--checksum", "sha-256=" + rapello_test::sha256_hex(body)};
        const auto stopped = c.held_then(SIGINT, 500000, 3);
        EXPECT_EQ(stopped.status, 130) << stopped.err;
        const std::string resumes =
            "the same command resumes the download into '" + c.dir.file("f.bin") + "'";
        const std::string afresh = "the same command downloads it afresh into '" +
                                   c.dir.file("f.bin") + "': " + unprovable;
        EXPECT_EQ(stopped.err.find(tc.resumes ? afresh : resumes), std::string::npos)
            << stopped.err;
        EXPECT_NE(stopped.err.find(tc.resumes ? resumes : afresh), std::string::npos)
            << stopped.err;

        const auto r = c.run(3);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(c.out() == body);
        EXPECT_EQ(r.err.find("resuming: ") != std::string::npos, tc.resumes) << r.err;
        EXPECT_EQ(r.err.find("from an earlier run") != std::string::npos, tc.resumes) << r.err;
        const std::size_t first = r.err.find("downloading it afresh");
        if (tc.resumes) {
            EXPECT_EQ(first, std::string::npos) << r.err;
        } else {
            EXPECT_NE(r.err.find(unprovable + ": downloading it afresh"), std::string::npos)
                << r.err;
            EXPECT_EQ(r.err.find("downloading it afresh", first + 1), std::string::npos) << r.err;
        }
    }
}

TEST(resume, a_change_after_the_probe_restarts_the_run) {
    const std::uint64_t size = 4 * mib;
    resource res;
    const std::string old_body = rapello_test::make_pattern(size, 45);
    const std::string new_body = rapello_test::make_pattern(size, 46);
    res.set(old_body, "\"old\"", "");
    std::atomic<int> probes{0};
    // The first part goes on once another part's answer, of the new
    // version, was read: the change is seen before the first part could
    // bring that part's bytes.
    rapello_test::lead_gate gate(1, program_has_read);
    res.gate = &gate;
    rapello_test::fault_server server([&](const http_request& req, connection& c) {
        if (req.header("Range") == first_request_range(4) && ++probes == 1) {
            // Replaced as the probe is answered: the first part goes on
            // with the old version, every other request finds the new one.
            res.set(new_body, "\"new\"", "");
            rapello_test::resource_options o;
            o.etag = "\"old\"";
            serve_resource(req, c, old_body, gate.options(o));
            return;
        }
        res.serve(req, c);
    });
    scoped_temp_dir dir;
    const auto r = run_program(
        download_args(rapello_test::rapello_testbin(), server.url("/f"), dir.file("f"), 4),
        fast_options(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("f")), new_body);
    EXPECT_NE(r.err.find("the resource changed during the download"), std::string::npos) << r.err;
    // The probe, and one probe of the first byte once the change was seen.
    // The first part's region is the first mebibyte: its own request in
    // the round after the change asks what the probe asked.
    EXPECT_EQ(probes.load(), 2);
    const auto ranges = ranges_seen(server);
    EXPECT_EQ(std::count(ranges.begin(), ranges.end(), "bytes=0-0"), 1);
}

TEST(resume, a_second_run_on_the_same_file_is_refused) {
    const std::uint64_t size = 4 * mib;
    resource res;
    res.set(rapello_test::make_pattern(size, 47), "\"v\"", "");
    resume_case c(res);
    rapello_test::child_process first;
    ASSERT_TRUE(c.start_held(first, c.args(2), 1000, 2));
    // The first run writes what it holds about once a second; once both
    // parts' first bytes are in the file, only a second run could change it.
    const std::string& body = res.body;
    const auto held_in_file = [&] {
        const std::string file = c.out();
        return file.size() >= size / 2 + 1000 && file.compare(0, 1000, body, 0, 1000) == 0 &&
               file.compare(size / 2, 1000, body, size / 2, 1000) == 0;
    };
    ASSERT_TRUE(eventually(held_in_file));
    const std::string before = c.out();
    const auto second = c.run(2);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "\n\tFile Error...\n");
    EXPECT_NE(
        second.err.find("is already being downloaded by process " + std::to_string(first.pid())),
        std::string::npos)
        << second.err;
    EXPECT_EQ(c.out(), before);
    EXPECT_FALSE(rapello_test::path_exists(c.dir.file("f_1.bin")));
    EXPECT_TRUE(first.send_signal(SIGTERM));
    EXPECT_EQ(first.wait(20).status, 143);
}

// Only the same download run twice is "already being downloaded", under
// the path typed or the server's name alike: a file another run writes is,
// to a download of another URL, a taken name like any other.
TEST(resume, a_file_another_run_writes_is_a_taken_name) {
    const std::uint64_t size = 4 * mib;
    resource res;
    res.set(rapello_test::make_pattern(size, 53), "\"v\"", "");
    resume_case c(res);
    rapello_test::child_process first;
    ASSERT_TRUE(c.start_held(first, c.args(2), 1000, 2));
    ASSERT_TRUE(eventually([&] { return !read_file(c.control()).empty(); }));
    {
        // The first run's connections stay held; the runs below are served.
        std::lock_guard<std::mutex> lock(res.mu);
        res.hold_after = 0;
    }
    const std::string other_body = rapello_test::make_pattern(2 * mib, 54);
    rapello_test::fault_server other([&other_body](const http_request& req, connection& conn) {
        serve_resource(req, conn, other_body, {});
    });
    const struct {
        const char* name;
        std::string url;
        bool typed;  // PATH f.bin, else no PATH
        const std::string& body;
    } cases[] = {
        {"another URL, the server's name", other.url("/g/f.bin"), false, other_body},
        {"another URL, the path typed", other.url("/g/f.bin"), true, other_body},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::vector<std::string> args = {rapello_test::rapello_bin(), tc.url};
        if (tc.typed) args.push_back(c.dir.file("f.bin"));
        rapello_test::run_options opts;
        opts.cwd = c.dir.path();
        const auto r = run_program(args, opts);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("already being downloaded"), std::string::npos) << r.err;
        const std::string said = tc.typed ? c.dir.file("f_1.bin") : "f_1.bin";
        EXPECT_NE(r.err.find("saving as '" + said + "'"), std::string::npos) << r.err;
        EXPECT_TRUE(read_file(c.dir.file("f_1.bin")) == tc.body);
        std::filesystem::remove(c.dir.file("f_1.bin"));
    }
    // The same URL again, the server naming the file that run writes.
    rapello_test::run_options opts;
    opts.cwd = c.dir.path();
    const auto again = run_program({rapello_test::rapello_bin(), c.server.url("/f.bin")}, opts);
    EXPECT_EQ(again.status, 1) << again.err;
    EXPECT_NE(again.err.find("'f.bin' is already being downloaded by process " +
                             std::to_string(first.pid())),
              std::string::npos)
        << again.err;
    EXPECT_FALSE(std::filesystem::exists(c.dir.file("f_1.bin")));
    EXPECT_TRUE(first.send_signal(SIGTERM));
    EXPECT_EQ(first.wait(20).status, 143);
    // The first run's file holds its own bytes and nothing of the others':
    // each byte is the resource's at its offset, or not yet written.
    const std::string kept = c.out();
    ASSERT_LE(kept.size(), res.body.size());
    std::size_t foreign = 0;
    for (std::size_t i = 0; i < kept.size(); ++i)
        if (kept[i] != res.body[i] && kept[i] != '\0') ++foreign;
    EXPECT_EQ(foreign, 0u);
}

// A file that bears the name of a running download's temporary control
// file, the server's name or a path typed, is never removed by that
// download's saves; the server's name takes no such form at all.
TEST(resume, the_control_files_temporary_form_is_no_name_to_remove) {
    resource res;
    res.set(rapello_test::make_pattern(4 * mib, 55), "\"v\"", "");
    resume_case c(res);
    c.bin = rapello_test::rapello_bin();
    rapello_test::child_process first;
    ASSERT_TRUE(c.start_held(first, c.args(2), 1000, 2));
    ASSERT_TRUE(eventually([&] { return !read_file(c.control()).empty(); }));
    // The temporary name the saves of the first run once used.
    const std::string temporary = "f.bin.rapello.tmp." + std::to_string(first.pid());
    const std::string other_body = rapello_test::make_pattern(1 * mib, 56);
    rapello_test::resource_options named;
    named.extra_headers = "Content-Disposition: attachment; filename=\"" + temporary + "\"\r\n";
    rapello_test::fault_server other([&](const http_request& req, connection& conn) {
        serve_resource(req, conn, other_body, named);
    });
    rapello_test::run_options opts;
    opts.cwd = c.dir.path();
    const auto by_server = run_program({rapello_test::rapello_bin(), other.url("/dl")}, opts);
    ASSERT_EQ(by_server.status, 0) << by_server.err;
    const std::string renamed = "f.bin.rapello_tmp." + std::to_string(first.pid());
    EXPECT_NE(by_server.err.find("saving as '" + renamed + "'"), std::string::npos)
        << by_server.err;
    const auto typed =
        run_program({rapello_test::rapello_bin(), other.url("/dl"), c.dir.file(temporary)}, opts);
    ASSERT_EQ(typed.status, 0) << typed.err;

    // Its last save, as it ends, replaces the control file beside both.
    EXPECT_TRUE(first.send_signal(SIGTERM));
    EXPECT_EQ(first.wait(20).status, 143);
    EXPECT_TRUE(read_file(c.dir.file(renamed)) == other_body);
    EXPECT_TRUE(read_file(c.dir.file(temporary)) == other_body);
    EXPECT_NE(read_file(c.control()).find("rapello-control 1\n"), std::string::npos);
}

// A download whose control file would take the name of another one's
// output (typed as "g.rapello") leaves that output alone and goes on
// without a control file.
TEST(resume, an_output_at_the_control_files_name_is_no_orphan) {
    resource res;
    res.set(rapello_test::make_pattern(4 * mib, 57), "\"v\"", "");
    resume_case c(res);
    const std::string taken = c.dir.file("g.rapello");
    rapello_test::child_process first;
    ASSERT_TRUE(c.start_held(
        first, download_args(rapello_test::rapello_bin(), c.server.url("/f.bin"), taken, 2), 1000,
        2));
    ASSERT_TRUE(eventually([&] { return read_file(taken).size() >= 1000; }));
    const std::string other_body = rapello_test::make_pattern(1 * mib, 58);
    rapello_test::fault_server other([&](const http_request& req, connection& conn) {
        serve_resource(req, conn, other_body, {});
    });
    const auto r = run_program({rapello_test::rapello_bin(), other.url("/x"), c.dir.file("g")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(c.dir.file("g")) == other_body);
    EXPECT_NE(r.err.find("cannot create the control file '" + taken + "' (File exists)"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(first.send_signal(SIGTERM));
    EXPECT_EQ(first.wait(20).status, 143);
    ASSERT_TRUE(rapello_test::path_exists(taken));
    EXPECT_EQ(read_file(taken).compare(0, 1000, res.body, 0, 1000), 0);
}

// A control file that cannot be trusted proves nothing about the file
// beside it: the file is left as it is and the resource goes to the next
// free name.
TEST(resume, an_untrusted_control_file_leaves_the_file_alone) {
    const std::uint64_t size = 3 * mib;
    const std::string another_url =
        "rapello-control 1\nurl http://elsewhere/f.bin\neffective-url -\n"
        "size 3145728\netag -\nlast-modified -\nparts 3\npid 1\nwritten\n0-99\nend\n";
    const struct {
        const char* name;
        std::string control;
        const char* why;
    } cases[] = {
        {"garbage", "not a control file\n", "its control file is not usable"},
        {"empty", "", "its control file is not usable"},
        {"another URL", another_url, "its control file belongs to another URL"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        resource res;
        res.set(rapello_test::make_pattern(size, 48), "\"v\"", "");
        resume_case c(res);
        const std::string planted(size, 'x');
        rapello_test::write_file(c.dir.file("f.bin"), planted);
        rapello_test::write_file(c.control(), tc.control);
        const auto r = c.run(3);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(c.out(), planted);
        EXPECT_EQ(read_file(c.dir.file("f_1.bin")), res.body);
        EXPECT_NE(r.err.find("not resuming into '" + c.dir.file("f.bin") + "': " + tc.why),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(read_file(c.control()), tc.control);
        EXPECT_FALSE(rapello_test::path_exists(c.dir.file("f_1.bin.rapello")));
    }
}

// The file resumed into ends as the resource whatever its size: bytes the
// control file claims past the file's end (it was cut short since) are
// fetched again, and bytes past the resource's end are cut.
TEST(resume, the_file_is_the_resource_whatever_its_size_before) {
    const std::uint64_t size = 3 * mib;
    const std::uint64_t kept = mib;
    const struct {
        const char* name;
        std::uint64_t file_bytes;  // of the resource, then
        std::string tail;          // bytes that are not the resource's
        const char* claimed;
        const char* note;
    } cases[] = {
        {"cut short", kept, "", "0-3145727\n", "holds 1048576 bytes, fewer than"},
        {"longer", kept, std::string(size, 'x'), "0-1048575\n", ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        resource res;
        res.set(rapello_test::make_pattern(size, 49), "\"v\"", "");
        resume_case c(res);
        rapello_test::write_file(c.dir.file("f.bin"), res.body.substr(0, tc.file_bytes) + tc.tail);
        rapello_test::write_file(c.control(), "rapello-control 1\nurl " + c.server.url("/f.bin") +
                                                  "\neffective-url -\nsize 3145728\netag \"v\"\n"
                                                  "last-modified -\nparts 3\npid 1\nwritten\n" +
                                                  tc.claimed + "end\n");
        const auto r = c.run(3);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(c.out(), res.body);
        EXPECT_NE(r.err.find(tc.note), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("(1048576 bytes) from an earlier run"), std::string::npos) << r.err;
        // Said before the transfer too.
        EXPECT_NE(r.err.find("rapello: resuming: 1.0 MiB of 3.0 MiB already in '" +
                             c.dir.file("f.bin") + "'\n"),
                  std::string::npos)
            << r.err;
        for (const auto& [range, if_range] : resumed_ranges_after(c.server, 0, 3))
            EXPECT_GE(first_of(range), kept) << range;
    }
}

// A control file whose output was deleted describes nothing: the new
// download replaces it without a word, and none is left after success.
TEST(resume, an_orphaned_control_file_is_replaced) {
    const std::uint64_t size = 3 * mib;
    resource res;
    res.set(rapello_test::make_pattern(size, 50), "\"v\"", "");
    resume_case c(res);
    rapello_test::write_file(c.control(),
                             "rapello-control 1\nurl " + c.server.url("/f.bin") +
                                 "\neffective-url -\nsize 3145728\netag \"v\"\n"
                                 "last-modified -\nparts 3\npid 1\nwritten\n0-3145727\nend\n");
    const auto r = c.run(3);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(c.out(), res.body);
    EXPECT_EQ(r.err.find("File exists"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("from an earlier run"), std::string::npos) << r.err;
    EXPECT_FALSE(rapello_test::path_exists(c.control()));
}

}  // namespace
}  // namespace rapello_e2e
