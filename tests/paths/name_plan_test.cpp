// The names of a list's files, planned before the first byte.
#include "rapello/name_plan.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace rapello {
namespace {

TEST(name_plan, no_two_files_get_one_path_and_the_list_order_keeps_the_plain_one) {
    const struct {
        const char* what;
        std::vector<name_wish> wishes;
        std::vector<std::string> paths;
    } cases[] = {
        {"different names stay as they are",
         {{"", "", "http://a/x.iso"},
          {"", "", "http://b/y.iso"},
          {"dl", "given.bin", "http://c/z"}},
         {"x.iso", "y.iso", "dl/given.bin"}},
        {"the same name from two URLs: numbered before the extension",
         {{"", "", "http://a/f.tar.gz"},
          {"", "", "http://b/f.tar.gz"},
          {"", "", "http://c/f.tar.gz"}},
         {"f.tar.gz", "f.tar_1.gz", "f.tar_2.gz"}},
        {"a later file's plain name is its own, an earlier one's second name goes past it",
         {{"", "", "http://a/f.bin"}, {"", "", "http://b/f.bin"}, {"", "f_1.bin", "http://c/q"}},
         {"f.bin", "f_2.bin", "f_1.bin"}},
        {"a name the list gives and a server's name meet as one path",
         {{"", "", "http://a/f"}, {"", "f", "http://b/other"}},
         {"f", "f_1"}},
        {"one path however it is written",
         {{"dl", "f", "http://a/1"},
          {"dl/", "f", "http://a/2"},
          {"./dl/sub/..", "f", "http://a/3"}},
         {"dl/f", "dl/f_1", "./dl/sub/../f_2"}},
        {"the same name in other folders is no clash",
         {{"a", "", "http://h/f"}, {"b", "", "http://h/f"}, {"", "", "http://h/f"}},
         {"a/f", "b/f", "f"}},
        {"the URL's last segment as a single download takes it, index.html for none",
         {{"", "", "http://h/dir/"}, {"", "", "http://h/"}, {"", "", "http://h/a%20b?q=1"}},
         {"index.html", "index_1.html", "a b"}},
        {"a given name is cleaned as a single download cleans it",
         {{"", "a:b", "http://h/1"}, {"", "a_b", "http://h/2"}},
         {"a_b", "a_b_1"}},
        {"the same URL twice", {{"", "", "http://h/f"}, {"", "", "http://h/f"}}, {"f", "f_1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const name_plan plan(c.wishes);
        ASSERT_EQ(plan.size(), c.paths.size());
        for (std::size_t i = 0; i < c.paths.size(); ++i) EXPECT_EQ(plan.path(i), c.paths[i]) << i;
        // The same list, the same plan: the next run finds its files again.
        const name_plan again(c.wishes);
        for (std::size_t i = 0; i < c.paths.size(); ++i) EXPECT_EQ(again.path(i), plan.path(i));
    }
}

TEST(name_plan, a_name_learned_from_the_server_never_takes_another_files_path) {
    name_plan plan({{"", "", "http://h/get?id=1"},
                    {"", "", "http://h/get?id=2"},
                    {"", "", "http://h/report.pdf"},
                    {"", "", "http://h/data.csv"}});
    EXPECT_EQ(plan.path(0), "get");
    EXPECT_EQ(plan.path(1), "get_1");
    // Its own path again: nothing moves.
    EXPECT_EQ(plan.reserve(0, "get"), "get");
    // Another file's planned path: the next free variant of it.
    EXPECT_EQ(plan.reserve(0, "report.pdf"), "report_1.pdf");
    EXPECT_EQ(plan.path(0), "report_1.pdf");
    EXPECT_EQ(plan.path(2), "report.pdf");
    // What file 0 gave up is still file 1's plain name: another file goes
    // past it, file 1 may take it.
    EXPECT_EQ(plan.reserve(3, "get"), "get_2");
    EXPECT_EQ(plan.reserve(1, "get"), "get");
    // A path given up by the only file that wished for it is free again.
    EXPECT_EQ(plan.reserve(2, "final.pdf"), "final.pdf");
    EXPECT_EQ(plan.reserve(3, "report.pdf"), "report.pdf");
    // A name reserved is taken as well as one planned.
    EXPECT_EQ(plan.reserve(1, "final.pdf"), "final_1.pdf");
    // Cleaned as the file's folder would take it.
    EXPECT_EQ(plan.reserve(1, "x:y"), "x_y");
}

TEST(name_plan, reservations_from_many_threads_never_meet) {
    std::vector<name_wish> wishes;
    for (int i = 0; i < 64; ++i)
        wishes.push_back({"dl", "", "http://h/get?id=" + std::to_string(i)});
    name_plan plan(wishes);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&plan, t] {
            for (std::size_t i = static_cast<std::size_t>(t); i < 64; i += 8)
                plan.reserve(i, "same.bin");
        });
    }
    for (std::thread& t : threads) t.join();
    std::set<std::string> paths;
    for (std::size_t i = 0; i < 64; ++i) paths.insert(plan.path(i));
    EXPECT_EQ(paths.size(), 64u);
    EXPECT_EQ(paths.count("dl/same.bin"), 1u);
    EXPECT_EQ(paths.count("dl/same_63.bin"), 1u);
}

TEST(name_plan, path_keys) {
    EXPECT_EQ(path_key("f"), "f");
    EXPECT_EQ(path_key("./f"), "f");
    EXPECT_EQ(path_key("a//b/../f"), "a/f");
    EXPECT_EQ(path_key("."), "");
    EXPECT_NE(path_key("F"), path_key("f"));  // case tells names apart here
}

}  // namespace
}  // namespace rapello
