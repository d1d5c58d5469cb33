// File operations on POSIX systems.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "rapello/file_system.h"

namespace rapello::sys {

static_assert(sizeof(io_piece) == sizeof(iovec) &&
                  offsetof(io_piece, base) == offsetof(iovec, iov_base) &&
                  offsetof(io_piece, length) == offsetof(iovec, iov_len),
              "io_piece must be laid out as iovec");

std::int64_t positioned_write(int fd, const io_piece* pieces, int count, std::uint64_t offset) {
    // The layouts match (checked above), so the pieces go to the kernel as they are.
    return ::pwritev(fd, reinterpret_cast<const iovec*>(pieces), count, static_cast<off_t>(offset));
}

std::int64_t read_some(int fd, char* buffer, std::size_t count) {
    return ::read(fd, buffer, count);
}

std::int64_t write_some(int fd, const char* buffer, std::size_t count) {
    return ::write(fd, buffer, count);
}

std::int64_t positioned_read(int fd, char* buffer, std::size_t count, std::uint64_t offset) {
    return ::pread(fd, buffer, count, static_cast<off_t>(offset));
}

void raw_bytes(int /*fd*/) {}

void broken_pipe_as_error() {
    // A SIGPIPE a write raises goes to the writing thread: blocked there, it
    // stays pending and the write fails with EPIPE.
    sigset_t pipe{};
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

namespace {

#ifdef O_PATH
// A folder held only to look names up in: no right to read it is needed,
// as a path lookup needs none.
constexpr int folder_flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#elif defined(O_SEARCH)
constexpr int folder_flags = O_SEARCH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

// As many links as Linux follows in one lookup before ELOOP.
constexpr int max_links = 40;

// A link in a folder every user may write to, whose sticky bit only keeps
// users from removing each other's names (/tmp), is another user's trap
// unless it is ours or the folder owner's: it may lead into any folder of
// ours. The kernel refuses such links only where fs.protected_symlinks is set.
bool untrusted_link(const struct stat& folder, const struct stat& link) {
    const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
    return shared && link.st_uid != ::geteuid() && link.st_uid != folder.st_uid;
}

std::string joined(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The folder that holds path's last component, open, with that component in
// name: each folder looked up by hand, one component at a time and never
// through a link the kernel would follow unasked, so that an untrusted link
// (EACCES, with its path in refused when given) is refused whatever the
// kernel's setting, and a folder swapped for a link after it was looked at
// fails the open (ENOTDIR: O_NOFOLLOW with O_DIRECTORY) instead of being
// followed.
int open_parent(const std::string& path, std::string& name, std::string* refused = nullptr) {
    std::deque<std::string> left;
    const auto push_front = [&left](const std::string& text) {
        std::vector<std::string> parts;
        std::size_t start = 0;
        for (;;) {
            const std::size_t slash = text.find('/', start);
            parts.push_back(text.substr(start, slash - start));
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        left.insert(left.begin(), parts.begin(), parts.end());
    };
    push_front(path);
    name = left.back();
    left.pop_back();

    const bool absolute = !path.empty() && path.front() == '/';
    int fd = ::open(absolute ? "/" : ".", folder_flags);
    if (fd < 0) return -1;
    std::string shown = absolute ? "/" : "";
    int links = 0;
    const auto fail = [&fd](int err) {
        ::close(fd);
        errno = err;
        return -1;
    };
    while (!left.empty()) {
        const std::string part = std::move(left.front());
        left.pop_front();
        if (part.empty() || part == ".") continue;
        struct stat st {};
        if (::fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno);
        if (S_ISLNK(st.st_mode)) {
            struct stat folder {};
            if (::fstat(fd, &folder) != 0) return fail(errno);
            if (untrusted_link(folder, st)) {
                if (refused != nullptr) *refused = joined(shown, part);
                return fail(EACCES);
            }
            if (++links > max_links) return fail(ELOOP);
            // st_size may be 0 (links of /proc) or stale: grown until the
            // text fits, bounded as link texts are.
            std::string target(static_cast<std::size_t>(st.st_size) + 256, '\0');
            ssize_t length = 0;
            for (;;) {
                length = ::readlinkat(fd, part.c_str(), &target[0], target.size());
                if (length < 0) return fail(errno);
                if (static_cast<std::size_t>(length) < target.size()) break;
                if (target.size() > 65536) return fail(ENAMETOOLONG);
                target.resize(target.size() * 2);
            }
            target.resize(static_cast<std::size_t>(length));
            if (target.empty()) return fail(ENOENT);
            if (target.front() == '/') {
                const int root = ::open("/", folder_flags);
                if (root < 0) return fail(errno);
                ::close(fd);
                fd = root;
                shown = "/";
            }
            push_front(target);
            continue;
        }
        const int next = ::openat(fd, part.c_str(), folder_flags);
        if (next < 0) return fail(errno);
        ::close(fd);
        fd = next;
        shown = joined(shown, part);
    }
    return fd;
}

// Opens the last component of path with flags (and mode) in the folder
// open_parent finds for it.
int open_in_parent(const std::string& path, int flags, mode_t mode) {
    std::string name;
    const int folder = open_parent(path, name);
    if (folder < 0) return -1;
    const int fd = ::openat(folder, name.c_str(), flags, mode);
    const int err = errno;
    ::close(folder);
    errno = err;
    return fd;
}

}  // namespace

int create_new(const std::string& path, bool owner_only) {
    // O_EXCL fails on any existing name, a dangling symlink included.
    return open_in_parent(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          owner_only ? 0600 : 0666);
}

int create_scratch(const std::string& path) {
    const int fd = open_in_parent(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    // Only the file just made: in a folder others may write to, the name
    // could stand for another file by now.
    if (names_file(path, fd)) ::unlink(path.c_str());
    return fd;
}

int open_existing(const std::string& path, bool write) {
    // O_NONBLOCK keeps a FIFO from blocking the open until some writer shows
    // up; regular files ignore the flag.
    return open_in_parent(path, (write ? O_RDWR : O_RDONLY | O_NONBLOCK) | O_NOFOLLOW | O_CLOEXEC,
                          0);
}

std::string refused_link(const std::string& path) {
    std::string name;
    std::string refused;
    const int folder = open_parent(path, name, &refused);
    if (folder >= 0) ::close(folder);
    return refused;
}

int close_file(int fd) {
    // On Linux the descriptor is gone even after EINTR, so that is no failure.
    if (::close(fd) != 0 && errno != EINTR) return -1;
    return 0;
}

bool private_group(const std::string& user, const group_entry& group) {
    const auto only_user = [&user](const std::vector<std::string>& names) {
        return std::all_of(names.begin(), names.end(),
                           [&user](const std::string& name) { return name == user; });
    };
    const bool user_in_it =
        std::find(group.members.begin(), group.members.end(), user) != group.members.end() ||
        std::find(group.primary_of.begin(), group.primary_of.end(), user) != group.primary_of.end();
    return !user.empty() && group.name == user && user_in_it && only_user(group.members) &&
           only_user(group.primary_of);
}

namespace {

// The group gid as the user database lists it, the users whose primary
// group it is included; false when the database does not know it.
bool look_up_group(gid_t gid, group_entry& entry) {
    const ::group* found = ::getgrgid(gid);
    if (found == nullptr) return false;
    entry.name = found->gr_name;
    for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member)
        entry.members.emplace_back(*member);
    // Every user the database will list: where it lists only some (a
    // directory service that does not enumerate), those are the local
    // users, whom a private group of a local user concerns.
    ::setpwent();
    while (const ::passwd* user = ::getpwent())
        if (user->pw_gid == gid) entry.primary_of.emplace_back(user->pw_name);
    ::endpwent();
    return true;
}

// Whether gid is the private group of this process's effective user. Asked
// only of group-writable files, and answered once per group: the database
// may be a directory service, and its enumeration is not thread-safe.
bool is_private_group(gid_t gid) {
    static std::mutex mutex;
    static std::map<gid_t, bool> answers;
    const std::lock_guard<std::mutex> lock(mutex);
    if (const auto known = answers.find(gid); known != answers.end()) return known->second;
    const ::passwd* me = ::getpwuid(::geteuid());
    const std::string user = me != nullptr ? me->pw_name : std::string();
    group_entry entry;
    const bool answer = !user.empty() && look_up_group(gid, entry) && private_group(user, entry);
    answers.emplace(gid, answer);
    return answer;
}

}  // namespace

int describe(int fd, file_facts& facts) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    facts.regular = S_ISREG(st.st_mode);
    facts.directory = S_ISDIR(st.st_mode);
    facts.size = static_cast<std::uint64_t>(st.st_size);
    // st_blocks counts 512-byte units whatever the file system's block size.
    facts.allocated = static_cast<std::uint64_t>(st.st_blocks) * 512u;
    facts.owned = st.st_uid == ::geteuid();
    facts.group_writable = (st.st_mode & S_IWGRP) != 0;
    // A group the user shares writes the file as well as the user: only
    // the user's private group counts as the user's own. Looked up only
    // where it matters.
    facts.own_group = facts.group_writable && is_private_group(st.st_gid);
    facts.other_writable = (st.st_mode & S_IWOTH) != 0;
    facts.open_to_others = (st.st_mode & (S_IRWXG | S_IRWXO)) != 0;
    return 0;
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool names_file(const std::string& path, int fd) {
    struct stat open_file {};
    struct stat named {};
    return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino;
}

int lock_exclusive(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB); }

int truncate_file(int fd, std::uint64_t size) { return ::ftruncate(fd, static_cast<off_t>(size)); }

int set_file_time(int fd, std::int64_t seconds) {
    const timespec times[2] = {{static_cast<time_t>(seconds), 0},
                               {static_cast<time_t>(seconds), 0}};
    return ::futimens(fd, times);
}

int sync_data(int fd) { return ::fdatasync(fd); }

int sync_all(int fd) { return ::fsync(fd); }

int sync_folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The rename has happened; a folder we may not open is no reason to
    // call it failed.
    if (fd < 0) return 0;
    int result = ::fsync(fd);
    // EINVAL: the file system cannot sync a folder, and has nothing to sync.
    if (result != 0 && errno == EINVAL) result = 0;
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return result;
}

int rename_over(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str());
}

int remove_file(const std::string& path) { return ::unlink(path.c_str()); }

int free_space(const std::string& folder, std::uint64_t& bytes) {
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) != 0) return -1;
    // f_bavail, not f_bfree: the blocks kept for root are no room for us.
    const auto blocks = static_cast<std::uint64_t>(fs.f_bavail);
    const auto unit = static_cast<std::uint64_t>(fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize);
    bytes = unit != 0 && blocks > UINT64_MAX / unit ? UINT64_MAX : blocks * unit;
    return 0;
}

int largest_file(const std::string& folder, std::uint64_t& bytes) {
    constexpr std::uint64_t largest_offset = INT64_MAX;
#ifdef __linux__
    // glibc answers _PC_FILESIZEBITS from a table of file system types and
    // says 32 for every type it does not list (tmpfs, overlayfs, exFAT...),
    // so on Linux 32 bits is no statement; and for FAT, which it lists, it
    // says 32 where the kernel takes files up to 4 GiB - 1.
    struct statfs fs {};
    if (::statfs(folder.c_str(), &fs) != 0) return -1;
    if (fs.f_type == MSDOS_SUPER_MAGIC) {
        bytes = UINT32_MAX;
        return 0;
    }
    constexpr long unstated_bits = 32;
#else
    constexpr long unstated_bits = 0;
#endif
    errno = 0;
    const long bits = ::pathconf(folder.c_str(), _PC_FILESIZEBITS);
    if (bits < 0) {
        // No errno: the file system names no limit; EINVAL: it has no such
        // figure to give. Only a real failure (ENOENT, EACCES) is one.
        if (errno != 0 && errno != EINVAL) return -1;
        bytes = largest_offset;
        return 0;
    }
    // bits is what a signed size takes: one of them is the sign.
    bytes = bits <= unstated_bits || bits < 2 || bits > 63 ? largest_offset
                                                           : (std::uint64_t{1} << (bits - 1)) - 1;
    return 0;
}

long process_id() { return static_cast<long>(::getpid()); }

bool process_of_this_user(long pid) {
    if (pid <= 0) return false;
    // Its folder in /proc belongs to its effective user. Without a /proc, a
    // signal that may be sent: one of ours (or any, for root).
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0) return st.st_uid == ::geteuid();
    if (::stat("/proc/self", &st) == 0) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

}  // namespace rapello::sys
