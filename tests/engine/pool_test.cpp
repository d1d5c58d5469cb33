// A run of several files shares one pool of connections: the budget goes
// to the files that would take longest, never past the caps, and one
// file's kept-alive connections serve the next.
#include "rapello/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine_run.h"
#include "fault_server.h"
#include "files.h"
#include "rapello/engine.h"
#include "socket.h"
#include "test_settings.h"

namespace rapello {
namespace {

using rapello_test::connection;
using rapello_test::http_request;
using rapello_test::serve_resource;

constexpr std::uint64_t mib = 1048576;

// --- the policy ------------------------------------------------------------------------

struct file_case {
    const char* host;
    int wanted;
    int open;
    double seconds_left;  // < 0: not known
};

TEST(pool_policy, the_budget_goes_to_the_files_that_would_take_longest) {
    struct {
        const char* name;
        pool_limits limits;
        std::vector<file_case> files;
        std::vector<int> targets;
    } cases[] = {
        {"one file, held to the host's cap", {16, 8}, {{"a", 20, 0, -1}}, {8}},
        {"one file that wants fewer", {16, 8}, {{"a", 3, 0, -1}}, {3}},
        {"two files of one host, nothing known yet: shared evenly",
         {16, 8},
         {{"a", 8, 0, -1}, {"a", 8, 0, -1}},
         {4, 4}},
        {"two hosts: each up to its cap", {16, 8}, {{"a", 10, 0, -1}, {"b", 10, 0, -1}}, {8, 8}},
        {"the run's total before the hosts' caps",
         {10, 8},
         {{"a", 10, 0, -1}, {"b", 10, 0, -1}},
         {5, 5}},
        // 2 open and 30 s left counts as 20 s with 3, 15 s with 4: the
        // slow one gets connections until it would end with the others.
        {"the slowest by time left first",
         {8, 8},
         {{"a", 8, 2, 30}, {"a", 8, 2, 10}, {"a", 8, 2, 10}},
         {4, 2, 2}},
        {"a file just joined counts as the longest",
         {6, 8},
         {{"a", 8, 2, 40}, {"a", 8, 0, -1}},
         {3, 3}},
        {"more files than the total: one each",
         {2, 8},
         {{"a", 4, 0, -1}, {"a", 4, 0, -1}, {"a", 4, 0, -1}},
         {1, 1, 1}},
        {"a small file wants one, the rest go to the large one",
         {16, 8},
         {{"a", 1, 1, 0.1}, {"a", 8, 3, 5}},
         {1, 7}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        pool_policy policy(tc.limits);
        std::vector<int> ids;
        for (const file_case& f : tc.files) ids.push_back(policy.join(f.host, f.wanted));
        for (std::size_t i = 0; i < ids.size(); ++i)
            policy.report(ids[i], tc.files[i].open, tc.files[i].seconds_left);
        std::vector<int> targets;
        for (const int id : ids) targets.push_back(policy.target(id));
        EXPECT_EQ(targets, tc.targets);
        int sum = 0;
        std::map<std::string, int> on_host;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            sum += targets[i];
            on_host[tc.files[i].host] += targets[i];
        }
        if (ids.size() <= static_cast<std::size_t>(tc.limits.total)) {
            EXPECT_LE(sum, tc.limits.total);
            for (const auto& [host, n] : on_host) EXPECT_LE(n, tc.limits.per_host) << host;
        }
    }
}

TEST(pool_policy, a_file_that_leaves_gives_its_connections_to_the_slowest) {
    pool_policy policy({6, 6});
    const int fast = policy.join("h", 4);
    const int slow = policy.join("h", 4);
    const int middle = policy.join("h", 4);
    policy.report(fast, 2, 1);
    policy.report(slow, 2, 90);
    policy.report(middle, 2, 20);
    EXPECT_EQ(policy.target(slow), 4);
    EXPECT_EQ(policy.target(middle), 1);
    EXPECT_EQ(policy.target(fast), 1);
    // The slow one is at what it wants: the fast one's go to the middle one.
    policy.leave(fast);
    EXPECT_EQ(policy.target(slow), 4);
    EXPECT_EQ(policy.target(middle), 2);
    EXPECT_EQ(policy.target(fast), 0);
    EXPECT_FALSE(policy.may_open(fast, 0));
}

TEST(pool_policy, no_file_opens_past_its_target_nor_the_caps) {
    struct {
        const char* name;
        pool_limits limits;
        std::vector<file_case> files;  // the first is the one asking
        int open;                      // what the first has open when it asks
        bool may;
    } cases[] = {
        {"below its target and the caps", {16, 8}, {{"a", 4, 1, -1}}, 1, true},
        {"at its target", {16, 8}, {{"a", 2, 2, -1}}, 2, false},
        // Its target shrank while it had more open: it opens none until
        // they have ended below it.
        {"above a target that shrank", {4, 4}, {{"a", 4, 3, 1}, {"a", 4, 1, 30}}, 2, false},
        {"the host full with the others' connections",
         {16, 4},
         {{"a", 4, 0, -1}, {"a", 4, 4, 30}},
         0,
         false},
        {"the run full with another host's", {4, 4}, {{"a", 4, 0, -1}, {"b", 4, 4, 30}}, 0, false},
        {"another host's do not count for the host",
         {16, 4},
         {{"a", 4, 1, -1}, {"b", 4, 4, 30}},
         1,
         true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        pool_policy policy(tc.limits);
        std::vector<int> ids;
        for (const file_case& f : tc.files) ids.push_back(policy.join(f.host, f.wanted));
        for (std::size_t i = 0; i < ids.size(); ++i)
            policy.report(ids[i], tc.files[i].open, tc.files[i].seconds_left);
        EXPECT_EQ(policy.may_open(ids[0], tc.open), tc.may);
    }
}

TEST(pool_policy, idle_connections_count_in_the_caps) {
    struct {
        const char* name;
        pool_limits limits;
        std::vector<file_case> files;  // the first is the one asking
        std::vector<int> held;         // what each file's share holds open
        std::vector<std::pair<std::string, int>> parked;
        int open;
        bool may;
    } cases[] = {
        {"the others' idle ones fill the host",
         {16, 4},
         {{"a", 4, 0, -1}, {"a", 4, 1, 30}},
         {0, 4},
         {},
         0,
         false},
        {"room beside the others' idle ones",
         {16, 4},
         {{"a", 4, 0, -1}, {"a", 4, 1, 30}},
         {0, 3},
         {},
         0,
         true},
        {"kept for files to come", {16, 4}, {{"a", 4, 1, -1}}, {1}, {{"a", 3}}, 1, false},
        {"another host's kept ones fill the run",
         {4, 4},
         {{"a", 4, 0, -1}},
         {0},
         {{"b", 4}},
         0,
         false},
        {"its own idle one serves it, the host full",
         {16, 3},
         {{"a", 4, 1, -1}, {"a", 4, 2, 30}},
         {2, 2},
         {},
         1,
         true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        pool_policy policy(tc.limits);
        std::vector<int> ids;
        for (const file_case& f : tc.files) ids.push_back(policy.join(f.host, f.wanted));
        for (std::size_t i = 0; i < ids.size(); ++i) {
            policy.report(ids[i], tc.files[i].open, tc.files[i].seconds_left);
            policy.held(ids[i], tc.held[i]);
        }
        for (const auto& [host, sockets] : tc.parked) policy.parked(host, sockets);
        EXPECT_EQ(policy.may_open(ids[0], tc.open), tc.may);
    }
}

// --- runs through one pool -------------------------------------------------------------

// Lines of several runs' traces in one order, each named by its file.
class shared_log {
public:
    class sink final : public trace_sink {
    public:
        sink(shared_log& log, std::string name) : log_(log), name_(std::move(name)) {}
        void line(std::string_view text) override { log_.add(name_ + ": " + std::string(text)); }

    private:
        shared_log& log_;
        std::string name_;
    };
    void add(const std::string& line) {
        const std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(line);
    }
    std::vector<std::string> lines() const {
        const std::lock_guard<std::mutex> lock(mu_);
        return lines_;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

// One file of a list, run as the list's runner runs it: joined to the
// pool, probed, fetched, its grant left once its handles are gone.
struct pooled_file {
    download_outcome run(connection_pool& pool, const std::string& url, int parts,
                         trace_sink* sink = nullptr) {
        return run(pool.join(url, parts, &stop), url, parts, sink);
    }
    download_outcome run(std::unique_ptr<pool_grant> joined, const std::string& url, int parts,
                         trace_sink* sink = nullptr) {
        const int fd = sys::create_new(path);
        transfer_settings settings;
        settings.limits = rapello_test::fast_limits();
        settings.trace = sink;
        download_outcome outcome;
        {
            const std::unique_ptr<pool_grant> grant = std::move(joined);
            grant->attach(settings);
            resource_download download(settings);
            if (download.probe(url, &stop, parts).what != probe_result::status::ok) {
                outcome = download.probe_failure(&stop);
            } else {
                download_request request;
                request.url = url;
                request.file = fd;
                request.parts = parts;
                request.transfer = settings;
                request.stop = &stop;
                request.wake_fd = wake.engine_fd();
                outcome = download.fetch(request, observer);
            }
        }
        sys::close_file(fd);
        return outcome;
    }
    std::string file() const { return rapello_test::read_file(path); }

    rapello_test::scoped_temp_dir dir;
    std::string path = dir.file("out");
    std::atomic<int> stop{0};
    rapello_test::net::wake_signal wake;
    recording_observer observer;
};

// A server of several resources ("/0", "/1", ...) that says which
// connection each request came on and how many answers were under way at
// once, for each resource and in all. An answer counts from its request
// until its last byte went out or the client closed its connection, which
// the pause between chunks watches for.
struct counting_server {
    // pauses: between the chunks of each resource's answers.
    counting_server(std::vector<std::string> bodies, std::vector<std::chrono::milliseconds> pauses)
        : bodies_(std::move(bodies)),
          pauses_(std::move(pauses)),
          server([this](const http_request& req, connection& conn) {
              const std::size_t which = std::stoul(req.target.substr(1));
              {
                  const std::lock_guard<std::mutex> lock(mu);
                  connection_ids.insert(req.connection_id);
                  ++requests;
                  most_at_once = std::max(most_at_once, ++at_once);
                  most_of[which] = std::max(most_of[which], ++at_once_of[which]);
              }
              rapello_test::resource_options opts;
              opts.chunk = 64 * 1024;
              const std::chrono::milliseconds pause = pauses_[which];
              const std::string range = req.header("Range");
              const std::uint64_t size = bodies_[which].size();
              const std::uint64_t length = range.empty() ? size : bytes_asked(range, size).length();
              // Never after the last byte: what the client sends then is
              // its next request on the connection.
              opts.pace = [pause, length](connection& c, std::uint64_t, std::uint64_t sent) {
                  return pause.count() == 0 || sent >= length || !c.wait_peer_close(pause);
              };
              serve_resource(req, conn, bodies_[which], opts);
              const std::lock_guard<std::mutex> lock(mu);
              --at_once;
              --at_once_of[which];
          }) {}
    std::string url(std::size_t i) const {
        return "http://127.0.0.1:" + std::to_string(server.port()) + "/" + std::to_string(i);
    }

    std::vector<std::string> bodies_;
    std::vector<std::chrono::milliseconds> pauses_;
    std::mutex mu;
    std::set<int> connection_ids;
    int requests = 0;
    int at_once = 0;
    int most_at_once = 0;
    std::map<std::size_t, int> at_once_of;
    std::map<std::size_t, int> most_of;
    rapello_test::fault_server server;
};

TEST(pool, files_one_after_another_ask_on_the_same_kept_alive_connection) {
    std::vector<std::string> bodies;
    for (unsigned i = 0; i < 4; ++i)
        bodies.push_back(rapello_test::make_pattern(64 * 1024, 40 + i));
    counting_server served(bodies, std::vector<std::chrono::milliseconds>(bodies.size()));
    connection_pool pool({16, 8});
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        pooled_file f;
        const download_outcome outcome = f.run(pool, served.url(i), 5);
        ASSERT_EQ(outcome.kind, outcome_kind::complete) << failure_text(outcome);
        EXPECT_EQ(f.file(), bodies[i]);
    }
    const std::lock_guard<std::mutex> lock(served.mu);
    EXPECT_EQ(served.requests, 4);
    EXPECT_EQ(served.connection_ids.size(), 1u);
    EXPECT_EQ(pool.open_now(), 0);
}

TEST(pool, files_at_once_never_pass_the_caps) {
    // Three files of four parts each against a budget of five: without the
    // pool they would have twelve answers under way at once.
    std::vector<std::string> bodies;
    for (unsigned i = 0; i < 3; ++i) bodies.push_back(rapello_test::make_pattern(4 * mib, 50 + i));
    counting_server served(bodies, std::vector<std::chrono::milliseconds>(
                                       bodies.size(), std::chrono::milliseconds(2)));
    const pool_limits limits{5, 5};
    connection_pool pool(limits);
    std::vector<std::unique_ptr<pooled_file>> files;
    for (std::size_t i = 0; i < bodies.size(); ++i)
        files.push_back(std::make_unique<pooled_file>());
    std::vector<download_outcome> outcomes(bodies.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < bodies.size(); ++i)
        threads.emplace_back([&, i] { outcomes[i] = files[i]->run(pool, served.url(i), 4); });
    for (std::thread& t : threads) t.join();
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        ASSERT_EQ(outcomes[i].kind, outcome_kind::complete) << failure_text(outcomes[i]);
        EXPECT_EQ(files[i]->file(), bodies[i]);
    }
    EXPECT_LE(pool.most_open(), limits.total);
    const std::lock_guard<std::mutex> lock(served.mu);
    EXPECT_LE(served.most_at_once, limits.per_host);
}

TEST(pool, a_finished_files_connections_go_to_the_one_still_running) {
    // A short, fast file and a long, slow one share a budget of four: two
    // each, until the short one ends and the long one takes all four. Both
    // join before either asks, so each starts with two.
    const std::vector<std::string> bodies = {rapello_test::make_pattern(4 * mib, 61),
                                             rapello_test::make_pattern(16 * mib, 62)};
    counting_server served(bodies, {std::chrono::milliseconds(5), std::chrono::milliseconds(10)});
    connection_pool pool({4, 4});
    shared_log log;
    shared_log::sink short_sink(log, "short");
    shared_log::sink long_sink(log, "long");
    pooled_file short_file;
    pooled_file long_file;
    std::unique_ptr<pool_grant> long_grant = pool.join(served.url(1), 4);
    std::unique_ptr<pool_grant> short_grant = pool.join(served.url(0), 4);
    ASSERT_EQ(long_grant->target(), 2);
    ASSERT_EQ(short_grant->target(), 2);
    download_outcome long_outcome;
    std::thread long_run(
        [&] { long_outcome = long_file.run(std::move(long_grant), served.url(1), 4, &long_sink); });
    const download_outcome short_outcome =
        short_file.run(std::move(short_grant), served.url(0), 4, &short_sink);
    log.add("short: left the pool");
    long_run.join();
    ASSERT_EQ(short_outcome.kind, outcome_kind::complete) << failure_text(short_outcome);
    ASSERT_EQ(long_outcome.kind, outcome_kind::complete) << failure_text(long_outcome);
    EXPECT_EQ(short_file.file(), bodies[0]);
    EXPECT_EQ(long_file.file(), bodies[1]);

    const std::vector<std::string> lines = log.lines();
    const auto left = std::find(lines.begin(), lines.end(), "short: left the pool");
    ASSERT_NE(left, lines.end());
    const auto line_with = [&](auto from, const std::string& words) {
        return std::find_if(from, lines.end(), [&](const std::string& l) {
            return l.find(words) != std::string::npos;
        });
    };
    // Two of the long file's parts waited ...
    EXPECT_LT(line_with(lines.begin(), "long: #3 pool-wait: the pool grants 2"), left);
    EXPECT_LT(line_with(lines.begin(), "long: #4 pool-wait: the pool grants 2"), left);
    // ... until the short one left: then its grant rose to the whole
    // budget, and its idle connections took the work that waited.
    EXPECT_NE(line_with(left, "long: pool: 4 connections granted"), lines.end());
    EXPECT_NE(std::find_if(left, lines.end(),
                           [](const std::string& l) {
                               return l.rfind("long: #", 0) == 0 &&
                                      l.find(" take-missing: ") != std::string::npos;
                           }),
              lines.end());
    const std::lock_guard<std::mutex> lock(served.mu);
    EXPECT_LE(served.most_at_once, 4);
    EXPECT_EQ(served.most_of[1], 4);
}

TEST(pool, a_finished_files_connections_go_to_the_slowest_of_the_others) {
    // Three files share five connections. The short one, on one
    // connection, ends first, once the others' speeds are known: the slow
    // one would then take about four times as long as the middle one, and
    // takes what the short one leaves.
    const std::vector<std::string> bodies = {rapello_test::make_pattern(6 * mib, 71),
                                             rapello_test::make_pattern(40 * mib, 72),
                                             rapello_test::make_pattern(24 * mib, 73)};
    counting_server served(bodies, {std::chrono::milliseconds(10), std::chrono::milliseconds(5),
                                    std::chrono::milliseconds(20)});
    connection_pool pool({5, 5});
    shared_log log;
    const char* names[] = {"short", "middle", "slow"};
    std::vector<std::unique_ptr<shared_log::sink>> sinks;
    std::vector<std::unique_ptr<pooled_file>> files;
    std::vector<std::unique_ptr<pool_grant>> grants(3);
    for (std::size_t i = 0; i < 3; ++i) {
        sinks.push_back(std::make_unique<shared_log::sink>(log, names[i]));
        files.push_back(std::make_unique<pooled_file>());
    }
    // Joined before any asks: two each for the long ones, one for the short.
    for (const std::size_t i : {2u, 1u, 0u}) grants[i] = pool.join(served.url(i), 4);
    ASSERT_EQ(grants[0]->target(), 1);
    std::vector<download_outcome> outcomes(3);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < 3; ++i)
        threads.emplace_back([&, i] {
            outcomes[i] = files[i]->run(std::move(grants[i]), served.url(i), 4, sinks[i].get());
            log.add(std::string(names[i]) + ": left the pool");
        });
    for (std::thread& t : threads) t.join();
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(outcomes[i].kind, outcome_kind::complete) << failure_text(outcomes[i]);
        EXPECT_EQ(files[i]->file(), bodies[i]);
    }
    const std::vector<std::string> lines = log.lines();
    const auto left = std::find(lines.begin(), lines.end(), "short: left the pool");
    const auto middle_left = std::find(lines.begin(), lines.end(), "middle: left the pool");
    ASSERT_LT(left, middle_left);
    // From the short one's end to the middle one's, the slow one is granted
    // all it wants, the middle one never more than two.
    const auto granted = [&](const char* name, const std::set<int>& counts) {
        return std::find_if(left, middle_left, [&](const std::string& l) {
            for (const int n : counts)
                if (l.rfind(
                        std::string(name) + ": pool: " + std::to_string(n) + " connections granted",
                        0) == 0)
                    return true;
            return false;
        });
    };
    EXPECT_NE(granted("slow", {4}), middle_left);
    EXPECT_EQ(granted("middle", {3, 4}), middle_left);
    const std::lock_guard<std::mutex> lock(served.mu);
    EXPECT_LE(served.most_at_once, 5);
}

}  // namespace
}  // namespace rapello
