// The few file operations the program needs, in one place per platform.
// Files are C runtime descriptors on every platform; calls that fail return
// -1 and leave the reason in errno, Windows errors mapped to the errno values
// the messages already speak (ENOSPC, EACCES, EEXIST, ...). These calls keep
// that shape, not the result<T> of the code above them (result.h), because
// they mirror the system calls one for one; their callers turn a failure
// into a result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rapello::sys {

// One piece of a gathering write.
struct io_piece {
    const char* base = nullptr;
    std::size_t length = 0;
};

// Writes the pieces one after the other from offset on; the count of bytes
// written (possibly short), or -1.
std::int64_t positioned_write(int fd, const io_piece* pieces, int count, std::uint64_t offset);
// Reads or writes at the descriptor's own position: a count, 0 at the end, or -1.
std::int64_t read_some(int fd, char* buffer, std::size_t count);
std::int64_t write_some(int fd, const char* buffer, std::size_t count);
// Reads from offset on without moving the descriptor's position: a count,
// 0 at the end, or -1.
std::int64_t positioned_read(int fd, char* buffer, std::size_t count, std::uint64_t offset);
// A write to a pipe whose reader has gone fails with EPIPE on this thread
// instead of ending the process with SIGPIPE. Nothing where the platform
// has no such signal.
void broken_pipe_as_error();
// The descriptor carries bytes as they are: Windows turns "\n" into "\r\n"
// on standard output otherwise. Nothing on POSIX.
void raw_bytes(int fd);

// Creates path, failing with EEXIST on any existing name (a link included:
// it is never followed). Open for writing; owner_only keeps every other user
// from reading or writing it whatever the umask allows, where the platform
// has such modes.
// This call and open_existing follow a link among the folders of path only
// when it is trusted: in a folder every user may write to with the sticky
// bit set (/tmp), a link owned by neither this user nor the folder's owner
// fails the call with EACCES, whatever the system's own setting; refused_link
// then names it. Windows has no such links to refuse.
int create_new(const std::string& path, bool owner_only = false);
// Opens an existing regular file, never through a link: for reading, or for
// reading and writing. A FIFO planted at the path does not block the open.
int open_existing(const std::string& path, bool write);
// A scratch file of the process's own: created at path as create_new does,
// for reading and writing by its owner only, and gone once its descriptor
// is closed, however the process ends (on POSIX its name is removed at
// once; on Windows the system deletes it on the last close).
int create_scratch(const std::string& path);
// The link among the folders of path that create_new and open_existing
// refuse to follow, as a path; empty when there is none.
std::string refused_link(const std::string& path);
int close_file(int fd);

struct file_facts {
    bool regular = false;
    bool directory = false;
    std::uint64_t size = 0;
    // The bytes the file takes on the disk: less than size where it has
    // holes (a download's file before its parts meet), more by the rounding
    // up to whole blocks.
    std::uint64_t allocated = 0;
    // Who can change the file besides us. Where the platform has no owner and
    // mode bits to read (Windows: access lists), the file counts as ours and
    // closed to others.
    bool owned = true;            // by this process's effective user
    bool group_writable = false;  // writable by the members of its group
    // Its group is the user's private group (private_group); asked only of
    // a file its group may write, false for any other.
    bool own_group = true;
    bool other_writable = false;  // writable by every user
    bool open_to_others = false;  // any right for its group or every user (mode & 077)
};
int describe(int fd, file_facts& facts);

// A group as the user database lists it, for private_group.
struct group_entry {
    std::string name;
    std::vector<std::string> members;     // listed as its members
    std::vector<std::string> primary_of;  // the users whose primary group it is
};
// Whether a group is the private group of the user named user: the one
// group of that user's own that systems of user private groups (Debian,
// Fedora, and most others) make for every user. It bears the user's name
// and every user in it, as a member or by primary group, is the user. A
// group the user shares with anybody ("users", a project's group) is not
// private, nor one the database cannot name (a process of a user with no
// entry): its members cannot be known. POSIX only: Windows files have
// access lists instead.
bool private_group(const std::string& user, const group_entry& group);
// A regular file is at path itself (not a link to one).
bool is_regular_file(const std::string& path);
// path names the very file open at fd.
bool names_file(const std::string& path, int fd);

// An exclusive lock on the whole file for as long as the descriptor is open;
// fails with EWOULDBLOCK at once while another process holds it.
int lock_exclusive(int fd);
int truncate_file(int fd, std::uint64_t size);
// The file's modification and access times, in seconds since 1970 (UTC).
int set_file_time(int fd, std::int64_t seconds);
// The file's data, or its data and metadata, on the disk.
int sync_data(int fd);
int sync_all(int fd);
// Makes a rename in the folder of path durable; 0 where there is no such
// step or the folder cannot be opened.
int sync_folder_of(const std::string& path);
// Renames from to to, replacing to.
int rename_over(const std::string& from, const std::string& to);
int remove_file(const std::string& path);

// The room on the file system that holds folder (a folder, not a file in
// it): the bytes this user may still write there, blocks kept back for the
// administrator left out; saturated at the largest 64-bit count.
int free_space(const std::string& folder, std::uint64_t& bytes);
// The largest file that file system holds. Where the system does not know
// (a file system that names no limit), the largest offset a file can have,
// 2^63 - 1: only a limit the system states refuses a file.
int largest_file(const std::string& folder, std::uint64_t& bytes);

long process_id();
// Whether a process pid runs now as this process's user. Where the system
// names no owner of a process to compare (Windows), whether it runs at all.
bool process_of_this_user(long pid);

}  // namespace rapello::sys
