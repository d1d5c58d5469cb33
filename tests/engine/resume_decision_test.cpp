// Whether a run resumes into a file an earlier run left, from what was found
// there: only the user's own pair of files, with a record that fits.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "rapello/resume.h"

namespace {

using rapello::decide_resume;
using rapello::resume_facts;

constexpr char kUrl[] = "http://host/f.bin";

// A record of a resource of `size` bytes (1000 unless given) with bytes
// 0-299 written.
std::string control_text(const std::string& url = kUrl, const std::string& written = "0-299\n",
                         const char* size = "1000") {
    return "rapello-control 1\nurl " + url + "\neffective-url -\nsize " + size +
           "\netag \"v\"\nlast-modified -\nparts 2\npid 7\nwritten\n" + written + "end\n";
}

// The user's own file of 300 bytes and a control file made for them alone.
resume_facts ours() {
    resume_facts f;
    f.output.regular = true;
    f.output.size = 300;
    f.control.regular = true;
    f.control.size = 100;
    f.control_text = control_text();
    return f;
}

std::string many_intervals(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += std::to_string(2 * i) + "-" + std::to_string(2 * i) + "\n";
    return text;
}

TEST(resume_decision, only_the_users_own_files_with_a_fitting_record_are_resumed) {
    enum class verdict { resume, left_alone };
    const struct {
        const char* name;
        void (*change)(resume_facts&);
        verdict expected;
        const char* why;  // a part of the reason given
        std::uint64_t kept = 300;
    } cases[] = {
        {"the user's own pair", [](resume_facts&) {}, verdict::resume, ""},
        {"output of another user", [](resume_facts& f) { f.output.owned = false; },
         verdict::left_alone, "it belongs to another user"},
        {"output writable by all", [](resume_facts& f) { f.output.other_writable = true; },
         verdict::left_alone, "it can be written by every user"},
        {"output writable by the user's own group",
         [](resume_facts& f) { f.output.group_writable = true; }, verdict::resume, ""},
        {"output writable by another group",
         [](resume_facts& f) {
             f.output.group_writable = true;
             f.output.own_group = false;
         },
         verdict::left_alone, "it can be written by its group"},
        {"output a FIFO or folder", [](resume_facts& f) { f.output.regular = false; },
         verdict::left_alone, "it is not a regular file"},
        {"control file of another user", [](resume_facts& f) { f.control.owned = false; },
         verdict::left_alone, "its control file belongs to another user"},
        {"control file writable by the user's group",
         [](resume_facts& f) { f.control.group_writable = true; }, verdict::left_alone,
         "its control file can be written by its group"},
        {"control file writable by all", [](resume_facts& f) { f.control.other_writable = true; },
         verdict::left_alone, "its control file can be written by every user"},
        {"control file unreadable", [](resume_facts& f) { f.control_error = EACCES; },
         verdict::left_alone, "its control file cannot be read (Permission denied)"},
        {"control file a link", [](resume_facts& f) { f.control_error = ELOOP; },
         verdict::left_alone, "its control file cannot be read"},
        {"control file a FIFO", [](resume_facts& f) { f.control.regular = false; },
         verdict::left_alone, "its control file is not a regular file"},
        {"control file empty", [](resume_facts& f) { f.control_text.clear(); }, verdict::left_alone,
         "its control file is not usable (empty file)"},
        {"control file garbage", [](resume_facts& f) { f.control_text = "garbage\n"; },
         verdict::left_alone, "its control file is not usable"},
        {"another URL",
         [](resume_facts& f) { f.control_text = control_text("http://other/f.bin"); },
         verdict::left_alone, "its control file belongs to another URL"},
        {"the same URL with other credentials",
         [](resume_facts& f) { f.control_text = control_text("http://u:p@host/f.bin"); },
         verdict::resume, ""},
        {"too many intervals",
         [](resume_facts& f) {
             f.control_text = control_text(kUrl, many_intervals(10001), "30000");
         },
         verdict::left_alone, "more than 10000 intervals"},
        {"intervals past the file's size", [](resume_facts& f) { f.output.size = 120; },
         verdict::resume, "it holds 120 bytes, fewer than its control file claims", 120},
        {"an empty file and a full record",
         [](resume_facts& f) {
             f.output.size = 0;
             f.control_text = control_text(kUrl, "0-999\n");
         },
         verdict::resume, "it holds 0 bytes", 0},
        {"a file longer than the record", [](resume_facts& f) { f.output.size = 5000; },
         verdict::resume, ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        resume_facts facts = ours();
        tc.change(facts);
        const rapello::resume_decision d = decide_resume(facts, "http://user:secret@host/f.bin");
        EXPECT_EQ(d.resume, tc.expected == verdict::resume);
        EXPECT_NE(d.why.find(tc.why), std::string::npos) << d.why;
        if (tc.expected == verdict::resume) {
            ASSERT_TRUE(d.record.has_value());
            EXPECT_EQ(d.record->map.written_bytes(), tc.kept);
            // Nothing claimed lies beyond what the file holds.
            for (const rapello::interval& bytes : d.record->map.written())
                EXPECT_LT(bytes.last, facts.output.size);
            if (std::string(tc.why).empty()) {
                EXPECT_TRUE(d.why.empty()) << d.why;
            }
        } else {
            EXPECT_FALSE(d.record.has_value());
            EXPECT_FALSE(d.why.empty());
        }
    }
}

}  // namespace
