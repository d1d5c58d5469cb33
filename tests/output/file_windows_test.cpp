// The Windows file operations: handles from CreateFileW behind C runtime
// descriptors, positioned writes through OVERLAPPED offsets, whole-file
// locks held per handle, and renames that replace.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "files.h"
#include "pattern.h"
#include "rapello/file_system.h"

namespace rapello {
namespace {

using rapello_test::read_file;
using rapello_test::scoped_temp_dir;
using rapello_test::write_file;

// 2^32, the first offset that needs the high half of a 64-bit offset.
constexpr std::uint64_t k4g = std::uint64_t{1} << 32;

// Closes the descriptor when the test ends, whichever way.
class descriptor {
public:
    // Takes over fd, which may be the -1 of a failed open; such a value is kept for the test to
    // check and is not closed.
    explicit descriptor(int fd) : fd_(fd) {}
    ~descriptor() { close(); }
    // A copy would close the same number twice, and the second close could hit a file opened in
    // the meantime.
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    int get() const { return fd_; }
    // Tests call this early and the destructor calls it again; setting fd_ to -1 turns the second
    // call into nothing.
    void close() {
        if (fd_ >= 0) sys::close_file(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// length bytes of the file from offset on, read by the C++ library.
std::string read_at(const std::string& path, std::uint64_t offset, std::size_t length) {
    // Opens the file by name, in some tests while a descriptor for it is still open, so that
    // descriptor's handle must share access for this to work.
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string back(length, '\0');
    // A short read gives a marker text instead of partial data, so the caller's comparison fails
    // with a readable reason.
    if (!in.read(&back[0], static_cast<std::streamsize>(length))) return "(short read)";
    return back;
}

TEST(windows_files, create_new_refuses_every_existing_name) {
    scoped_temp_dir dir;
    write_file(dir.file("file"), "keep");
    std::filesystem::create_directory(dir.file("folder"));
    for (const char* name : {"file", "folder"}) {
        SCOPED_TRACE(name);
        // Cleared on each pass, or the EEXIST left by the first name could satisfy the check for
        // the second.
        errno = 0;
        EXPECT_EQ(sys::create_new(dir.file(name)), -1);
        EXPECT_EQ(errno, EEXIST);
    }
    EXPECT_EQ(read_file(dir.file("file")), "keep");

    descriptor fresh(sys::create_new(dir.file("new")));
    ASSERT_GE(fresh.get(), 0) << "errno " << errno;
    ASSERT_EQ(sys::write_some(fresh.get(), "a\nb", 3), 3);
    sys::file_facts facts;
    ASSERT_EQ(sys::describe(fresh.get(), facts), 0);
    EXPECT_TRUE(facts.regular);
    EXPECT_FALSE(facts.directory);
    // Text mode would have stored the newline as two bytes and made this 4.
    EXPECT_EQ(facts.size, 3u);
    fresh.close();
    // Binary: no line end is translated.
    EXPECT_EQ(read_file(dir.file("new")), "a\nb");
}

TEST(windows_files, positioned_writes_land_past_four_gibibytes) {
    scoped_temp_dir dir;
    const std::string path = dir.file("big");
    descriptor fd(sys::create_new(path));
    ASSERT_GE(fd.get(), 0) << "errno " << errno;
    const struct {
        std::uint64_t offset;
        std::vector<std::size_t> pieces;
    } cases[] = {
        {(k4g >> 1) + 5, {5000}},
        // The pieces cross the 4 GiB line: the high half of the offset must
        // move along with the low one.
        {k4g - 3, {2, 7, 4096}},
        {5 * k4g + 1048573, {1, 65536, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        std::size_t total = 0;
        for (std::size_t length : c.pieces) total += length;
        // The seed is the low 32 bits of the offset and differs from case to case; 5 * k4g +
        // 1048573 gives 1048573.
        const std::string data = rapello_test::make_pattern(total, static_cast<unsigned>(c.offset));
        std::vector<sys::io_piece> pieces;
        std::size_t at = 0;
        for (std::size_t length : c.pieces) {
            // Pieces only point into data and follow one another without gaps, so data has to live
            // until the write is done.
            pieces.push_back({data.data() + at, length});
            at += length;
        }
        // One call has to write all the pieces back to back and return their sum. From k4g - 3,
        // the piece of 2 bytes ends before the 4 GiB line and the piece of 7 crosses it.
        ASSERT_EQ(sys::positioned_write(fd.get(), pieces.data(), static_cast<int>(pieces.size()),
                                        c.offset),
                  static_cast<std::int64_t>(total));
        EXPECT_EQ(read_at(path, c.offset, total), data);
    }
    sys::file_facts facts;
    ASSERT_EQ(sys::describe(fd.get(), facts), 0);
    // The last case lies furthest out and so sets the size; 65540 is its 1 + 65536 + 3 bytes.
    EXPECT_EQ(facts.size, 5 * k4g + 1048573 + 65540);
    // Cut back to the end of the write across the 4 GiB line, which stays.
    ASSERT_EQ(sys::truncate_file(fd.get(), k4g + 4100), 0);
    ASSERT_EQ(sys::describe(fd.get(), facts), 0);
    EXPECT_EQ(facts.size, k4g + 4100);
    EXPECT_EQ(sys::sync_all(fd.get()), 0);
    fd.close();
    // The 4103 bytes are the 3 before the 4 GiB line and the 4100 after it. That case wrote 2 + 7
    // + 4096 = 4105 bytes, so the cut took its last two, and the comparison relies on a shorter
    // pattern with the same seed being the start of a longer one.
    EXPECT_EQ(read_at(path, k4g - 3, 4103),
              rapello_test::make_pattern(4103, static_cast<unsigned>(k4g - 3)));
}

TEST(windows_files, a_second_descriptor_cannot_lock_until_the_first_is_closed) {
    scoped_temp_dir dir;
    const std::string path = dir.file("locked");
    write_file(path, "data");
    descriptor first(sys::open_existing(path, true));
    // Opening the file a second time must succeed: it is the lock, not the open, that keeps others
    // out.
    descriptor second(sys::open_existing(path, true));
    ASSERT_GE(first.get(), 0) << "errno " << errno;
    ASSERT_GE(second.get(), 0) << "errno " << errno;

    ASSERT_EQ(sys::lock_exclusive(first.get()), 0) << "errno " << errno;
    errno = 0;
    // The lock belongs to the handle, so it is refused even within one process. The call must
    // return at once; if it waited, the test would hang, since first is closed only further down.
    EXPECT_EQ(sys::lock_exclusive(second.get()), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);

    // Nothing unlocks explicitly: closing the descriptor is what releases the lock.
    first.close();
    EXPECT_EQ(sys::lock_exclusive(second.get()), 0) << "errno " << errno;
}

TEST(windows_files, open_existing_tells_what_is_there) {
    scoped_temp_dir dir;
    write_file(dir.file("file"), "12345");
    std::filesystem::create_directory(dir.file("folder"));
    const struct {
        const char* name;
        bool write;
        bool regular, directory;
        std::uint64_t size;
    } cases[] = {
        {"file", false, true, false, 5},
        {"file", true, true, false, 5},
        {"folder", false, false, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.write ? " for writing" : " for reading"));
        descriptor fd(sys::open_existing(dir.file(c.name), c.write));
        ASSERT_GE(fd.get(), 0) << "errno " << errno;
        sys::file_facts facts;
        ASSERT_EQ(sys::describe(fd.get(), facts), 0);
        EXPECT_EQ(facts.regular, c.regular);
        EXPECT_EQ(facts.directory, c.directory);
        // A folder's size is not compared, so the 0 in its row is only a filler.
        if (c.regular) {
            EXPECT_EQ(facts.size, c.size);
        }
        // Asks by path, not through the open descriptor, and must agree with what describe found.
        EXPECT_EQ(sys::is_regular_file(dir.file(c.name)), c.regular);
    }
    errno = 0;
    EXPECT_EQ(sys::open_existing(dir.file("missing"), false), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(windows_files, names_file_and_rename_over) {
    scoped_temp_dir dir;
    const std::string from = dir.file("new.tmp");
    const std::string to = dir.file("current");
    write_file(from, "new text");
    // Longer than the new text, so a replacement that overwrote it in place would leave a tail
    // behind.
    write_file(to, "old text that is longer");
    {
        // The inner block ends this descriptor's life before the rename, which therefore works on
        // a file the test no longer holds open.
        descriptor open_file(sys::open_existing(from, false));
        ASSERT_GE(open_file.get(), 0) << "errno " << errno;
        EXPECT_TRUE(sys::names_file(from, open_file.get()));
        // An existing file with another identity and a name with nothing behind it both give
        // false.
        EXPECT_FALSE(sys::names_file(to, open_file.get()));
        EXPECT_FALSE(sys::names_file(dir.file("missing"), open_file.get()));
    }

    ASSERT_EQ(sys::rename_over(from, to), 0) << "errno " << errno;
    EXPECT_EQ(read_file(to), "new text");
    EXPECT_FALSE(rapello_test::path_exists(from));

    ASSERT_EQ(sys::remove_file(to), 0) << "errno " << errno;
    EXPECT_FALSE(rapello_test::path_exists(to));
    errno = 0;
    // The first rename took from away and remove_file took to, so there is no source left to
    // rename.
    EXPECT_EQ(sys::rename_over(from, to), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(windows_files, room_of_a_temp_folder_and_its_volume) {
    scoped_temp_dir dir;
    std::uint64_t available = 0;
    ASSERT_EQ(sys::free_space(dir.path(), available), 0);
    EXPECT_GT(available, 0u);
    // The volume named at its root, asked from a folder below it; FAT's
    // 4 GiB - 1 is the least any volume holds.
    std::uint64_t largest = 0;
    ASSERT_EQ(sys::largest_file(dir.path(), largest), 0);
    EXPECT_GE(largest, k4g - 1);
    // File offsets are signed 64-bit numbers, so a larger figure could not be reached.
    EXPECT_LE(largest, static_cast<std::uint64_t>(INT64_MAX));
}

}  // namespace
}  // namespace rapello
